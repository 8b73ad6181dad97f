// The pipeline with commands that count themselves while they run: its
// limits, the text of its failures, skipped jobs and a cancelled feed.
#include "internal/backup/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/testhelper/log.h"

namespace ostrel::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

::ostrel::Repository repo(const std::string& storage, const std::string& rel, const std::string& project = "") {
  ::ostrel::Repository r;
  r.set_storage_name(storage);
  r.set_relative_path(rel);
  r.set_wx_project_path(project);
  return r;
}

// What the commands of one test share: how many run, per storage and in
// all, the peaks, and a gate every command waits at until the test opens it.
struct Board {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, handed = 0;
  std::map<std::string, int> runningBy, peakBy;
  bool open = false;

  // Waits until done() holds (under mu); false after a minute, when the
  // test has failed.
  template <typename F>
  bool waitUntil(F done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::minutes(1), done);
  }
  void openGate() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

class countingCommand final : public Command {
 public:
  countingCommand(Board& board, ::ostrel::Repository repo, Error result = {})
      : board_(board), repo_(std::move(repo)), result_(std::move(result)) {}

  Error Execute(const Context& ctx) override {
    std::unique_lock lock(board_.mu);
    const std::string& storage = repo_.storage_name();
    board_.peak = std::max(board_.peak, ++board_.running);
    board_.peakBy[storage] = std::max(board_.peakBy[storage], ++board_.runningBy[storage]);
    board_.cv.notify_all();
    board_.cv.wait(lock, [&] { return board_.open; });
    --board_.running;
    --board_.runningBy[storage];
    return result_;
  }
  std::string Name() const override { return "count"; }
  const ::ostrel::Repository& Repository() const override { return repo_; }

 private:
  Board& board_;
  const ::ostrel::Repository repo_;
  const Error result_;
};

// Feeds the storages of feed ("ABAB": A, then B, ...) one command each and
// waits, with the gate closed, until `peak` run and `handed` were taken by
// workers: no further one can start then. With the gate open, every one
// completes.
TEST(PipelineTest, LimitsCountedByTheCommands) {
  struct Case {
    std::string name;
    int total, perStorage;
    std::string feed;
    int peak, handed;
    std::map<std::string, int> peakBy;
  };
  const std::vector<Case> cases = {
      // The fourth is taken by B's second worker, which waits for a slot.
      {"total 3, per storage 2", 3, 2, "ABABAB", 3, 4, {}},
      {"per storage 2, no total", 0, 2, "ABABAB", 4, 4, {{"A", 2}, {"B", 2}}},
      // A third A holds up the feed although B's workers idle.
      {"per storage 2, input order", 0, 2, "AAAB", 2, 2, {{"A", 2}}},
      {"one shared queue of 2", 2, 0, "ABAB", 2, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    auto logs = testhelper::LogCapture::New();
    auto p = NewPipeline(logs->Logger(), {WithConcurrency(c.total, c.perStorage)});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    std::thread feeder([&] {
      for (size_t i = 0; i < c.feed.size(); ++i) {
        (*p)->Handle(Context(), std::make_unique<countingCommand>(
                                    board, repo(std::string(1, c.feed[i]), std::to_string(i) + ".git")));
        std::lock_guard lock(board.mu);
        ++board.handed;
        board.cv.notify_all();
      }
    });
    const bool reached = board.waitUntil([&] { return board.running == c.peak && board.handed == c.handed; });
    {
      std::lock_guard lock(board.mu);
      EXPECT_TRUE(reached) << "running " << board.running << ", handed " << board.handed;
      EXPECT_EQ(board.running, c.peak);
    }
    board.openGate();
    feeder.join();
    auto [processed, err] = (*p)->Done();
    EXPECT_FALSE(err) << err.Message();
    size_t count = 0;
    for (const auto& [storage, keys] : processed) count += keys.size();
    EXPECT_EQ(count, c.feed.size());
    EXPECT_EQ(board.peak, c.peak);
    for (const auto& [storage, peak] : c.peakBy) EXPECT_EQ(board.peakBy[storage], peak) << storage;
    for (const auto& [storage, peak] : board.peakBy) EXPECT_LE(peak, c.perStorage == 0 ? c.total : c.perStorage);
  }
}

TEST(PipelineTest, Concurrency) {
  auto logs = testhelper::LogCapture::New();
  auto both = NewPipeline(logs->Logger(), {WithConcurrency(0, 0)});
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().Message(), "total and perStorage cannot both be 0");
  for (auto [total, perStorage] : std::vector<std::pair<int, int>>{{-1, 2}, {3, -1}, {-1, 0}}) {
    auto negative = NewPipeline(logs->Logger(), {WithConcurrency(total, perStorage)});
    ASSERT_FALSE(negative.has_value()) << total << " " << perStorage;
    EXPECT_EQ(negative.error().Message(), "total and perStorage cannot be negative");
  }

  auto empty = NewPipeline(logs->Logger());
  ASSERT_TRUE(empty.has_value());
  auto [processed, err] = (*empty)->Done();
  EXPECT_THAT(processed, IsEmpty());
  EXPECT_FALSE(err);
}

// Failures in the order recorded, each matchable; a skip is a warning and
// neither a failure nor processed; a success is processed and logged with
// the repository's fields.
TEST(PipelineTest, FailuresSkipsAndSuccesses) {
  Board board;
  board.open = true;
  auto logs = testhelper::LogCapture::New();
  auto p = NewPipeline(logs->Logger());
  ASSERT_TRUE(p.has_value());
  const Error first = NewError("first failure");
  const Error second = NewError("second failure");
  (*p)->Handle(Context(), std::make_unique<countingCommand>(board, repo("A", "a.git", "group/proj"), first));
  (*p)->Handle(Context(), std::make_unique<countingCommand>(board, repo("A", "s.git"),
                                                            Errorf("server-side create: %w: %s", ErrSkipped, "gone")));
  (*p)->Handle(Context(), std::make_unique<countingCommand>(board, repo("B", "b.git"), second));
  (*p)->Handle(Context(), std::make_unique<countingCommand>(board, repo("B", "ok.git", "group/ok")));
  auto [processed, err] = (*p)->Done();

  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "pipeline: 2 failures encountered:\n"
            " - a.git (group/proj): first failure\n"
            " - b.git: second failure\n");
  EXPECT_TRUE(Is(err, first));
  EXPECT_TRUE(Is(err, second));
  EXPECT_FALSE(Is(err, ErrSkipped));
  EXPECT_EQ(processed, (ProcessedRepos{{"B", {"B-ok.git"}}}));

  const auto skipped = logs->WithMessage("skipped count");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["level"], "warning");
  EXPECT_EQ(skipped[0]["relative_path"], "s.git");
  const auto failed = logs->WithMessage("count failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["error"], "first failure");
  const auto completed = logs->WithMessage("completed count");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["level"], "info");
  EXPECT_EQ(completed[0]["command.name"], "count");
  EXPECT_EQ(completed[0]["storage_name"], "B");
  EXPECT_EQ(completed[0]["relative_path"], "ok.git");
  EXPECT_EQ(completed[0]["wx_project_path"], "group/ok");
  EXPECT_EQ(logs->WithMessage("started count").size(), 4u);
}

// A feed whose context ends while Handle waits for the busy worker: Handle
// returns, the command is dropped, and Done reports the context's error in
// place of the failures.
TEST(PipelineTest, CancelledFeed) {
  Board board;
  auto logs = testhelper::LogCapture::New();
  auto p = NewPipeline(logs->Logger());
  ASSERT_TRUE(p.has_value());
  (*p)->Handle(Context(), std::make_unique<countingCommand>(board, repo("A", "busy.git"), NewError("busy failed")));
  ASSERT_TRUE(board.waitUntil([&] { return board.running == 1; }));

  auto [ctx, cancel] = WithCancel(Context());
  std::thread feeder([&, ctx = ctx] { (*p)->Handle(ctx, std::make_unique<countingCommand>(board, repo("A", "dropped.git"))); });
  cancel();
  feeder.join();
  board.openGate();
  auto [processed, err] = (*p)->Done();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "pipeline: context canceled");
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_THAT(processed, IsEmpty());
  EXPECT_EQ(logs->WithMessage("started count").size(), 1u);
}

}  // namespace
}  // namespace ostrel::backup
