// run in this process, ended at each of its steps by an injected failure
// (or a listener that cannot open): what was built is released, last
// first, and nothing is left behind.
#include "internal/cli/ostrel/run.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/net.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/net.h"

namespace ostrel::cli {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Every step run offers for a failure, in order.
const std::vector<std::string> kSteps = {
    "stale runtime directories", "runtime directory", "control groups", "load monitor", "control-group set-up",
    "packed executables", "bootstrap", "git", "transactions", "storage", "connection pool", "cat-file cache",
    "repositories", "disk cache", "per-RPC limits", "pack-objects limiter", "adaptive limiting",
    "MVCC object storage", "MVCC cache factory", "housekeeping", "housekeeping middleware", "MVCC migration",
    "migration interceptors", "burden monitor", "server factory", "internal API client", "post-receive registry",
    "hook manager", "updater with hooks", "pool metadata store", "object-pool state",
    "servers", "metadata files", "background tasks", "start", "wait",
};

// The processes this one started and has not reaped.
std::vector<int> Children() {
  std::vector<int> children;
  const std::string me = std::to_string(::getpid());
  // The kernel keeps an entry here for a child that has exited but was not waited for, so a
  // process run started and forgot shows up even after its death.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Entries that are not wholly digits, such as "self" or "meminfo", are not processes. The
    // check also means the stoi below gets digits only.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // The status line reads "PPid:", a tab, then the number. The search starts at index 5, just
      // past the colon, and the rest is compared as a whole string, so parent 123 does not match
      // 1234. A process that vanished before its file was opened yields no lines.
      if (line.starts_with("PPid:") && line.substr(line.find_first_not_of(" \t", 5)) == me) {
        children.push_back(std::stoi(name));
      }
    }
  }
  return children;
}

int FreePort() {
  Result<std::string> address = testhelper::FreeLoopbackAddress();
  EXPECT_TRUE(address.has_value()) << address.error().Message();
  const std::string addr = address.value_or(":0");
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

// The paths and the TCP port are chosen once per test and shared by its runs, so a listener or
// directory left by one run would disturb the next.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_.Join("ostrel.socket");
    runtime_ = dir_.Mkdir("run");
    tcp_ = "127.0.0.1:" + std::to_string(FreePort());
  }

  // Goes through the TOML loader and Validate, so a run starts from settings the loader accepts.
  // Tests that need a refused value change the returned copy afterwards.
  config::Cfg Config() {
    // The arguments fill the placeholders strictly by position; a new key with a placeholder needs
    // its argument at the same place in the list.
    std::istringstream in(Sprintf(R"(socket_path = "%s"
listen_addr = "%s"
bin_dir = "%s"
runtime_dir = "%s"
graceful_restart_timeout = "1s"

[[storage]]
name = "default"
path = "%s"

[pool_metadata]
database_path = "%s"

[wendex]
url = "http+unix://%s"
secret = "test"

[[concurrency]]
rpc = "/ostrel.RepositoryService/RepositoryInfo"
adaptive = true
initial_limit = 2
max_limit = 4
min_limit = 1
)",
                                  socket_, tcp_, OSTREL_BIN_DIR, runtime_, dir_.Mkdir("storage"),
                                  dir_.Join("pools.sqlite"), dir_.Join("wendex.socket")));
    auto cfg = config::Load(in);
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
    // An Error is true when it holds a failure, so false here means the configuration is valid.
    EXPECT_FALSE(cfg->Validate());
    return *cfg;
  }

  // Runs with a failure injected before `fail_at` (none when empty); the
  // releases in the order they ran.
  std::pair<Error, std::vector<std::string>> Run(const std::string& fail_at) {
    // The hooks append here by reference. runWith returns only once everything is released, so the
    // list is complete when it is read.
    std::vector<std::string> released;
    runHooks hooks{
        .beforeStep = [&](std::string_view step) {
          // No step has an empty name, so an empty fail_at injects nothing and the run has to end
          // for some other reason.
          return step == fail_at ? Errorf("injected before %s", step) : Error();
        },
        .onRelease = [&](std::string_view name) { released.emplace_back(name); },
    };
    const Error err = runWith(Command(), logs_->Logger(), Config(), hooks);
    return {err, released};
  }

  // Nothing listens at any of the server's addresses.
  void ExpectNothingListening() {
    EXPECT_FALSE(net::Dial("unix", socket_));
    EXPECT_FALSE(net::Dial("tcp", tcp_));
    EXPECT_THAT(Children(), ::testing::IsEmpty());
  }

  // The name holds the process id, for instance "ostrel-4321" for process 4321. All runs happen in
  // this one process and therefore use the same directory.
  std::string ProcessRuntimeDir() const { return runtime_ + "/ostrel-" + std::to_string(::getpid()); }

  testhelper::TempDir dir_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  std::string socket_, runtime_, tcp_;
};

// The first run goes as far as the wait and gives the full release order; the loop then holds each
// shorter run against it.
TEST_F(RunTest, AFailureAtAnyStepReleasesWhatWasBuiltLastFirst) {
  // A failure where the wait would begin: everything was built.
  auto [wait_err, all] = Run("wait");
  EXPECT_EQ(wait_err.Message(), "injected before wait");
  // The release order of the whole server.
  EXPECT_THAT(all, ElementsAreArray({"grace-period ticker", "daily maintenance", "servers", "repository count",
                                     "pool metadata store",
                                     "migration handler",
                                     "housekeeping middleware", "MVCC cache factory", "adaptive calculator",
                                     "disk cache walkers", "cat-file cache", "connection pool", "Git command factory", "runtime directory",
                                     "load monitor", "start-up span", "shutdown context", "server context"}));
  EXPECT_FALSE(logs_->WithMessage("Started Ostrel").empty());
  EXPECT_EQ(logs_->WithMessage("Wait has returned with error").at(0)["error_message"], "injected before wait");
  for (const char* finished : {"finished unpacking auxiliary binaries", "finished initializing bootstrap",
                               "finished initializing command factory", "finished detecting git version"}) {
    // These counts of one must be taken before the loop below, whose runs write to the same log
    // capture.
    const auto lines = logs_->WithMessage(finished);
    ASSERT_EQ(lines.size(), 1u) << finished;
    EXPECT_TRUE(lines[0]["duration_ms"].is_number_integer()) << finished;
  }
  EXPECT_EQ(logs_->WithMessage(Sprintf("pool metadata store configured: %s", dir_.Join("pools.sqlite"))).size(), 1u);
  ExpectNothingListening();
  EXPECT_FALSE(std::filesystem::exists(ProcessRuntimeDir()));

  size_t previous = 0;
  for (const std::string& step : kSteps) {
    SCOPED_TRACE(step);
    auto [err, released] = Run(step);
    // An exact match shows that run offers a step of this name and returns the injected error
    // without wrapping it.
    EXPECT_EQ(err.Message(), "injected before " + step);
    // What was arranged before the step, released in the same order as
    // after a whole run.
    ASSERT_LE(released.size(), all.size());
    // Releases go last to first, so a run cut short must yield the tail of the full list: with
    // three releases, "start-up span", "shutdown context" and "server context". The size check
    // above keeps the iterator from starting before the list.
    EXPECT_TRUE(std::equal(released.begin(), released.end(), all.end() - released.size())) << ::testing::PrintToString(released);
    // A later step has at least as much arranged before it, so the number of releases may stay
    // equal from step to step but not drop.
    EXPECT_GE(released.size(), previous);
    previous = released.size();
    ExpectNothingListening();
    // The runtime directory is removed once control groups are set up; a
    // failure before leaves it for the next start to prune.
    const bool left = step == "control groups" || step == "load monitor" || step == "control-group set-up";
    // The two steps ahead of these fail before the directory is made, so none is expected for
    // them.
    EXPECT_EQ(std::filesystem::exists(ProcessRuntimeDir()), left);
    // Clears what such a failure left, or the next step would find the same path and its check
    // would mean nothing. Removing a missing path is no error.
    std::filesystem::remove_all(ProcessRuntimeDir());
  }
}

TEST_F(RunTest, AListenerThatCannotOpenLeavesNoneOpen) {
  // Held until the test ends. The occupied port is the only thing that ends the runs below, as
  // they inject no failure.
  auto taken = net::Listen("tcp", tcp_);
  ASSERT_TRUE(taken.has_value());
  // Both bootstraps: the upgrade one keeps copies of its sockets for a
  // successor, which must go too.
  for (const char* upgrades : {"false", "true"}) {
    SCOPED_TRACE(upgrades);
    ::setenv("OSTREL_UPGRADES_ENABLED", upgrades, 1);
    // A new capture for each pass, so that the count of two listening lines covers this run alone.
    logs_ = testhelper::LogCapture::New();
    auto [err, released] = Run("");
    ::unsetenv("OSTREL_UPGRADES_ENABLED");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), ::testing::StartsWith("unable to start the bootstrap: listen tcp " + tcp_));
    // The socket and the internal socket were listening before the TCP
    // listener failed.
    EXPECT_EQ(logs_->WithMessage("listening at address").size(), 2u);
    // Only the Unix socket is dialled, because the test's own listener still answers on the TCP
    // address; ExpectNothingListening would fail here.
    EXPECT_FALSE(net::Dial("unix", socket_));
    EXPECT_THAT(Children(), ::testing::IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(ProcessRuntimeDir()));
    ASSERT_FALSE(released.empty());
    // In the full order the ticker and daily maintenance come before "servers". Their absence
    // shows that the run ended before they were arranged.
    EXPECT_EQ(released.front(), "servers");
    EXPECT_EQ(released.back(), "server context");
  }
}

TEST_F(RunTest, AnMVCCObjectStorageBucketIsRefused) {
  std::vector<std::string> released;
  runHooks hooks;
  // beforeStep stays empty, which runWith has to allow for: calling an empty std::function throws.
  hooks.onRelease = [&](std::string_view name) { released.emplace_back(name); };
  config::Cfg cfg = Config();
  // Set after Config has validated, so the refusal comes from runWith.
  cfg.mvcc.object_storage_bucket_url = "gs://bucket";
  const Error err = runWith(Command(), logs_->Logger(), cfg, hooks);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("configure MVCC object storage: "));
  EXPECT_THAT(err.Message(), HasSubstr("not supported"));
  EXPECT_THAT(released, ::testing::Contains("runtime directory"));
  EXPECT_FALSE(std::filesystem::exists(ProcessRuntimeDir()));
}

TEST_F(RunTest, TheInternalAPIClientOrItsStubWhenHooksAreBypassed) {
  struct Case {
    // Null leaves the variable unset.
    const char* no_git_hooks;  // OSTREL_TESTING_NO_GIT_HOOKS
    std::string error;
    bool skipped;
  };
  for (const Case& c : {
           // The first two cases expect the same error: a value that is not a boolean does not
           // bypass the hooks, and the client is still built from the bad URL.
           Case{nullptr, "could not create Wendex API client: building new HTTP client for Wendex API: unknown Wendex "
                         "URL prefix", false},
           Case{"not a boolean", "could not create Wendex API client: building new HTTP client for Wendex API: "
                                 "unknown Wendex URL prefix", false},
           // Whatever the section holds, no client is made.
           Case{"true", "injected before wait", true},
       }) {
    SCOPED_TRACE(c.no_git_hooks ? c.no_git_hooks : "unset");
    if (c.no_git_hooks) ::setenv("OSTREL_TESTING_NO_GIT_HOOKS", c.no_git_hooks, 1);
    logs_ = testhelper::LogCapture::New();
    config::Cfg cfg = Config();
    // An address whose scheme the client refuses. It makes the run fail exactly when a client is
    // really created.
    cfg.wendex.url = "ftp://platform";
    std::vector<std::string> released;
    // The injected wait ends the bypassed run, which would otherwise start serving. The other two
    // cases fail earlier, at the client.
    runHooks hooks{
        .beforeStep = [](std::string_view step) { return step == "wait" ? NewError("injected before wait") : Error(); },
        .onRelease = [&](std::string_view name) { released.emplace_back(name); },
    };
    const Error err = runWith(Command(), logs_->Logger(), cfg, hooks);
    ::unsetenv("OSTREL_TESTING_NO_GIT_HOOKS");
    EXPECT_EQ(err.Message(), c.error);
    const auto skipping =
        logs_->WithMessage("skipping Wendex API client creation since hooks are bypassed via OSTREL_TESTING_NO_GIT_HOOKS");
    EXPECT_EQ(skipping.size(), c.skipped ? 1u : 0u);
    if (c.skipped) EXPECT_EQ(skipping[0]["level"], "warning");
    EXPECT_THAT(released, ::testing::Contains("runtime directory"));
    ExpectNothingListening();
    EXPECT_FALSE(std::filesystem::exists(ProcessRuntimeDir()));
  }
}

}  // namespace
}  // namespace ostrel::cli
