// The repository service of the real `ostrel` executable: maintenance
// through the socket of a running server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/exec.h"
#include "internal/grpc/rpc/client.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/ostrel/service/repository/rpcfixture_test.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "internal/testhelper/server_config.h"
#include "repository.ostrel.h"

// End-to-end tests that launch the server binary as separate processes and call it through a
// client connection. Each builds a repository on disk with shell scripts, makes one RPC, and then
// judges the result by running Git directly on the storage directories. The first test manages the
// process itself, from start and log wait to SIGTERM, while the second leaves that to a helper and
// runs two servers side by side.
extern char** environ;

namespace ostrel::service::repository {
namespace {

TEST(ServedTest, OptimizeRepositoryRepacksAPushedRepository) {
  testhelper::TempDir dir;
  const std::string storage = dir.Mkdir("storage");
  const std::string socket = dir.Join("ostrel.socket");
  const std::string config = testhelper::WriteServerConfig(dir, socket, OSTREL_BIN_DIR, storage);

  // Three pushes, each kept as a pack of its own.
  shAtFixedTime(storage, "git init -q --bare --initial-branch=main r.git; git clone -q r.git w 2>/dev/null; cd w; "
              "for i in 1 2 3; do seq $i 2000 > f$i; git add .; git commit -qm c$i; "
              "git push -q --receive-pack='git -c receive.unpackLimit=1 receive-pack' origin HEAD:main; done");
  const auto packs = [&] {
    return shAtFixedTime(storage + "/r.git", "git count-objects -v | sed -n 's/^packs: //p'");
  };
  // Without several packs to begin with, the final count of one would prove nothing.
  ASSERT_GE(std::stoi(packs()), 2);

  auto logs = testhelper::LogCapture::New();
  exec::Cmd server(Context::Background(), {OSTREL_BINARY, "serve", config});
  for (char** e = environ; *e != nullptr; ++e) server.Env.emplace_back(*e);
  server.Stdout = logs.get();
  StringWriter serverErr;
  server.Stderr = &serverErr;
  // Start returns an error that tests true on failure, hence the negated assertion.
  ASSERT_FALSE(server.Start());
  // The client dials only after this log line appears, since the process needs time to start
  // listening.
  ASSERT_FALSE(logs->WaitFor("Started Ostrel", std::chrono::seconds(60)).empty()) << logs->Text() << serverErr.str();

  auto conn = rpc::ClientConn::Dial("unix:" + socket);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  OptimizeRepositoryRequest request;
  request.mutable_repository()->set_storage_name("default");
  request.mutable_repository()->set_relative_path("r.git");
  request.set_strategy(OptimizeRepositoryRequest::STRATEGY_EAGER);
  Result<OptimizeRepositoryResponse> response = RepositoryServiceClient(*conn).OptimizeRepository(Context(), request);
  // A soft expectation, so that a failed call still reaches the signal and the wait below and
  // leaves no server running.
  EXPECT_TRUE(response.has_value()) << response.error().Message();

  // The server is stopped before the repository is inspected, so the counts are not read while it
  // is still at work.
  EXPECT_FALSE(server.Signal(SIGTERM));
  (void)server.Wait();

  std::map<std::string, std::string> counts;
  std::istringstream in(shAtFixedTime(storage + "/r.git", "git count-objects -v"));
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(": ");
    // "packs: 1" becomes the key "packs" with the value "1". A key Git did not print reads as an
    // empty string and fails its comparison.
    if (colon != std::string::npos) counts[line.substr(0, colon)] = line.substr(colon + 2);
  }
  EXPECT_EQ(counts["packs"], "1");
  EXPECT_EQ(counts["count"], "0");
  // Three commits, each with one new tree and one new blob, make nine objects. With no loose ones
  // left, all of them must be in the single pack.
  EXPECT_EQ(counts["in-pack"], "9");
  shAtFixedTime(storage + "/r.git", "git fsck --strict");
}

// Servers that hold tokens of their own: the router calls the target with
// the target's token and names the source, with the source's token, in
// "ostrel-servers". The target's calls to the source carry the source's
// token alone, not the one its caller sent.
TEST(ServedTest, ReplicateRepositoryBetweenServersWithTheirOwnTokens) {
  testhelper::OstrelProcess target({.binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR, .token = "target-secret"});
  testhelper::OstrelProcess source(
      {.binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR, .storage_name = "source", .token = "source-secret"});
  // The test creates r.git in the source's storage only, so the target has to obtain it through
  // the call.
  shAtFixedTime(source.storage(), "git init -q --bare --initial-branch=main r.git; git clone -q r.git w 2>/dev/null; cd w; "
                       "echo hello > f; git add f; git commit -qm c1; git push -q origin HEAD:main");

  ReplicateRepositoryRequest request;
  request.mutable_repository()->set_storage_name("default");
  request.mutable_repository()->set_relative_path("r.git");
  *request.mutable_source() = request.repository();
  // Source and target share the relative path and differ only in storage name.
  request.mutable_source()->set_storage_name("source");
  const Context ctx = storages::InjectOstrelServers(Context(), "source", source.address(), "source-secret");
  Result<ReplicateRepositoryResponse> replicated =
      RepositoryServiceClient(target.conn()).ReplicateRepository(ctx, request);
  ASSERT_TRUE(replicated.has_value()) << replicated.error().Message() << "\n" << source.log();
  // Equal commit hashes show that the branch arrived. Two empty outputs can't pass unnoticed,
  // because the helper records a failure when its script fails.
  EXPECT_EQ(shAtFixedTime(target.storage() + "/r.git", "git rev-parse main"),
            shAtFixedTime(source.storage() + "/r.git", "git rev-parse main"));
}

}  // namespace
}  // namespace ostrel::service::repository
