// The repository cleaner against real servers holding real repositories,
// with the router's records and bookkeeping in a real database.
#include "internal/kestrane/repocleaner/repocleaner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"

namespace ostrel::kestrane::repocleaner {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The database's answers, with every batch it was asked about recorded; it
// fails the batches numbered in failing.
class recordingState final : public StateOwner {
 public:
  explicit recordingState(std::shared_ptr<StateOwner> state, std::set<int> failing = {})
      : state_(std::move(state)), failing_(std::move(failing)) {}
  Result<std::vector<std::string>> DoesntExist(const Context& ctx, const std::string& virtualStorage,
                                               const std::string& storage,
                                               const std::vector<std::string>& replicaPaths) override {
    int n = 0;
    {
      std::lock_guard lock(mu_);
      sizes_.push_back(replicaPaths.size());
      n = static_cast<int>(sizes_.size());
    }
    if (failing_.contains(n)) return std::unexpected(NewError("database on fire"));
    return state_->DoesntExist(ctx, virtualStorage, storage, replicaPaths);
  }
  std::vector<size_t> Sizes() const {
    std::lock_guard lock(mu_);
    return sizes_;
  }

 private:
  std::shared_ptr<StateOwner> state_;
  std::set<int> failing_;
  mutable std::mutex mu_;
  std::vector<size_t> sizes_;
};

class failingAction final : public Action {
 public:
  Error Perform(const Context&, const std::string&, const std::string&, const std::vector<std::string>&) override {
    return NewError("action failed");
  }
};

// Two servers "ostrel-1" and "ostrel-2" behind the virtual storage "vs",
// the router's records and bookkeeping in a fresh database.
class RepoCleanerTest : public ::testing::Test {
 protected:
  RepoCleanerTest()
      : db_(database_.Open()),
        servers_({.count = 2}),
        repositories_(db_, {{"vs", {"ostrel-1", "ostrel-2"}}}),
        state_(std::make_shared<StorageCleanupState>(datastore::NewStorageCleanup(db_))),
        logs_(testhelper::LogCapture::New()) {
    auto set = nodes::DialNodes(ctx_, {servers_.VirtualStorage("vs")}, protoregistry::OstrelProtoPreregistered(),
                                nullptr, nullptr, nullptr, log::Logger());
    EXPECT_TRUE(set) << set.error().Message();
    if (set) set_ = std::move(*set);
    conns_ = set_.Connections();
  }
  ~RepoCleanerTest() override {
    if (runner_.joinable()) {
      cancel_();
      runner_.join();
    }
    RemoveDeep();
    set_.Close();
    db_->Close();
  }

  // A repository on server i whose directory was last modified `age` ago.
  void Repository(size_t i, const std::string& rel, Duration age) {
    const std::string dir = servers_[i].storage() + "/" + rel;
    ASSERT_FALSE(testhelper::InitBareRepo(dir)) << rel;
    const auto when = std::chrono::system_clock::now() - age.ToChrono();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0) << rel;
  }
  // Records the repository with its replica on ostrel-1.
  void Record(const std::string& rel) {
    ASSERT_FALSE(repositories_.CreateRepository(ctx_, ++lastID_, "vs", rel, rel, "ostrel-1", {}, {}, true, false));
  }

  // Below "m" of server 0, a chain of directories whose full path is longer
  // than the system allows: the server's walk fails when it reaches it,
  // after the repositories that sort before "m".
  void DeepPath() {
    const std::string top = servers_[0].storage() + "/m";
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    deep_.push_back(fd);
    const std::string name(200, 'd');
    for (int depth = 0; depth < 25; ++depth) {
      ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
      fd = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      deep_.push_back(fd);
    }
  }
  // Removes the chain from its deepest end.
  void RemoveDeep() {
    const std::string name(200, 'd');
    for (size_t i = deep_.size(); i-- > 0;) {
      if (i > 0) {
        EXPECT_EQ(::unlinkat(deep_[i - 1], name.c_str(), AT_REMOVEDIR), 0);
      }
      ::close(deep_[i]);
    }
    deep_.clear();
  }

  // Starts the runner with batches of 16 on its own task.
  void Start(std::shared_ptr<StateOwner> state, std::shared_ptr<Action> action = nullptr) {
    if (!action) action = std::make_shared<LogWarnAction>(logs_->Logger().WithField("component", "repocleaner.log_warn_action"));
    auto [ctx, cancel] = WithCancel(ctx_);
    cancel_ = cancel;
    runner_ = std::jthread([this, ctx, state, action] {
      Runner runner = NewRunner({.RunInterval = 24 * kHour, .LivenessInterval = 30 * kSecond, .RepositoriesInBatch = 16},
                                logs_->Logger(), conns_, state, state_, action);
      runErr_ = runner.Run(ctx, ticker_);
    });
  }
  // Ends the runner: its error.
  Error Stop() {
    cancel_();
    runner_.join();
    return runErr_;
  }

  // The paths of the warnings, all about vs/ostrel-1.
  std::set<std::string> Warned() {
    std::set<std::string> paths;
    for (const auto& r : logs_->WithMessage("repository is not managed by kestrane")) {
      EXPECT_EQ(r["level"], "warning");
      EXPECT_EQ(r["component"], "repocleaner.log_warn_action");
      EXPECT_EQ(r["virtual_storage"], "vs");
      EXPECT_EQ(r["storage"], "ostrel-1");
      paths.insert(r["relative_replica_path"].get<std::string>());
    }
    return paths;
  }

  // Whether the storage's check has been recorded as done.
  bool Ran(const std::string& storage) {
    bool ran = false;
    Error err = db_->QueryRowContext(ctx_,
                                     "SELECT last_run IS NOT NULL AND triggered_at IS NULL FROM storage_cleanups "
                                     "WHERE virtual_storage = 'vs' AND storage = $1",
                                     {storage})
                    .Scan(&ran);
    EXPECT_FALSE(err) << err.Message();
    return ran;
  }

  kestranetest::Database database_;
  std::shared_ptr<wxsql::DB> db_;
  kestranetest::OstrelNodes servers_;
  datastore::PostgresRepositoryStore repositories_;
  std::shared_ptr<StorageCleanupState> state_;
  std::shared_ptr<testhelper::LogCapture> logs_;
  nodes::NodeSet set_;
  nodes::Connections conns_;
  Context ctx_;
  int64_t lastID_ = 0;
  std::vector<int> deep_;
  helper::ManualTicker ticker_;
  CancelFunc cancel_;
  std::jthread runner_;
  Error runErr_;
};

TEST_F(RepoCleanerTest, ReportsUnrecordedRepositoriesStorageByStorage) {
  std::set<std::string> unrecorded;
  for (int i = 0; i < 40; ++i) {
    const std::string rel = Sprintf("group/repo-%02d.git", i);
    Repository(0, rel, 25 * kHour);
    if (i % 8 == 3) {
      Record(rel);
    } else {
      unrecorded.insert(rel);
    }
  }
  // Modified 2 hours ago: possibly still being created.
  Repository(0, "fresh.git", 2 * kHour);
  auto state = std::make_shared<recordingState>(state_);
  Start(state);

  // The first check runs before the first tick.
  ASSERT_TRUE(ticker_.WaitForResets(1));
  EXPECT_THAT(state->Sizes(), ElementsAre(16, 16, 8));
  EXPECT_EQ(unrecorded.size(), 35u);
  EXPECT_EQ(Warned(), unrecorded);
  EXPECT_TRUE(Ran("ostrel-1"));
  EXPECT_FALSE(Ran("ostrel-2"));

  // The empty storage is next: nothing to ask about.
  ticker_.Tick();
  ASSERT_TRUE(ticker_.WaitForResets(2));
  EXPECT_THAT(state->Sizes(), ElementsAre(16, 16, 8));
  EXPECT_TRUE(Ran("ostrel-2"));

  // Both ran within the run interval.
  ticker_.Tick();
  ASSERT_TRUE(ticker_.WaitForResets(3));
  auto idle = logs_->WithMessage("no storages to verify");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0]["level"], "debug");
  EXPECT_EQ(idle[0]["component"], "repocleaner.repository_existence");
  EXPECT_EQ(Warned().size(), 35u);

  Error err = Stop();
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
  EXPECT_EQ(logs_->WithMessage("started").size(), 1u);
  EXPECT_EQ(logs_->WithMessage("completed").size(), 1u);
  EXPECT_GE(ticker_.Stops(), 1);
}

// The server's walk breaks after 20 repositories: the batch of 16 handed on
// before stays handled, the 4 pending paths are dropped, the failure is
// logged and the check still counts as done.
TEST_F(RepoCleanerTest, BrokenWalkKeepsTheBatchesDone) {
  for (int i = 0; i < 20; ++i) Repository(0, Sprintf("a-%02d.git", i), 25 * kHour);
  DeepPath();
  for (int i = 0; i < 4; ++i) Repository(0, Sprintf("z-%02d.git", i), 25 * kHour);
  auto state = std::make_shared<recordingState>(state_);
  Start(state);

  ASSERT_TRUE(ticker_.WaitForResets(1));
  EXPECT_THAT(state->Sizes(), ElementsAre(16));
  EXPECT_EQ(Warned().size(), 16u);
  auto failed = logs_->WithMessage("failed to exec action on repositories");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["storage"], "ostrel-1");
  EXPECT_THAT(failed[0]["error"].get<std::string>(), ::testing::StartsWith("failure on walking repos: "));
  EXPECT_TRUE(Ran("ostrel-1"));
  EXPECT_TRUE(Is(Stop(), ErrCanceled));
}

// A failing batch, or a failing action, does not end the walk.
TEST_F(RepoCleanerTest, FailingBatchesAreLoggedAndTheWalkGoesOn) {
  for (int i = 0; i < 40; ++i) Repository(0, Sprintf("repo-%02d.git", i), 25 * kHour);
  auto state = std::make_shared<recordingState>(state_, std::set<int>{1});
  Start(state, std::make_shared<failingAction>());

  ASSERT_TRUE(ticker_.WaitForResets(1));
  EXPECT_THAT(state->Sizes(), ElementsAre(16, 16, 8));
  auto check = logs_->WithMessage("failed to check existence");
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0]["repositories"].size(), 16u);
  EXPECT_EQ(check[0]["error"], "database on fire");
  auto perform = logs_->WithMessage("perform action");
  ASSERT_EQ(perform.size(), 2u);
  EXPECT_EQ(perform[0]["existence"].size(), 16u);
  EXPECT_EQ(perform[1]["existence"].size(), 8u);
  EXPECT_TRUE(logs_->WithMessage("failed to exec action on repositories").empty());
  EXPECT_TRUE(Is(Stop(), ErrCanceled));
}

TEST_F(RepoCleanerTest, WalkerAndRegistrationFailures) {
  Walker walker = NewWalker(conns_, 16, 24 * kHour);
  int calls = 0;
  auto count = [&](const std::string&, const std::string&, const std::vector<std::string>&) {
    ++calls;
    return Error();
  };
  // An empty storage calls nothing.
  EXPECT_FALSE(walker.ExecOnRepositories(ctx_, "vs", "ostrel-2", count));
  Error err = walker.ExecOnRepositories(ctx_, "vs", "nope", count);
  EXPECT_EQ(err.Message(), "setup ostrel client: no connection to the ostrel node \"vs\"/\"nope\"");
  err = walker.ExecOnRepositories(ctx_, "elsewhere", "ostrel-1", count);
  EXPECT_EQ(err.Message(), "setup ostrel client: no connection to the ostrel node \"elsewhere\"/\"ostrel-1\"");
  // A connection to a server that does not know the storage.
  Walker wrong = NewWalker({{"vs", {{"other", conns_["vs"]["ostrel-1"]}}}}, 16, 24 * kHour);
  err = wrong.ExecOnRepositories(ctx_, "vs", "other", count);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("failure on walking repos: ")) << err.Message();
  EXPECT_EQ(calls, 0);

  // A callback's error ends the walk unchanged.
  for (int i = 0; i < 3; ++i) Repository(1, Sprintf("r-%d.git", i), 25 * kHour);
  Walker small = NewWalker(conns_, 2, 24 * kHour);
  const Error stop = NewError("stop here");
  std::vector<std::vector<std::string>> batches;
  err = small.ExecOnRepositories(ctx_, "vs", "ostrel-2",
                                 [&](const std::string&, const std::string&, const std::vector<std::string>& paths) {
                                   batches.push_back(paths);
                                   return stop;
                                 });
  EXPECT_TRUE(Is(err, stop));
  EXPECT_THAT(batches, ElementsAre(ElementsAre("r-0.git", "r-1.git")));

  // Registration needs the database.
  auto [dead, cancel] = WithCancel(ctx_);
  cancel();
  Runner runner = NewRunner({24 * kHour, 30 * kSecond, 16}, logs_->Logger(), conns_, state_, state_,
                            std::make_shared<LogWarnAction>(logs_->Logger()));
  err = runner.Run(dead, ticker_);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("populate database: exec: ")) << err.Message();
  EXPECT_EQ(ticker_.Resets(), 0);
}

}  // namespace
}  // namespace ostrel::kestrane::repocleaner
