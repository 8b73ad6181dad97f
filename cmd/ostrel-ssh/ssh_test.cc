// Runs the built ostrel-ssh as Git runs its SSH command, against a server
// of the server factory (token authentication, backchannel sessions) whose
// SSH service is a stand-in that records what arrives and answers with
// what the test sets.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/net.h"
#include "internal/git/pktline/pktline.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/sidechannel/sidechannel.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/server/server_factory.h"
#include "internal/protoutil/protoutil.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/program.h"
#include "ssh.ostrel.h"

namespace ostrel::ssh {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The server is configured with it and the program is handed it; the failure cases also search
// standard error for it.
constexpr char kToken[] = "the-shared-token";

using Outcome = testhelper::ProgramRun;

// Standard input is empty unless given, and env has to hold all the OSTREL_ variables a case
// relies on.
Outcome RunSSH(const std::vector<std::string>& args, std::vector<std::string> env, const std::string& in = "") {
  return testhelper::RunProgram(OSTREL_SSH_BIN, {.args = args, .env = std::move(env), .in = in});
}

// Stands in for the other server's SSH service: upload-pack answers the
// sidechannel's request with "pack:<request>" on band 1 and "progress" on
// band 2; receive-pack and upload-archive answer "got:<stdin>" with the
// exit status the repository's relative path names ("exit-<n>").
class FakeSSH final : public ::ostrel::SSHServiceServer {
 public:
  Result<::ostrel::SSHUploadPackWithSidechannelResponse> SSHUploadPackWithSidechannel(
      const Context& ctx, const ::ostrel::SSHUploadPackWithSidechannelRequest& req) override {
    {
      // Guards the recorded fields, which the test reads from another thread. The block ends
      // before the sidechannel is opened, so the lock is not held while waiting for the client.
      std::lock_guard lock(mu);
      uploadPack = req;
      if (auto md = metadata::FromIncomingContext(ctx)) {
        for (const auto& [key, values] : *md) {
          // Keeps the feature flags out of all the call's metadata, as "key=value" with the first
          // value of the key.
          if (key.starts_with("ostrel-feature-")) flags.push_back(key + "=" + values.front());
        }
      }
    }
    auto conn = sidechannel::OpenSidechannel(ctx);
    if (!conn) return std::unexpected(conn.error());
    std::string request;
    char buf[4096];
    for (;;) {
      auto n = (*conn)->Read(buf);
      // The end of the client's request shows as a failed Read, which is also how a broken channel
      // would look; either way the answer holds what had arrived.
      if (!n) break;
      request.append(buf, *n);
    }
    // Both bands are collected in memory and sent with one Write, progress first. The client has
    // to split them again onto standard error and standard output.
    StringWriter packets;
    pktline::SidebandWriter sideband(packets);
    (void)sideband.writeBand(2, "progress\n");
    (void)sideband.writeBand(1, "pack:" + request);
    (void)(*conn)->Write(packets.str());
    (void)(*conn)->Close();
    // Fails once the packets are written and the channel closed, so a test can check that output
    // delivered before an error is kept.
    if (req.repository().relative_path() == "fail-after") return std::unexpected(status::Errorf(codes::Internal, "late failure"));
    ::ostrel::SSHUploadPackWithSidechannelResponse resp;
    resp.mutable_packfile_negotiation_statistics()->set_haves(3);
    return resp;
  }

  Error SSHReceivePack(
      rpc::ServerReaderWriter<::ostrel::SSHReceivePackRequest, ::ostrel::SSHReceivePackResponse>& stream) override {
    return echo(stream);
  }
  Error SSHUploadArchive(
      rpc::ServerReaderWriter<::ostrel::SSHUploadArchiveRequest, ::ostrel::SSHUploadArchiveResponse>& stream) override {
    return echo(stream);
  }

  std::mutex mu;
  ::ostrel::SSHUploadPackWithSidechannelRequest uploadPack;
  std::vector<std::string> flags;

 private:
  // Serves both streamed services, whose messages have the same fields but different types. The
  // first message names the repository and may already carry input; later ones add input until the
  // client stops sending, and a single response follows.
  template <typename Stream>
  Error echo(Stream& stream) {
    auto first = stream.Recv();
    if (!first) return first.error();
    std::string in = first->stdin();
    for (auto next = stream.Recv(); next; next = stream.Recv()) in += next->stdin();
    const std::string path = first->repository().relative_path();
    // "exit-1" gives substr(5) = "1" and so status 1. A path without the prefix gives 0; one with
    // it must go on with a number, or std::stoi throws.
    int32_t status = path.starts_with("exit-") ? std::stoi(path.substr(5)) : 0;
    typename std::remove_reference_t<decltype(*first)> unused;
    (void)unused;
    auto resp = [&] {
      // The branch must be chosen at compile time: the lambda's return type is deduced, and two
      // live returns of different types would not compile.
      if constexpr (std::is_same_v<std::decay_t<decltype(*first)>, ::ostrel::SSHReceivePackRequest>) {
        return ::ostrel::SSHReceivePackResponse();
      } else {
        return ::ostrel::SSHUploadArchiveResponse();
      }
    }();
    // Output, error text and exit status travel in one message, so the program must relay both
    // streams as well as take the status from it.
    resp.set_stdout("got:" + in);
    resp.set_stderr("remote says " + std::to_string(status) + "\n");
    resp.mutable_exit_status()->set_value(status);
    return stream.Send(resp);
  }
};

// Runs a real server inside the test process, on a Unix socket in a temporary directory, for the
// program to reach as a separate process.
class SSHProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.auth.token = kToken;
    cfg_.storage.push_back({"default", dir_.Mkdir("storage")});
    cfg_.runtime_dir = dir_.Mkdir("run");
    factory_ = server::NewOstrelServerFactory(cfg_, log::Logger(), std::make_shared<backchannel::Registry>(), nullptr,
                                              {}, {}, nullptr, nullptr);
    auto external = factory_->CreateExternal(false);
    ASSERT_TRUE(external) << external.error().Message();
    ::ostrel::RegisterSSHServiceServer(**external, fake_);
    socket_ = dir_.Join("ostrel.sock");
    // The socket is opened here and not on the serving thread, so that it exists by the time a
    // test starts the program.
    auto listener = net::Listen("unix", socket_);
    ASSERT_TRUE(listener);
    served_ = std::async(std::launch::async, [s = *external, l = std::move(*listener)]() mutable {
      return s->Serve(std::move(l));
    });
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when an assertion in SetUp failed, so the factory may not
    // exist yet. Stopping it is what lets Serve return.
    if (factory_) factory_->Stop();
  }

  // The environment the fetching server hands the program.
  std::vector<std::string> env(const std::string& payload, std::vector<std::string> more = {}) const {
    // These are added to more and do not replace entries in it. A case that needs a wrong token or
    // no address therefore lists its environment itself.
    more.push_back("OSTREL_ADDRESS=unix:" + socket_);
    more.push_back(std::string("OSTREL_TOKEN=") + kToken);
    more.push_back("OSTREL_PAYLOAD=" + payload);
    return more;
  }

  testhelper::TempDir dir_;
  config::Cfg cfg_;
  std::shared_ptr<FakeSSH> fake_ = std::make_shared<FakeSSH>();
  std::shared_ptr<server::OstrelServerFactory> factory_;
  std::string socket_;
  // Comes from std::async, so its destructor waits for Serve to return; without the Stop in
  // TearDown the test would hang. Declared last, it is destroyed first, while the factory and the
  // directory still exist.
  std::future<Error> served_;
};

// Carries two options in a known order, so that a test can tell whether the program puts its own
// before them and keeps theirs.
constexpr char kUploadPackPayload[] =
    R"({"repository":{"storageName":"default","relativePath":"a.git"},"gitConfigOptions":["a.b=c","d.e=f"],"gitProtocol":"version=2"})";

TEST_F(SSHProgramTest, UploadPackRelaysTheSidechannel) {
  // Git passes the host and the remote command too; they do not matter.
  Outcome o = RunSSH({"upload-pack", "ignored.host", "git-upload-pack 'whatever.git'"},
                     env(kUploadPackPayload, {"OSTREL_FEATUREFLAGS=bad_flag:yes,good_flag:true,no_colon"}),
                     "0009want\n0000");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "pack:0009want\n0000");
  // An exact match, which also shows that a successful run writes no log record of its own.
  EXPECT_EQ(o.err, "progress\n");
  // The fake's fields are written on a server thread, so they are read under the same lock.
  std::lock_guard lock(fake_->mu);
  EXPECT_THAT(fake_->uploadPack.git_config_options(), ElementsAre("transfer.hideRefs=!refs", "a.b=c", "d.e=f"));
  EXPECT_EQ(fake_->uploadPack.git_protocol(), "version=2");
  // One of the three entries arrives: "yes" is not taken as a boolean and "no_colon" has no value.
  // The underscore of good_flag is a hyphen in the metadata key.
  EXPECT_THAT(fake_->flags, ElementsAre("ostrel-feature-good-flag=true"));
}

TEST_F(SSHProgramTest, StreamedServicesRelayTheExitStatus) {
  // The two services differ in their message types, not in what the program must do with them, so
  // one body checks both.
  for (const std::string service : {"receive-pack", "upload-archive"}) {
    SCOPED_TRACE(service);
    Outcome o = RunSSH({service, "host", "cmd"},
                       env(R"({"repository":{"storageName":"default","relativePath":"exit-0"}})"), "input bytes");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "got:input bytes");

    // A refusing command's output reaches the pusher; the program's own
    // error record does not come.
    o = RunSSH({service, "host", "cmd"}, env(R"({"repository":{"storageName":"default","relativePath":"exit-1"}})"),
               "x");
    // The status comes from the response and not from an error: 1 is also the code for failures,
    // which is why the next checks look at the text.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "remote says 1\n");
    EXPECT_THAT(o.err, Not(HasSubstr("command returned error")));
  }
}

TEST_F(SSHProgramTest, Failures) {
  // Makes the fake fail late and also carries a header value that must not turn up in standard
  // error.
  const std::string secretPayload =
      R"({"repository":{"storageName":"default","relativePath":"fail-after"},"gitConfigOptions":["http.extraHeader=secret-header"]})";
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    std::string wantErr;
  };
  // The cases fail at successive points of a run: choosing the service, entering the directory,
  // checking the address, parsing the payload, and the call itself. Parsing comes after dialing,
  // so the case with bad JSON still needs a working address and token.
  const std::vector<Case> cases = {
      {"no service", {}, env(kUploadPackPayload), "the service argument is missing: got 0 arguments"},
      {"unknown service", {"upload-bundle"}, env(kUploadPackPayload), R"(invalid pack command: \"upload-bundle\")"},
      {"no address", {"upload-pack"}, {"OSTREL_PAYLOAD=" + std::string(kUploadPackPayload)},
       "ostrel address can not be empty"},
      {"payload not JSON", {"receive-pack"}, env("{not json"), "json unmarshal: "},
      {"missing directory", {"upload-pack"}, env(kUploadPackPayload, {"OSTREL_WD=" + dir_.Join("nowhere")}),
       "unable to chdir to " + dir_.Join("nowhere")},
      {"wrong token", {"upload-pack"},
       {"OSTREL_ADDRESS=unix:" + socket_, "OSTREL_TOKEN=not-the-token", "OSTREL_PAYLOAD=" + secretPayload},
       "PermissionDenied"},
      // The sidechannel's output stays written.
      {"failure after the data", {"upload-pack"}, env(secretPayload), "late failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "0000" is a lone flush packet, the shortest request; the fake returns it after "pack:".
    Outcome o = RunSSH(c.args, c.env, "0000");
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr(c.wantErr));
    // These checks run for every case, not just the one with a wrong token, since an error on any
    // path could quote its input. The wrong token does not contain kToken, so it needs a check of
    // its own.
    EXPECT_THAT(o.err, Not(HasSubstr(kToken)));
    EXPECT_THAT(o.err, Not(HasSubstr("not-the-token")));
    EXPECT_THAT(o.err, Not(HasSubstr("secret-header")));
    if (c.name == "failure after the data") EXPECT_EQ(o.out, "pack:0000");
  }

  // An existing working directory is entered and left.
  Outcome o = RunSSH({"upload-pack"}, env(kUploadPackPayload, {"OSTREL_WD=" + dir_.path()}), "0000");
  // Status 0 covers the way back too, as a failure to restore the previous directory would have
  // made it 1.
  EXPECT_EQ(o.status, 0) << o.err;
}

}  // namespace
}  // namespace ostrel::ssh
