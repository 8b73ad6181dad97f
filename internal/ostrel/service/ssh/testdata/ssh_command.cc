// An SSH command for Git (GIT_SSH_COMMAND, variant "simple") that talks to
// the SSH service of a running server instead of a remote shell: Git's
// remote command picks the RPC ("git-upload-pack '<path>'" fetches over a
// sidechannel, "git-receive-pack ..." pushes and "git-upload-archive ..."
// archives over the call's own stream), and the byte streams are relayed
// both ways. The path in the command is not used; the call comes from the
// environment:
//
//   OSTREL_TEST_SSH_ADDRESS     the server ("unix:/path" or "tcp://host:port")
//   OSTREL_TEST_SSH_STORAGE     the repository's storage
//   OSTREL_TEST_SSH_REPOSITORY  its relative path
//   OSTREL_TEST_SSH_PROJECT     the platform's name of the repository
//   OSTREL_TEST_SSH_USER        the pushing user's ID and name
//   OSTREL_TEST_SSH_GIT_BUILD   "master" to have the server run its newest
//                               Git build, else its default one
//   OSTREL_TEST_SSH_TRANSACTION the call's router transaction, in its
//                               metadata form (none when empty)
//   OSTREL_TEST_SSH_FLAGS       metadata keys of feature flags to turn on,
//                               separated by commas
//   OSTREL_TEST_SSH_GIT_PROTOCOL
//                               the request's git_protocol ("version=2");
//                               GIT_PROTOCOL when unset, which Git does not
//                               set for the "simple" variant, as SSH could
//                               not pass it on
//
// A call that fails prints "ssh command: <error>" on standard error; the
// program then exits with the exit status the server sent, or 1. It ends
// through _exit once the call is over, as a thread may still wait for
// Git's input.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/io.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/pktline/pktline.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/sidechannel/sidechannel.h"
#include "internal/transaction/txinfo/txinfo.h"
#include "ssh.ostrel.h"

namespace ostrel {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

[[noreturn]] void fail(const Error& err, int status = 1) {
  std::fprintf(stderr, "ssh command: %s\n", err.Message().c_str());
  std::fflush(stderr);
  ::_exit(status);
}

// The context of the call: the Git build the server is to run, the feature
// flags turned on, and the router transaction the call takes part in.
Context callContext() {
  Context ctx;
  if (env("OSTREL_TEST_SSH_GIT_BUILD") == "master") {
    ctx = metadata::AppendToOutgoingContext(ctx, {featureflag::GitMaster.MetadataKey(), "true"});
  }
  const std::string flags = env("OSTREL_TEST_SSH_FLAGS");
  for (size_t start = 0; start < flags.size();) {
    const size_t end = std::min(flags.find(',', start), flags.size());
    if (end > start) ctx = metadata::AppendToOutgoingContext(ctx, {flags.substr(start, end - start), "true"});
    start = end + 1;
  }
  if (const std::string tx = env("OSTREL_TEST_SSH_TRANSACTION"); !tx.empty()) {
    ctx = metadata::AppendToOutgoingContext(ctx, {txinfo::kTransactionKey, tx});
  }
  return ctx;
}

std::string gitProtocol() {
  const std::string protocol = env("OSTREL_TEST_SSH_GIT_PROTOCOL");
  return protocol.empty() ? env("GIT_PROTOCOL") : protocol;
}

Repository repository() {
  Repository repo;
  repo.set_storage_name(env("OSTREL_TEST_SSH_STORAGE"));
  repo.set_relative_path(env("OSTREL_TEST_SSH_REPOSITORY"));
  repo.set_wx_repository(env("OSTREL_TEST_SSH_PROJECT"));
  return repo;
}

// A reader of the sidechannel's raw bytes.
class connReader final : public Reader {
 public:
  explicit connReader(sidechannel::ClientConn& conn) : conn_(conn) {}
  Result<size_t> Read(std::span<char> buf) override { return conn_.Read(buf); }

 private:
  sidechannel::ClientConn& conn_;
};

[[noreturn]] void uploadPack() {
  auto registry = sidechannel::NewRegistry();
  backchannel::ClientHandshaker handshaker(log::Logger(), [registry]() -> Result<backchannel::CallbackServer> {
    return backchannel::CallbackServer{nullptr, {{sidechannel::kMagic, sidechannel::NewServerHandshaker(registry)}}};
  }, backchannel::DefaultConfiguration());
  auto conn = handshaker.Dial(Context(), env("OSTREL_TEST_SSH_ADDRESS"));
  if (!conn) fail(conn.error());

  auto [ctx, waiter] = sidechannel::RegisterSidechannel(callContext(), *registry, [](sidechannel::ClientConn& sc) -> Error {
    // Git's requests go out as they come; its end of input ends ours. Git
    // closes our input before it waits for our end, so the thread ends.
    std::thread requests([&sc] {
      char buf[65536];
      for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) {
        if (sc.Write(std::string_view(buf, n)).second) return;
      }
      (void)sc.CloseWrite();
    });
    connReader in(sc);
    FdWriter out(1);
    FdWriter errors(2);
    const double rate = std::atof(env("OSTREL_TEST_SSH_READ_RATE").c_str());
    const auto start = std::chrono::steady_clock::now();
    double received = 0;
    Error err = pktline::EachSidebandPacket(in, [&](uint8_t band, std::string_view payload) -> Error {
      if (band == 1 && rate > 0) {
        // Reading no faster than the rate holds the server back as a slow
        // network would.
        received += static_cast<double>(payload.size());
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(received / rate)));
      }
      if (band == 1) return out.Write(payload);
      if (band == 2) return errors.Write(payload);
      return Errorf("unexpected band %d", band);
    });
    // Git sees the end of the server's output only once we have ended.
    ::close(1);
    requests.join();
    return err;
  });
  SSHUploadPackWithSidechannelRequest req;
  *req.mutable_repository() = repository();
  req.set_git_protocol(gitProtocol());
  auto resp = NewSSHServiceClient((*conn)->conn()).SSHUploadPackWithSidechannel(ctx, req);
  Error relayed = waiter->Close();
  if (!resp) fail(resp.error());
  if (relayed) fail(relayed);
  ::_exit(0);
}

// Relays a bidirectional call: standard input as stdin of further
// requests, stdout and stderr of the responses to ours.
template <typename Req, typename Resp>
[[noreturn]] void relay(Result<rpc::ClientReaderWriter<Req, Resp>> stream, const Req& first) {
  if (!stream) fail(stream.error());
  if (Error err = stream->Send(first)) fail(err);
  std::thread([&stream] {
    char buf[65536];
    for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) {
      Req req;
      req.set_stdin(std::string(buf, n));
      if (stream->Send(req)) return;
    }
    (void)stream->CloseSend();
  }).detach();
  int status = 0;
  for (;;) {
    Result<Resp> resp = stream->Recv();
    if (!resp) {
      // The thread that still waits for Git's input uses the stream: end
      // here, not through the destructors.
      if (Is(resp.error(), ErrEOF)) ::_exit(status);
      fail(resp.error(), status != 0 ? status : 1);
    }
    if (!resp->stdout().empty() && FdWriter(1).Write(resp->stdout())) ::_exit(1);
    if (!resp->stderr().empty() && FdWriter(2).Write(resp->stderr())) ::_exit(1);
    if (resp->has_exit_status()) status = resp->exit_status().value();
  }
}

[[noreturn]] void run(std::string_view command) {
  if (command.starts_with("git-upload-pack ")) uploadPack();

  auto conn = rpc::ClientConn::Dial(env("OSTREL_TEST_SSH_ADDRESS"));
  if (!conn) fail(conn.error());
  const SSHServiceClient client = NewSSHServiceClient(*conn);
  if (command.starts_with("git-receive-pack ")) {
    SSHReceivePackRequest first;
    *first.mutable_repository() = repository();
    first.set_wx_id(env("OSTREL_TEST_SSH_USER"));
    first.set_wx_username(env("OSTREL_TEST_SSH_USER"));
    first.set_wx_repository(env("OSTREL_TEST_SSH_PROJECT"));
    first.set_git_protocol(gitProtocol());
    relay(client.SSHReceivePack(callContext()), first);
  }
  if (command.starts_with("git-upload-archive ")) {
    SSHUploadArchiveRequest first;
    *first.mutable_repository() = repository();
    relay(client.SSHUploadArchive(callContext()), first);
  }
  fail(Errorf("unknown remote command %q", command));
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <host> <remote command>\n", argv[0]);
    return 2;
  }
  ostrel::run(argv[argc - 1]);
}
