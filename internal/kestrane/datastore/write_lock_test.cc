// Reference write locks held by two managers on two pools of one database,
// as two routers sharing it, and the no-op manager.
#include "internal/kestrane/datastore/write_lock.h"

#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/testhelper/log.h"

namespace ostrel::kestrane::datastore {
namespace {

TEST(NoopWriteLockManagerTest, GrantsEveryLockConcurrently) {
  NoopWriteLockManager manager;
  std::vector<RepoLock> held(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < held.size(); ++i) {
    threads.emplace_back([&, i] {
      auto lock = manager.Lock(Context::Background(), "vs", "repo", 5);
      ASSERT_TRUE(lock.has_value());
      held[i] = *lock;
    });
  }
  for (auto& t : threads) t.join();
  // Every one is held at the same time; renewing and releasing never fail.
  for (RepoLock& lock : held) {
    EXPECT_FALSE(lock.Renew(Context::Background()));
    EXPECT_FALSE(lock.Unlock());
  }
  EXPECT_EQ(repoLockID("vs", "a/b.git"), "vs|a/b.git");
  EXPECT_EQ(repoLockID("vs", "a//./b.git"), "vs|a/b.git");
}

// The value of a metric of the collector: a counter's or gauge's value, a
// histogram's sample count; 0 when there is no such metric.
double Metric(const ::prometheus::Collectable& c, const std::string& name,
              const std::map<std::string, std::string>& labels) {
  for (const auto& mf : c.Collect()) {
    if (mf.name != name) continue;
    for (const auto& m : mf.metric) {
      std::map<std::string, std::string> got;
      for (const auto& l : m.label) got[l.name] = l.value;
      if (got != labels) continue;
      switch (mf.type) {
        case ::prometheus::MetricType::Counter:
          return m.counter.value;
        case ::prometheus::MetricType::Gauge:
          return m.gauge.value;
        case ::prometheus::MetricType::Histogram:
          return double(m.histogram.sample_count);
        default:
          return 0;
      }
    }
  }
  return 0;
}

constexpr char kAcquired[] = "ostrel_kestrane_repo_reference_write_lock_acquired_total";
constexpr char kHeld[] = "ostrel_kestrane_repo_reference_write_locks_held";
constexpr char kHoldDuration[] = "ostrel_kestrane_repo_reference_write_lock_hold_duration_seconds";
constexpr char kOperation[] = "ostrel_kestrane_repo_reference_write_lock_operation_duration_seconds";
constexpr char kReconnects[] = "ostrel_kestrane_lock_release_listener_reconnects_total";

double Acquired(const RepoReferenceWriteLockManager& m, const char* result) {
  return Metric(m, kAcquired, {{"virtual_storage", "vs"}, {"result", result}});
}
double Connections(const RepoReferenceWriteLockManager& m) { return Metric(m, kReconnects, {{"state", "connected"}}); }

// Polls until cond holds; false after a minute.
bool Eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A Lock call on a thread of its own, under a child of ctx that ends when
// the waiter goes, so a failed test never hangs on it.
class Waiter {
 public:
  Waiter(WriteLockManager& m, const Context& ctx, std::string path, uint64_t txn) {
    auto [child, cancel] = WithCancel(ctx);
    cancel_ = cancel;
    thread_ = std::thread([this, &m, child = child, path, txn] {
      result_ = m.Lock(child, "vs", path, txn);
      done_ = true;
    });
  }
  ~Waiter() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_; }
  Result<RepoLock>& Join() {
    thread_.join();
    return result_;
  }

 private:
  CancelFunc cancel_;
  Result<RepoLock> result_ = std::unexpected(NewError("not run"));
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// One router: a pool of its own and a manager on it.
struct Router {
  std::shared_ptr<wxsql::DB> db;
  std::shared_ptr<testhelper::LogCapture> logs = testhelper::LogCapture::New();
  std::shared_ptr<RepoReferenceWriteLockManager> locks;
};

class WriteLockTest : public ::testing::Test {
 protected:
  ~WriteLockTest() override {
    for (auto& r : routers_) {
      r->locks.reset();
      r->db->Close();
    }
  }

  // A router whose release listener has connected.
  Router& NewRouter(RepoReferenceWriteLockTimings timings = {}) {
    auto r = std::make_unique<Router>();
    r->db = database_.Open();
    r->locks = NewRepoReferenceWriteLockManager(ctx_, r->db, database_.Config(), r->logs->Logger(), timings);
    EXPECT_TRUE(Eventually([&] { return Connections(*r->locks) == 1; }));
    routers_.push_back(std::move(r));
    return *routers_.back();
  }

  RepoLock MustLock(Router& r, const std::string& path, uint64_t txn) {
    auto lock = r.locks->Lock(ctx_, "vs", path, txn);
    EXPECT_TRUE(lock.has_value()) << lock.error().Message();
    return lock ? *lock : RepoLock{};
  }

  int64_t Rows() {
    int64_t n = -1;
    EXPECT_FALSE(routers_.front()->db->QueryRowContext(ctx_, "SELECT COUNT(*) FROM repository_reference_write_locks")
                     .Scan(&n));
    return n;
  }

  // Ends the sessions that listen for releases, of every router.
  void KillListeners() {
    auto killed = routers_.front()->db->ExecContext(ctx_,
                                                    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                                    "WHERE datname = current_database() AND query ILIKE 'listen%'");
    ASSERT_TRUE(killed.has_value()) << killed.error().Message();
    ASSERT_EQ(killed->RowsAffected(), int64_t(routers_.size()));
  }

  const Context ctx_ = Context::Background();
  kestranetest::Database database_;
  std::vector<std::unique_ptr<Router>> routers_;
};

// A waiter, on the holder's router or another one, is woken by the
// release's notification: it tries exactly twice, with no clean-up run and
// no reconnection in between.
TEST_F(WriteLockTest, UnlockWakesWaiterOnEitherRouter) {
  Router& a = NewRouter();
  Router& b = NewRouter();
  for (Router* waiting_on : {&a, &b}) {
    SCOPED_TRACE(waiting_on == &a ? "same router" : "another router");
    // A path per case: the previous case's last release may still be on
    // its way, and would wake this waiter once more.
    const std::string path = waiting_on == &a ? "same" : "other";
    const double contended = Acquired(*waiting_on->locks, "contended");
    RepoLock held = MustLock(a, path, 1);
    Waiter waiter(*waiting_on->locks, ctx_, path, 2);
    ASSERT_TRUE(Eventually([&] { return Acquired(*waiting_on->locks, "contended") == contended + 1; }));
    EXPECT_FALSE(waiter.Done());
    const auto released = std::chrono::steady_clock::now();
    ASSERT_FALSE(held.Unlock());
    auto& got = waiter.Join();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    RecordProperty(waiting_on == &a ? "same_router_woken_ms" : "other_router_woken_ms",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             released)
                           .count()));
    EXPECT_EQ(Acquired(*waiting_on->locks, "contended"), contended + 1);
    EXPECT_EQ(Rows(), 1);
    EXPECT_FALSE(got->Unlock());
    EXPECT_EQ(Rows(), 0);
  }
  for (Router* r : {&a, &b}) {
    EXPECT_EQ(Connections(*r->locks), 1);
    EXPECT_TRUE(r->logs->WithMessage("clean up expired repository reference write locks").empty());
  }
}

// The holder vanishes: its lease ends, the other router's clean-up deletes
// the row, and the release wakes that router's waiter, which takes over.
// The old holder's Renew then fails and its Unlock deletes nothing.
TEST_F(WriteLockTest, ExpiredLeaseIsTakenOverAfterCleanUp) {
  Router& a = NewRouter({.renewInterval = 5 * kSecond, .cleanupInterval = 10 * kMinute});
  Router& b = NewRouter({.renewInterval = 20 * kSecond, .cleanupInterval = 200 * kMillisecond});
  RepoLock vanished = MustLock(a, "repo", 7);
  Waiter waiter(*b.locks, ctx_, "repo", 8);
  ASSERT_TRUE(Eventually([&] { return Acquired(*b.locks, "contended") == 1; }));
  auto& got = waiter.Join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Acquired(*b.locks, "contended"), 1);  // woken once, by the clean-up's deletion
  bool cleaned = false;
  for (const auto& rec : b.logs->WithMessage("clean up expired repository reference write locks")) {
    cleaned |= rec["count"] == 1;
  }
  EXPECT_TRUE(cleaned);

  Error renew = vanished.Renew(ctx_);
  ASSERT_TRUE(renew);
  EXPECT_EQ(renew.Message(), "renew repo reference write lock (no rows): vs|repo");
  EXPECT_FALSE(vanished.Unlock());
  EXPECT_EQ(Rows(), 1);
  EXPECT_FALSE(got->Renew(ctx_));  // the new holder's row is untouched
  EXPECT_FALSE(got->Unlock());
}

TEST_F(WriteLockTest, CancelledWaiterLeavesNoRegistration) {
  Router& a = NewRouter();
  Router& b = NewRouter();
  RepoLock held = MustLock(a, "repo", 1);
  {
    auto [ctx, cancel] = WithCancel(ctx_);
    Waiter waiter(*b.locks, ctx, "repo", 2);
    ASSERT_TRUE(Eventually([&] { return Acquired(*b.locks, "contended") == 1; }));
    EXPECT_EQ(b.locks->Dispatcher().Registered(), 1u);
    cancel();
    auto& got = waiter.Join();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrCanceled));
    EXPECT_EQ(got.error().Message(), "wait for lock: context canceled");
  }
  {
    auto [ctx, cancel] = WithTimeout(ctx_, 100 * kMillisecond);
    auto got = b.locks->Lock(ctx, "vs", "repo", 2);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "wait for lock: context deadline exceeded");
  }
  EXPECT_EQ(b.locks->Dispatcher().Registered(), 0u);
  EXPECT_EQ(a.locks->Dispatcher().Registered(), 0u);
  EXPECT_FALSE(held.Unlock());
}

// Releases announced while a listener is away are lost, so every waiter
// tries again once its listener is back, without any release.
TEST_F(WriteLockTest, ReconnectionWakesEveryWaiter) {
  Router& a = NewRouter();
  Router& b = NewRouter();
  RepoLock one = MustLock(a, "one", 1);
  RepoLock two = MustLock(a, "two", 1);
  Waiter w1(*b.locks, ctx_, "one", 2);
  Waiter w2(*b.locks, ctx_, "two", 3);
  ASSERT_TRUE(Eventually([&] { return Acquired(*b.locks, "contended") == 2; }));
  KillListeners();
  ASSERT_TRUE(Eventually([&] { return Connections(*b.locks) == 2 && Acquired(*b.locks, "contended") == 4; }));
  EXPECT_FALSE(w1.Done());
  EXPECT_FALSE(w2.Done());
  EXPECT_EQ(b.locks->Dispatcher().Registered(), 2u);
  // The reconnected listeners hear the releases.
  ASSERT_FALSE(one.Unlock());
  ASSERT_FALSE(two.Unlock());
  for (Waiter* w : {&w1, &w2}) {
    auto& got = w->Join();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_FALSE(got->Unlock());
  }
  EXPECT_EQ(Acquired(*b.locks, "contended"), 4);
}

// Transaction IDs are per router: transaction 5 of another router, or of a
// restarted one on the same pool, waits for this router's transaction 5.
TEST_F(WriteLockTest, EqualTransactionIDsNeverShareALock) {
  Router& a = NewRouter();
  Router& b = NewRouter();
  RepoLock held = MustLock(a, "repo", 5);
  auto restarted = NewRepoReferenceWriteLockManager(ctx_, a.db, database_.Config(), a.logs->Logger());
  for (WriteLockManager* other : std::initializer_list<WriteLockManager*>{b.locks.get(), restarted.get()}) {
    auto [ctx, cancel] = WithTimeout(ctx_, 200 * kMillisecond);
    auto got = other->Lock(ctx, "vs", "repo", 5);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error().Message();
  }
  // The same transaction of the same manager re-acquires at once.
  RepoLock again = MustLock(a, "repo", 5);
  EXPECT_FALSE(held.Renew(ctx_));
  EXPECT_FALSE(held.Unlock());
  RepoLock taken = MustLock(b, "repo", 5);
  EXPECT_FALSE(again.Unlock());  // deletes nothing of b's
  EXPECT_EQ(Rows(), 1);
  EXPECT_FALSE(taken.Unlock());
  EXPECT_EQ(Rows(), 0);
  restarted.reset();
}

TEST_F(WriteLockTest, AliasesOfAPathMeetTheSameLock) {
  Router& a = NewRouter();
  Router& b = NewRouter();
  RepoLock held = MustLock(a, "a/b.git", 1);
  {
    auto [ctx, cancel] = WithTimeout(ctx_, 200 * kMillisecond);
    auto got = b.locks->Lock(ctx, "vs", "a//./b.git", 2);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error().Message();
  }
  Waiter waiter(*b.locks, ctx_, "a/./b.git", 2);
  ASSERT_TRUE(Eventually([&] { return Acquired(*b.locks, "contended") == 2; }));
  ASSERT_FALSE(held.Unlock());
  auto& got = waiter.Join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::string id;
  ASSERT_FALSE(a.db->QueryRowContext(ctx_, "SELECT lock_id FROM repository_reference_write_locks").Scan(&id));
  EXPECT_EQ(id, "vs|a/b.git");
  EXPECT_FALSE(got->Unlock());
  EXPECT_EQ(Rows(), 0);
}

TEST_F(WriteLockTest, Metrics) {
  Router& a = NewRouter({.renewInterval = 20 * kSecond, .cleanupInterval = 100 * kMillisecond});
  Router& b = NewRouter();
  const std::map<std::string, std::string> vs = {{"virtual_storage", "vs"}};
  auto op = [&](const char* operation) {
    return Metric(*a.locks, kOperation, {{"virtual_storage", "vs"}, {"operation", operation}});
  };

  RepoLock held = MustLock(a, "repo", 1);
  EXPECT_EQ(Acquired(*a.locks, "new_acquisition"), 1);
  EXPECT_EQ(Metric(*a.locks, kHeld, vs), 1);
  // The same transaction again: the lease is extended, nothing counted.
  RepoLock again = MustLock(a, "repo", 1);
  EXPECT_EQ(Acquired(*a.locks, "new_acquisition"), 1);
  EXPECT_EQ(Metric(*a.locks, kHeld, vs), 1);
  EXPECT_EQ(op("trylock"), 2);
  {
    auto [ctx, cancel] = WithTimeout(ctx_, 100 * kMillisecond);
    EXPECT_FALSE(b.locks->Lock(ctx, "vs", "repo", 2).has_value());
  }
  EXPECT_EQ(Acquired(*b.locks, "contended"), 1);
  EXPECT_EQ(Acquired(*b.locks, "new_acquisition"), 0);
  EXPECT_FALSE(again.Renew(ctx_));
  EXPECT_EQ(op("renew"), 1);
  EXPECT_FALSE(held.Unlock());
  EXPECT_EQ(op("unlock"), 1);
  EXPECT_EQ(Metric(*a.locks, kHeld, vs), 0);
  EXPECT_EQ(Metric(*a.locks, kHoldDuration, vs), 1);

  // A statement that cannot run: "error", no registration left.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto failed = a.locks->Lock(cancelled, "vs", "repo", 3);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with("acquire repo reference write lock: vs|repo, "))
      << failed.error().Message();
  EXPECT_EQ(Acquired(*a.locks, "error"), 1);
  EXPECT_EQ(a.locks->Dispatcher().Registered(), 0u);
  RepoLock last = MustLock(a, "repo", 3);
  Error renew = last.Renew(cancelled);
  ASSERT_TRUE(renew);
  EXPECT_TRUE(renew.Message().starts_with("renew repo reference write lock (executing query): vs|repo, "))
      << renew.Message();

  // A release the database refuses changes no metric; the clean-up logs.
  ASSERT_TRUE(a.db->ExecContext(ctx_, "DROP TABLE repository_reference_write_locks").has_value());
  Error unlock = last.Unlock();
  ASSERT_TRUE(unlock);
  EXPECT_TRUE(unlock.Message().starts_with("release repo reference write lock: vs|repo, ")) << unlock.Message();
  EXPECT_EQ(Metric(*a.locks, kHeld, vs), 1);
  EXPECT_EQ(Metric(*a.locks, kHoldDuration, vs), 1);
  EXPECT_FALSE(a.logs->WaitFor("cleanup expired lock").empty());

  std::vector<std::string> names;
  for (const auto& mf : a.locks->Collect()) names.push_back(mf.name);
  EXPECT_EQ(names, (std::vector<std::string>{kAcquired, kHeld, kHoldDuration, kOperation, kReconnects}));
}

}  // namespace
}  // namespace ostrel::kestrane::datastore
