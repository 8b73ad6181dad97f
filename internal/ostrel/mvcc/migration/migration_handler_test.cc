/*
 * Drives the migration worker against real repositories on disk and judges it by log records,
 * metrics, housekeeping counters, handler state and the config file. A registration goes straight
 * into the worker's channel and an empty one follows it, so by the time the assertions run the
 * worker is done with the first. Time is an atomic counter that the tests advance by hand, which
 * lets cool-downs pass without sleeping. Failures are provoked through the busy flag, the block
 * function, the step hook, a cancelled context or a removed directory.
 */
#include "internal/ostrel/mvcc/migration/migration_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "internal/base/os.h"
#include "internal/ostrel/mvcc/migration/migrationtest/migrationtest.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"

namespace ostrel::migration {

// Reaches the handler's clock, hook, state map and channel. The clock and hook are assigned
// without taking stateMu, so the tests set them before Run or right after a flush.
struct handlerTestAccess {
  static void setClock(Handler& h, std::function<TimePoint()> now) { h.now = std::move(now); }
  static void setHook(Handler& h, stepHook hook) { h.hook = std::move(hook); }
  // Copies the entry under the lock, so the caller can read it while the worker goes on. It looks
  // in storage "default"; nullopt means that the handler holds no entry, which is not the same as
  // an entry with zero attempts.
  static std::optional<migratorState> state(Handler& h, const std::string& rel) {
    std::lock_guard lock(h.stateMu);
    auto it = h.state.find(repoKey{"default", rel});
    if (it == h.state.end()) return std::nullopt;
    return it->second;
  }
  // Hands a registration to the worker, waiting until it takes it.
  static void send(Handler& h, std::shared_ptr<Repository> repo, BlockFunc block, UnblockFunc unblock) {
    // ASSERT_TRUE returns from this helper alone: the calling test records the failure and goes
    // on.
    ASSERT_TRUE(h.migrateCh.Send(Handler::migrationData{Context(), std::move(repo), std::move(block), std::move(unblock)}));
  }
  // Returns once the worker has handled everything handed to it before.
  static void flush(Handler& h) { ASSERT_TRUE(h.migrateCh.Send(Handler::migrationData{})); }
};

namespace {

using Access = handlerTestAccess;

// Refuses every repository while `busy` is set.
class fakeHousekeeping final : public HousekeepingLocker {
 public:
  // A refused call changes neither counter, so equal counts of locks and unlocks mean that what
  // was granted was also released. The unlock function captures this object, which must outlive
  // it.
  std::pair<std::function<void()>, bool> TryLockRepository(const storages::Repository&) override {
    if (busy) return {nullptr, false};
    locks++;
    return {[this] { unlocks++; }, true};
  }
  std::atomic<bool> busy{false};
  std::atomic<int> locks{0}, unlocks{0};
};

// Adds up one metric family over its label sets: the number of observations for a histogram, the
// values for counters. `reason` selects counters by the value of their first label and has no
// effect on histograms. A name that is not collected gives 0, so a misspelt name looks like a
// metric without samples.
double sampleCount(const Metrics& m, const std::string& name, const std::string& reason = "") {
  double sum = 0;
  for (const auto& family : m.Collect()) {
    if (family.name != name) continue;
    for (const auto& metric : family.metric) {
      if (family.type == ::prometheus::MetricType::Histogram) {
        sum += metric.histogram.sample_count;
      } else if (reason.empty() || metric.label.at(0).value == reason) {
        sum += metric.counter.value;
      }
    }
  }
  return sum;
}

// Members are built in the order of declaration, so logs_, metrics_ and housekeeping_ must stay
// above handler_, which is made from them. clock_ comes after handler_ and is therefore destroyed
// before it; Close in TearDown has ended the worker by then.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Access::setClock(*handler_, [this] { return TimePoint(std::chrono::seconds(clock_.load())); });
  }
  void TearDown() override { handler_->Close(); }

  void Run() {
    // The null argument means that there is no parent process to wait for; ParentFailure passes a
    // function here.
    handler_->Run(Context(), nullptr);
  }
  // Registers rel and waits until its registration is handled.
  void Register(const std::string& rel, BlockFunc block = [](const Context&) { return Error(); }) {
    // Uses the channel instead of RegisterMigration, because that call drops a registration while
    // a migration is running.
    Access::send(*handler_, env_.Handle(rel), std::move(block), [] { return Error(); });
    Access::flush(*handler_);
  }
  std::vector<nlohmann::json> Records(const std::string& msg) { return logs_->WithMessage(msg); }

  migrationtest::Env env_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  std::shared_ptr<Metrics> metrics_ = NewMetrics();
  std::shared_ptr<fakeHousekeeping> housekeeping_ = std::make_shared<fakeHousekeeping>();
  std::shared_ptr<Handler> handler_ = NewHandler(logs_->Logger(), metrics_, housekeeping_);
  // Seconds on the handler's clock.
  std::atomic<int64_t> clock_{1000000};
};

TEST_F(HandlerTest, MigratesOnceAndThenLeavesTheRepositoryAlone) {
  env_.CreateRepository("repo.git");
  Run();
  Register("repo.git");

  const auto success = Records("MVCC migration successful for repository");
  ASSERT_EQ(success.size(), 1u) << logs_->Text();
  EXPECT_EQ(success[0]["relative_path"], "repo.git");
  EXPECT_EQ(success[0]["storage_name"], "default");
  EXPECT_EQ(success[0]["mvcc.migration_attempts"], 1);
  EXPECT_GT(success[0]["mvcc.packed_refs_bytes"].get<int64_t>(), 0);
  // The refs that CreateRepository writes after pack-refs: heads/loose, remotes/origin/main and
  // the symbolic remotes/origin/HEAD. The repository's own HEAD is replayed too but not counted.
  EXPECT_EQ(success[0]["mvcc.loose_refs_count"], 3);
  EXPECT_TRUE(success[0].contains("mvcc.migration_latency_ms"));
  EXPECT_TRUE(success[0].contains("mvcc.write_blocked_ms"));
  EXPECT_EQ(env_.ConfigValue("repo.git", "extensions.refstorage"), "mvcc");
  EXPECT_EQ(sampleCount(*metrics_, "ostrel_mvcc_migration_latency_seconds"), 1);
  EXPECT_EQ(sampleCount(*metrics_, "ostrel_mvcc_migration_loose_refs"), 1);
  EXPECT_EQ(housekeeping_->locks, 1);
  EXPECT_EQ(housekeeping_->unlocks, 1);

  // The second registration must end at the completed entry: no further record and no second
  // housekeeping lock.
  const size_t records = logs_->Records().size();
  Register("repo.git");
  EXPECT_EQ(logs_->Records().size(), records);
  EXPECT_EQ(housekeeping_->locks, 1);
  EXPECT_TRUE(Access::state(*handler_, "repo.git")->completed);
}

TEST_F(HandlerTest, FailuresCoolDownExponentially) {
  env_.CreateRepository("busy.git");
  housekeeping_->busy = true;
  Run();
  // The delay doubles from 15 minutes up to a cap of 360: the sixth would be 15 * 32 = 480 and is
  // cut.
  const int64_t minutes[] = {15, 30, 60, 120, 240, 360, 360};
  for (int attempt = 1; attempt <= 7; attempt++) {
    SCOPED_TRACE(attempt);
    Register("busy.git");
    const auto postponed = Records("MVCC migration postponed for busy repository");
    ASSERT_EQ(postponed.size(), size_t(attempt));
    EXPECT_EQ(postponed.back()["mvcc.migration_attempts"], attempt);
    EXPECT_EQ(postponed.back()["error"], "housekeeping is running");
    const migratorState st = *Access::state(*handler_, "busy.git");
    EXPECT_EQ(st.coolDown, TimePoint(std::chrono::seconds(clock_.load())) + std::chrono::minutes(minutes[attempt - 1]));

    // Nothing happens before the cool-down has passed.
    clock_ += minutes[attempt - 1] * 60 - 1;
    Register("busy.git");
    EXPECT_EQ(Records("MVCC migration postponed for busy repository").size(), size_t(attempt));
    // One more second reaches the end of the cool-down exactly (first round: 899 + 1 = 900
    // seconds, or 15 minutes), and from that instant the next attempt must be accepted.
    clock_ += 1;
  }
  EXPECT_EQ(sampleCount(*metrics_, "ostrel_mvcc_migration_failures_total", "housekeeping_running"), 7);
  EXPECT_EQ(env_.ConfigValue("busy.git", "extensions.refstorage"), "");
}

TEST_F(HandlerTest, OutcomesThatCountNoAttempt) {
  env_.CreateRepository("packed.git");
  env_.CreateRepository("pool.git");
  env_.CreateRepository("gone.git");
  // The migration checks just that info/alternates exists, so the path written into it does not
  // matter.
  ASSERT_TRUE(testhelper::Run({"/bin/sh", "-c", "echo /x/objects >" + env_.Path("pool.git") + "/objects/info/alternates"}));
  Run();

  // packed-refs replaced after the dry run, twice: no attempt counted, no
  // cool-down, no record.
  for (int i = 0; i < 2; i++) {
    // The block function runs after the dry run and before packed-refs is compared, which makes it
    // the place to change the file in between. pack-refs puts a new file in place, so the
    // comparison sees another inode. `i` gives each round a new ref to pack.
    Register("packed.git", [&](const Context&) -> Error {
      const auto refs = env_.References("packed.git");
      env_.UpdateRef("packed.git", "refs/heads/new" + std::to_string(i), refs.at("refs/heads/main"));
      EXPECT_TRUE(testhelper::Run({testhelper::GitPath(), "-C", env_.Path("packed.git"), "pack-refs", "--all"}));
      return nullptr;
    });
    const migratorState st = *Access::state(*handler_, "packed.git");
    EXPECT_EQ(st.attempts, 0u);
    EXPECT_FALSE(st.completed);
    EXPECT_EQ(st.coolDown, TimePoint());
  }

  Register("pool.git");
  // The first registration marked the entry completed, so this one adds no second record.
  Register("pool.git");
  const auto skipped = Records("MVCC migration skipped: repository is part of an object pool");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["relative_path"], "pool.git");
  EXPECT_TRUE(Access::state(*handler_, "pool.git")->completed);

  // A repository that disappeared loses its entry; back again, it starts
  // with attempt 1.
  housekeeping_->busy = true;
  Register("gone.git");
  EXPECT_EQ(Access::state(*handler_, "gone.git")->attempts, 1u);
  housekeeping_->busy = false;
  // An hour is past the 15 minutes of the first failure, so the next registration is really tried
  // and finds the directory missing.
  clock_ += 3600;
  ASSERT_FALSE(os::RemoveAll(env_.Path("gone.git")));
  Register("gone.git");
  EXPECT_FALSE(Access::state(*handler_, "gone.git"));
  env_.CreateRepository("gone.git");
  Register("gone.git");
  const auto success = Records("MVCC migration successful for repository");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_EQ(success[0]["relative_path"], "gone.git");
  // Had the old entry survived, this would be 2.
  EXPECT_EQ(success[0]["mvcc.migration_attempts"], 1);
  EXPECT_EQ(Records("MVCC migration failed for repository").size(), 0u) << logs_->Text();
}

// A migration waits in its blocked section until its context ends.
BlockFunc waitingBlock(Chan<bool>& entered) {
  // The channel is captured by reference and must outlive the migration. Its message tells the
  // test that the worker is inside the block function; without waiting for it, a cancellation
  // could come before the migration had begun.
  return [&entered](const Context& ctx) -> Error {
    entered.Send(true);
    ctx.Wait();
    return ctx.Err();
  };
}

TEST_F(HandlerTest, CancellationAndClose) {
  env_.CreateRepository("cancel.git");
  env_.CreateRepository("close.git");
  env_.CreateRepository("other.git");
  Run();

  // A writing RPC cancels the running migration; registrations that come
  // meanwhile are dropped.
  Chan<bool> entered(1);
  Access::send(*handler_, env_.Handle("cancel.git"), waitingBlock(entered), [] { return Error(); });
  ASSERT_TRUE(entered.Recv());
  // The worker is held in cancel.git's block function here, so this registration finds it busy and
  // leaves no state entry.
  handler_->RegisterMigration(Context(), env_.Handle("other.git"), [](const Context&) { return Error(); },
                              [] { return Error(); });
  // The writer may name the repository by any spelling the locator resolves.
  handler_->CancelMigration(*env_.Handle("x/..//cancel.git"));
  Access::flush(*handler_);
  const auto canceled = Records("MVCC migration canceled for repository");
  ASSERT_EQ(canceled.size(), 1u);
  EXPECT_EQ(canceled[0]["relative_path"], "cancel.git");
  EXPECT_EQ(canceled[0]["error"].get<std::string>().rfind("context canceled: ", 0), 0u);
  EXPECT_GT(Access::state(*handler_, "cancel.git")->coolDown, TimePoint(std::chrono::seconds(clock_.load())));
  EXPECT_FALSE(Access::state(*handler_, "other.git"));
  EXPECT_EQ(sampleCount(*metrics_, "ostrel_mvcc_migration_failures_total", "canceled"), 1);
  EXPECT_EQ(env_.ConfigValue("cancel.git", "extensions.refstorage"), "");

  // Close cancels the migration in progress and returns once the worker
  // has ended; a new Run (an upgrade that did not happen) serves again.
  Access::send(*handler_, env_.Handle("close.git"), waitingBlock(entered), [] { return Error(); });
  ASSERT_TRUE(entered.Recv());
  handler_->Close();
  // No flush is needed before this check, since Close has waited for the worker to record the
  // cancellation.
  EXPECT_EQ(Records("MVCC migration canceled for repository").size(), 2u);
  EXPECT_EQ(sampleCount(*metrics_, "ostrel_mvcc_migration_failures_total", "canceled"), 2);

  Run();
  Register("other.git");
  EXPECT_EQ(Records("MVCC migration successful for repository").size(), 1u);
  EXPECT_EQ(env_.ConfigValue("other.git", "extensions.refstorage"), "mvcc");
}

TEST_F(HandlerTest, PostSwapFailureIsFinishedByTheNextAttempt) {
  env_.CreateRepository("swap.git");
  // This step belongs to the cleanup after the configuration and refs have been switched. The
  // repository is already on "mvcc", with refs.mvcc-old and the staged directory left behind.
  Access::setHook(*handler_, [](std::string_view step) {
    return step == "remove old refs" ? NewError("injected") : Error();
  });
  Run();
  Register("swap.git");
  ASSERT_EQ(Records("MVCC migration succeeded but post-swap cleanup failed").size(), 1u) << logs_->Text();
  EXPECT_FALSE(Access::state(*handler_, "swap.git")->completed);
  EXPECT_EQ(sampleCount(*metrics_, "ostrel_mvcc_migration_latency_seconds"), 1);

  Access::setHook(*handler_, nullptr);
  // The clock has not moved, so this also shows that a post-swap failure brings no cool-down. The
  // attempt finds the leftovers, finishes the swap and then sees a repository that is already
  // migrated.
  Register("swap.git");
  EXPECT_TRUE(Access::state(*handler_, "swap.git")->completed);
  EXPECT_EQ(env_.Fsck("swap.git"), "");
  EXPECT_FALSE(os::ReadDirNames(env_.Path("swap.git") + "/refs.mvcc-old"));
}

TEST_F(HandlerTest, ParentFailure) {
  // The parent's error must end as a warning, with the worker still serving registrations
  // afterwards.
  handler_->Run(Context(), [](const Context&) { return NewError("parent died"); });
  env_.CreateRepository("repo.git");
  Register("repo.git");
  const auto warnings = Records("parent process exited with an error");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["error"], "parent died");
  EXPECT_EQ(Records("MVCC migration successful for repository").size(), 1u);
}

TEST(CoolDownTest, Delays) {
  const int64_t want[] = {15, 30, 60, 120, 240, 360, 360, 360};
  // Attempts are counted from 1, so n = 1 is checked against want[0], 15 minutes.
  for (uint64_t n = 1; n <= 8; n++) EXPECT_EQ(coolDownDelay(n), Duration(want[n - 1] * kMinute.Nanoseconds())) << n;
}

}  // namespace
}  // namespace ostrel::migration
