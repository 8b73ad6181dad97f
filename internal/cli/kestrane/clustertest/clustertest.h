// The test bed of the router's end-to-end and command-line tests: real
// `ostrel` servers behind a virtual storage, a fresh PostgreSQL database,
// the platform's fake internal API allowing every push, a router started in
// the test's process, Git work trees pushed through the router with the
// test SSH command, and the real `kestrane` program run on configuration
// files written from the same parts.
//
//   class PushTest : public clustertest::ClusterBuildTest {
//     void SetUp() override {
//       StartCluster({.count = 3, .platform = true});
//       ASSERT_NO_FATAL_FAILURE(StartRouter(RouterConfig(), /*background=*/false));
//     }
//   };
//   TEST_P(PushTest, Lands) {
//     ASSERT_FALSE(CreateRepository("repo.git"));
//     EXPECT_EQ(Push(Work(), "repo.git").status, 0);
//   }
//
// Thread safety: a fixture and what it holds belong to the test's thread;
// the free functions may be called from any thread.
#ifndef OSTREL_INTERNAL_CLI_KESTRANE_CLUSTERTEST_CLUSTERTEST_H_
#define OSTREL_INTERNAL_CLI_KESTRANE_CLUSTERTEST_CLUSTERTEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/kestrane/serve.h"
#include "internal/grpc/rpc/client.h"
#include "internal/kestrane/config/config.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/testhelper/cli.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "internal/wendex/wendextest/fake.h"

namespace ostrel::cli::kestrane::clustertest {

// The virtual storage the test front ends (the SSH command, the smart HTTP
// bridge) address by default.
inline constexpr char kVirtualStorage[] = "default";
// The servers' secret, which the router's node connections carry.
inline constexpr char kNodeToken[] = "node-secret";
// The router's own secret, where a test configures one.
inline constexpr char kRouterToken[] = "router-secret";

// Runs the `kestrane` program with args, input on its standard input and
// the environment env (the test's own when empty) until it ends: its exit
// status and its standard output and error apart. The test fails, and the
// status is -1, when it cannot start.
testhelper::Outcome Kestrane(const std::vector<std::string>& args, const std::string& input = "",
                             const std::vector<std::string>& env = {});

// The [database] table of a configuration file for db.
std::string DatabaseTOML(const ostrel::kestrane::config::DB& db);
// A [[virtual_storage]] table of vs with one [[virtual_storage.node]] per
// node; keys go right after the name.
std::string VirtualStorageTOML(const ostrel::kestrane::config::VirtualStorage& vs, const std::string& keys = "");
// Writes dir's "config.toml": a socket listener in dir, the database db
// and the virtual storages, in order. Its path.
std::string WriteConfig(const testhelper::TempDir& dir, const ostrel::kestrane::config::DB& db,
                        const std::vector<ostrel::kestrane::config::VirtualStorage>& storages);

// A new Git work tree at work on branch main, in the object format hash.
void InitWorkTree(const std::string& work, const std::string& hash);
// Writes content to the file (a path in work), adds it and commits it with
// the message.
void CommitFile(const std::string& work, const std::string& file, const std::string& content,
                const std::string& message);

// The environment that lets Git reach the repository at path of storage
// through the server or router at address with the test SSH command: as
// the platform's "project-1", pushed by "key-7", with the servers running
// the Git build ("master" for the newest, else the default) and the feature
// flags (metadata keys, separated by commas) turned on.
std::vector<std::string> SSHEnv(const std::string& address, const std::string& storage, const std::string& path,
                                const std::string& build = "", const std::string& flags = "");

// Servers, a database and a router, each started by the fixture's SetUp
// through the helpers below; TearDown stops the router and closes the
// database, and the members release the rest.
class ClusterTest : public ::testing::Test {
 protected:
  struct ClusterOptions {
    // How many servers: storages "ostrel-1", "ostrel-2", ..., each with
    // kNodeToken.
    int count = 3;
    // Whether the servers call the fake platform, which allows every push.
    bool platform = false;
    // The name of the virtual storage of all the servers.
    std::string virtual_storage = kVirtualStorage;
  };

  void TearDown() override;

  // Starts the servers and opens the database; the router serves one
  // virtual storage of every server.
  void StartCluster(const ClusterOptions& opts);
  // The virtual storages the router serves (and the repository store
  // knows) from here on.
  void ServeVirtualStorages(std::vector<ostrel::kestrane::config::VirtualStorage> vss);

  // A configuration of the served virtual storages on the test database,
  // listening on a socket in dir_.
  ostrel::kestrane::config::Config RouterConfig() const;
  // Stops the running router, if any, and starts one on cfg, with or
  // without its background tasks.
  void StartRouter(const ostrel::kestrane::config::Config& cfg, bool background);

  // The router's first address.
  std::string Address() const;
  // A client of the router, with the token when one is given.
  std::shared_ptr<rpc::ClientConn> Dial(const std::string& token = "") const;

  // Commits a new file ("f<n>" holding n, its message n) to work.
  void Commit(const std::string& work);

  wendextest::FakeAPI platform_;
  ostrel::kestrane::kestranetest::Database database_;
  testhelper::TempDir dir_;
  std::unique_ptr<ostrel::kestrane::kestranetest::OstrelNodes> nodes_;
  std::vector<ostrel::kestrane::config::VirtualStorage> vss_;
  std::shared_ptr<ostrel::kestrane::wxsql::DB> db_;
  std::shared_ptr<ostrel::kestrane::datastore::PostgresRepositoryStore> rs_;
  std::shared_ptr<testhelper::LogCapture> capture_ = testhelper::LogCapture::New();
  std::unique_ptr<Router> router_;
  int commits_ = 0;
};

// A ClusterTest run once per parameter "<hash>-<Git build>" ("sha1-prev",
// "sha256-master"): the object format of its repositories and the Git
// build the servers run for its calls.
class ClusterBuildTest : public ClusterTest, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string Hash() const;
  std::string Build() const;
  // A client's context asking for the parameter's Git build.
  Context ClientContext() const;

  // Creates the repository at path of storage through the router, in the
  // parameter's object format.
  Error CreateRepository(const std::string& path, const std::string& storage = kVirtualStorage);

  // A work tree with one commit, in the parameter's object format.
  std::string Work();
  // A push of work's main to the repository at path of storage through the
  // router, over SSH, with the feature flags (as SSHEnv takes them) on.
  testhelper::CommandRun Push(const std::string& work, const std::string& path, const std::string& flags = "",
                              const std::string& storage = kVirtualStorage);
};

}  // namespace ostrel::cli::kestrane::clustertest

#endif  // OSTREL_INTERNAL_CLI_KESTRANE_CLUSTERTEST_CLUSTERTEST_H_
