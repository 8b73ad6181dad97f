// ReplicateRepository whose Git fetches through the real ostrel-ssh: the
// server calls itself as the source's server, reached over a Unix socket,
// TCP and TLS listeners that take backchannel sessions, so that the SSH
// service opens the upload-pack sidechannel back to the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "internal/base/net.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/listenmux/listenmux.h"
#include "internal/grpc/listenmux/tls.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/ostrel/service/repository/twostorages_test.h"
#include "internal/testhelper/env.h"
#include "internal/testhelper/tls.h"

namespace ostrel::service::repository {
namespace {

// server_ served on one more listener, with the backchannel handshake.
struct MuxListener {
  MuxListener(rpc::Server& server, std::shared_ptr<listenmux::TransportCredentials> creds, const std::string& network,
              const std::string& at)
      : mux(std::move(creds)) {
    mux.Register(std::make_shared<backchannel::ServerHandshaker>(log::Logger(), std::make_shared<backchannel::Registry>(),
                                                                  rpc::DialOptions{}));
    auto l = net::Listen(network, at);
    EXPECT_TRUE(l) << l.error().Message();
    listener = std::move(*l);
    serve = std::async(std::launch::async, [this, &server] { return listenmux::Serve(*listener, mux, server); });
  }
  ~MuxListener() {
    listener->Close();
    serve.wait();
  }

  listenmux::Mux mux;
  std::unique_ptr<net::Listener> listener;
  std::future<Error> serve;
};

class ReplicateOverSSHTest : public TwoStoragesTest {
 protected:
  void SetUp() override {
    TwoStoragesTest::SetUp();
    // The real program in place of the stand-in.
    std::filesystem::remove(cfg_.BinaryPath("ostrel-ssh"));
    ASSERT_EQ(::symlink(OSTREL_SSH_BIN, cfg_.BinaryPath("ostrel-ssh").c_str()), 0);
    seeded("repo.git", "other");
  }
};

INSTANTIATE_TEST_SUITE_P(Builds, ReplicateOverSSHTest, ::testing::Values("prev", "master"),
                         [](const auto& info) { return info.param; });

TEST_P(ReplicateOverSSHTest, EveryAddressForm) {
  // One certificate for the process: the server's dialler reads the trusted
  // authorities once.
  static const testhelper::PemPair pair = testhelper::NewKeyPair("DNS:localhost,IP:127.0.0.1");
  auto tlsCreds = listenmux::NewTLSCredentials({.cert_chain_pem = pair.cert, .private_key_pem = pair.key});
  ASSERT_TRUE(tlsCreds) << tlsCreds.error().Message();
  // The server hands Git its own certificate locations.
  testhelper::ScopedEnv trust("SSL_CERT_FILE", dir_.Write("ca.pem", pair.cert));
  MuxListener unix(server_, listenmux::InsecureCredentials(), "unix", dir_.Join("mux.sock"));
  MuxListener tcp(server_, listenmux::InsecureCredentials(), "tcp", "127.0.0.1:0");
  MuxListener tls(server_, *tlsCreds, "tcp", "127.0.0.1:0");
  const std::string tlsAt = tls.listener->Addr();

  for (const std::string address : {"unix:" + dir_.Join("mux.sock"), "tcp://" + tcp.listener->Addr(),
                                    "tls://localhost:" + tlsAt.substr(tlsAt.rfind(':') + 1)}) {
    SCOPED_TRACE(address);
    std::filesystem::remove_all(path("repo.git"));
    ReplicateRepositoryRequest req;
    *req.mutable_repository() = message("repo.git");
    *req.mutable_source() = message("repo.git", "other");
    auto got = client_->ReplicateRepository(storages::InjectOstrelServers(ctx_, "other", address, ""), req);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(refs("repo.git"), refs("repo.git", "other"));
    Result<std::string> fsck = testhelper::Run({testhelper::GitPath(), "-C", path("repo.git"), "fsck", "--no-progress"});
    EXPECT_TRUE(fsck.has_value()) << fsck.error().Message();
  }
}

TEST_P(ReplicateOverSSHTest, FetchSourceBranchAndCreateFork) {
  MuxListener unix(server_, listenmux::InsecureCredentials(), "unix", dir_.Join("mux.sock"));
  const Context ctx = storages::InjectOstrelServers(ctx_, "other", "unix:" + dir_.Join("mux.sock"), "");
  seeded("repo.git");
  // A commit that only the source holds.
  const std::string only = runShell(path("repo.git", "other"),
                                    "c=$(git commit-tree 'HEAD^{tree}' -p HEAD -m only-in-source); "
                                    "git update-ref refs/heads/topic $c; echo $c");

  FetchSourceBranchRequest fetch;
  *fetch.mutable_repository() = message("repo.git");
  *fetch.mutable_source_repository() = message("repo.git", "other");
  fetch.set_source_branch("topic");
  fetch.set_target_ref("refs/merge-requests/1/head");
  auto fetched = client_->FetchSourceBranch(ctx, fetch);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Message();
  EXPECT_TRUE(fetched->result());
  EXPECT_EQ(runGit({"-C", path("repo.git"), "rev-parse", "refs/merge-requests/1/head"}), only);
  Result<std::string> fsck = testhelper::Run({testhelper::GitPath(), "-C", path("repo.git"), "fsck", "--no-progress"});
  EXPECT_TRUE(fsck.has_value()) << fsck.error().Message();

  CreateForkRequest fork;
  *fork.mutable_repository() = message("fork.git");
  *fork.mutable_source_repository() = message("repo.git", "other");
  auto forked = client_->CreateFork(ctx, fork);
  ASSERT_TRUE(forked.has_value()) << forked.error().Message();
  EXPECT_EQ(runGit({"-C", path("fork.git"), "rev-parse", "refs/heads/topic"}), only);
  fsck = testhelper::Run({testhelper::GitPath(), "-C", path("fork.git"), "fsck", "--no-progress"});
  EXPECT_TRUE(fsck.has_value()) << fsck.error().Message();
}

// A replica carries the references the source hides from other clients,
// created from the snapshot and kept when it follows the source, so that
// its checksum equals the source's.
TEST_P(ReplicateOverSSHTest, ReplicaCarriesHiddenReferences) {
  MuxListener unix(server_, listenmux::InsecureCredentials(), "unix", dir_.Join("mux.sock"));
  const Context ctx = storages::InjectOstrelServers(ctx_, "other", "unix:" + dir_.Join("mux.sock"), "");
  const std::string source = path("repo.git", "other");
  auto checksum = [&](const ::ostrel::Repository& repo) {
    CalculateChecksumRequest req;
    *req.mutable_repository() = repo;
    auto got = client_->CalculateChecksum(ctx, req);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got ? got->checksum() : "";
  };
  ReplicateRepositoryRequest req;
  *req.mutable_repository() = message("repo.git");
  *req.mutable_source() = message("repo.git", "other");

  for (const std::string round : {"created", "followed"}) {
    SCOPED_TRACE(round);
    // A commit reachable only from hidden references, and one of each
    // hidden kind.
    runShell(source, "c=$(git commit-tree 'HEAD^{tree}' -p HEAD -m " + round +
                         "); git update-ref refs/tmp/" + round + " $c; git update-ref refs/retained/" + round +
                         " main; git update-ref refs/remotes/origin/" + round + " feature");
    auto got = client_->ReplicateRepository(ctx, req);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(refs("repo.git"), refs("repo.git", "other"));
    EXPECT_THAT(refs("repo.git"), ::testing::HasSubstr("refs/tmp/" + round + " "));
    EXPECT_EQ(checksum(message("repo.git")), checksum(message("repo.git", "other")));
    Result<std::string> fsck = testhelper::Run({testhelper::GitPath(), "-C", path("repo.git"), "fsck", "--no-progress"});
    EXPECT_TRUE(fsck.has_value()) << fsck.error().Message();
  }
}

}  // namespace
}  // namespace ostrel::service::repository
