// The consistent-storages cache over the real repository store, with a real
// notification listener or the handler driven by hand.
#include "internal/kestrane/datastore/consistent_storages_cache.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/kestrane/datastore/listener.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/testhelper/log.h"

namespace ostrel::kestrane::datastore {
namespace {

// The store's getter, counting its calls; with Hold, the next call waits
// inside (after reading the store) until Release.
class WrappedGetter final : public ConsistentStoragesGetter {
 public:
  explicit WrappedGetter(std::shared_ptr<const ConsistentStoragesGetter> inner) : inner_(std::move(inner)) {}
  Result<ConsistentStorages> GetConsistentStorages(const Context& ctx, const std::string& vs,
                                                   const std::string& path) const override {
    // The store is read before the hold, so a held call carries an answer from before whatever the
    // test does in the meantime.
    auto res = inner_->GetConsistentStorages(ctx, vs, path);
    std::unique_lock lock(mu_);
    ++calls_;
    if (hold_) {
      // Tells WaitHeld that a call has its answer and is parked here. The wait gives up mu_, so
      // Release can take it.
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
      held_ = false;
    }
    return res;
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Hold has to come before the call that is meant to be caught; a call that slipped through
  // earlier would leave this waiting.
  void WaitHeld() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<const ConsistentStoragesGetter> inner_;
  // Mutable, like the counter and held_, because the overridden getter is const.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int calls_ = 0;
  bool hold_ = false;
  mutable bool held_ = false;
};

// Reads one counter out of the collected metrics. A series that was never created reads 0, so
// tests can expect 0 for events that didn't happen.
double Count(const CachingConsistentStoragesGetter& cache, const std::string& type,
             const std::string& virtual_storage = "vs") {
  for (const auto& mf : cache.Collect()) {
    for (const auto& m : mf.metric) {
      bool vs = false, ty = false;
      // Labels may come in any order, so both matches are gathered before deciding.
      for (const auto& l : m.label) {
        vs |= l.name == "virtual_storage" && l.value == virtual_storage;
        ty |= l.name == "type" && l.value == type;
      }
      if (vs && ty) return m.counter.value;
    }
  }
  return 0;
}

// Polls until cond holds; false after a minute.
bool Poll(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The condition is tried before the deadline is looked at, so it is evaluated at least once.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ConsistentStoragesCacheTest : public ::testing::Test {
 protected:
  ConsistentStoragesCacheTest()
      : db_(database_.Open()),
        store_(NewPostgresRepositoryStore(db_, {{"vs", {"s1", "s2"}}})),
        getter_(std::make_shared<WrappedGetter>(store_)),
        logs_(testhelper::LogCapture::New()),
        cache_(logs_->Logger(), getter_, {"vs"}) {
    // Both s1 and s2 hold the repository at creation, so {s1, s2} is the answer until a generation
    // moves.
    EXPECT_FALSE(store_->CreateRepository(ctx_, 1, "vs", "repo", "replica", "s1", {"s2"}, {}, true, true));
  }
  ~ConsistentStoragesCacheTest() override { db_->Close(); }

  std::vector<std::string> Get(const std::string& path = "repo") {
    auto res = cache_.GetConsistentStorages(ctx_, "vs", path);
    EXPECT_TRUE(res.has_value()) << res.error().Message();
    if (!res) return {};
    std::vector<std::string> out = res->Storages.Values();
    // Sorted so that comparisons don't depend on the order in which the set yields its values.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The constructor builds these members in this order and relies on it: the store needs db_, the
  // getter needs the store, and cache_ needs the getter and the logs.
  const Context ctx_ = Context::Background();
  kestranetest::Database database_;
  std::shared_ptr<wxsql::DB> db_;
  std::shared_ptr<PostgresRepositoryStore> store_;
  std::shared_ptr<WrappedGetter> getter_;
  std::shared_ptr<testhelper::LogCapture> logs_;
  CachingConsistentStoragesGetter cache_;
};

TEST_F(ConsistentStoragesCacheTest, RealListenerEnablesCachingAndStoreWritesInvalidate) {
  // Not connected: every call asks the store and counts "miss".
  EXPECT_EQ(Get(), (std::vector<std::string>{"s1", "s2"}));
  // Without a connection nothing is kept, so the second call reaches the store as well: 2 calls, 2
  // misses, no populate.
  EXPECT_EQ(Get(), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(getter_->Calls(), 2);
  EXPECT_EQ(Count(cache_, "miss"), 2);
  EXPECT_EQ(Count(cache_, "populate"), 0);

  auto [ctx, cancel] = WithCancel(Context::Background());
  ResilientListener listener(database_.Config(), helper::NewTimerTicker(5 * kSecond), logs_->Logger(),
                             NewReconnectCounter("test_reconnects_total", "test"));
  // Listen runs on its own thread and drives cache_ while the test reads from it. The thread ends
  // once the context is cancelled.
  std::thread t([&, ctx = ctx] {
    (void)listener.Listen(ctx, cache_, {"storage_repositories_updates", "repositories_updates"});
  });
  // Once connected, the first call populates and the second hits.
  auto populated = [&](double n) {
    // The listener connects at an unknown moment, so Get is repeated until an answer is kept. The
    // counter is cumulative, which is why callers pass the total to reach.
    return Poll([&] {
      Get();
      return Count(cache_, "populate") >= n;
    });
  };
  ASSERT_TRUE(populated(1));
  // The number of misses before the connection is unknown, so the check compares against the count
  // at this point.
  const int calls = getter_->Calls();
  EXPECT_EQ(Get(), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(getter_->Calls(), calls);
  EXPECT_GE(Count(cache_, "hit"), 1);

  // s1 moves ahead: the trigger's notification drops the entry.
  const auto written = std::chrono::steady_clock::now();
  // Raises the generation of s1 with no secondaries listed, which leaves s2 behind and s1 as the
  // one consistent storage.
  ASSERT_FALSE(store_->IncrementGeneration(ctx_, 1, "s1", {}));
  // The notification arrives asynchronously, so the old answer may still be returned for a short
  // while.
  ASSERT_TRUE(Poll([&] { return Get() == std::vector<std::string>{"s1"}; }));
  RecordProperty("invalidated_after_ms",
                 int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - written)
                         .count()));
  EXPECT_GE(Count(cache_, "evict"), 1);

  // A payload that is no JSON, sent by hand, disables caching until the
  // listener connects again.
  ASSERT_TRUE(db_->ExecContext(ctx_, "SELECT pg_notify('repositories_updates', 'not json')").has_value());
  // Notified disables the cache before it logs, so once this message is seen caching is already
  // off and the counts below are stable.
  ASSERT_FALSE(logs_->WaitFor("received payload can't be processed, cache disabled").empty());
  const int before = getter_->Calls();
  Get();
  Get();
  EXPECT_EQ(getter_->Calls(), before + 2);
  const double populates = Count(cache_, "populate");
  // Ends the listener's database session to force a reconnection. The pattern matches sessions
  // whose latest query begins with "listen", which this SELECT doesn't, and the row count checks
  // that exactly one was hit.
  auto killed = db_->ExecContext(ctx_,
                                 "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                 "WHERE datname = current_database() AND query ILIKE 'listen%'");
  ASSERT_TRUE(killed.has_value()) << killed.error().Message();
  ASSERT_EQ(killed->RowsAffected(), 1);
  // The retry ticker is set to 5 seconds, well within the minute Poll allows.
  ASSERT_TRUE(populated(populates + 1));
  const int reconnected = getter_->Calls();
  Get();
  EXPECT_EQ(getter_->Calls(), reconnected);
  // Cancelling has to come first, or join would wait for a listener that keeps running.
  cancel();
  t.join();
}

// Disconnected empties the caches and turns caching off until Connected.
TEST_F(ConsistentStoragesCacheTest, DisconnectedPurgesAndDisables) {
  // The handler is called directly, so the counts are exact: one load and one hit here, two
  // uncached loads after the disconnection, then one load and one hit again. That makes 4 calls, 2
  // populates and 2 hits.
  cache_.Connected();
  Get();
  Get();
  ASSERT_EQ(getter_->Calls(), 1);
  cache_.Disconnected(NewError("gone"));
  EXPECT_EQ(Count(cache_, "evict"), 1);
  Get();
  Get();
  EXPECT_EQ(getter_->Calls(), 3);
  EXPECT_EQ(Count(cache_, "populate"), 1);
  cache_.Connected();
  Get();
  Get();
  EXPECT_EQ(getter_->Calls(), 4);
  EXPECT_EQ(Count(cache_, "populate"), 2);
  EXPECT_EQ(Count(cache_, "hit"), 2);
}

TEST_F(ConsistentStoragesCacheTest, ConcurrentMissesMakeOneQuery) {
  cache_.Connected();
  // Set before the threads start, so that the first load is sure to be caught.
  getter_->Hold();
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> got(10);
  // Each thread writes its own element of a vector that isn't resized, so no lock is needed.
  for (int i = 0; i < 10; ++i) threads.emplace_back([&, i] { got[i] = Get(); });
  getter_->WaitHeld();
  // Other threads may be waiting for the load or may not have started yet. Either way they find
  // the stored answer, so the result is 1 miss and 9 hits whatever the timing.
  getter_->Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(getter_->Calls(), 1);
  for (const auto& g : got) EXPECT_EQ(g, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(Count(cache_, "miss"), 1);
  EXPECT_EQ(Count(cache_, "hit"), 9);
}

// An invalidation that arrives while a load of the path is held: the load's
// answer is returned but not kept.
TEST_F(ConsistentStoragesCacheTest, InvalidationDuringLoadLeavesNoStaleEntry) {
  const std::vector<std::pair<std::string, std::function<void(CachingConsistentStoragesGetter&)>>> cases = {
      {"notification",
       [](auto& c) { c.Notified({"repositories_updates", R"([{"virtual_storage":"vs","relative_paths":["repo"]}])"}); }},
      {"disconnection",
       [](auto& c) {
         // Connecting again sets the flag back to 1 before the load finishes, so just the
         // invalidation count can reveal that the answer is too old.
         c.Disconnected(NewError("gone"));
         c.Connected();
       }},
  };
  for (const auto& [name, invalidate] : cases) {
    SCOPED_TRACE(name);
    // A new cache per case starts its metrics at zero. The getter is shared between cases, so its
    // calls are compared relative to a count taken first.
    CachingConsistentStoragesGetter cache(logs_->Logger(), getter_, {"vs"});
    cache.Connected();
    getter_->Hold();
    std::thread loader([&] { (void)cache.GetConsistentStorages(ctx_, "vs", "repo"); });
    getter_->WaitHeld();
    invalidate(cache);
    getter_->Release();
    loader.join();
    const int before = getter_->Calls();
    ASSERT_TRUE(cache.GetConsistentStorages(ctx_, "vs", "repo").has_value());
    // The second lookup has to reach the store, as the held answer was not kept. The single
    // populate comes from this lookup.
    EXPECT_EQ(getter_->Calls(), before + 1);
    EXPECT_EQ(Count(cache, "populate"), 1);
  }
}

TEST_F(ConsistentStoragesCacheTest, ErrorsAndUnknownVirtualStoragesAreNotCached) {
  cache_.Connected();
  // Two rounds of two lookups give 4 store calls, so neither errors nor the unknown virtual
  // storage were cached. The second "missing" lookup would also hang if a failed load left its
  // in-flight mark behind.
  for (int i = 0; i < 2; ++i) {
    auto missing = cache_.GetConsistentStorages(ctx_, "vs", "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(Is(missing.error(), ErrRepositoryNotFound));
    (void)cache_.GetConsistentStorages(ctx_, "other", "repo");
  }
  EXPECT_EQ(getter_->Calls(), 4);
  EXPECT_EQ(Count(cache_, "miss", "other"), 2);
  EXPECT_EQ(Count(cache_, "populate", "other"), 0);
  // A notification for a virtual storage without a cache is logged with its name and otherwise
  // ignored.
  cache_.Notified({"repositories_updates", R"([{"virtual_storage":"other","relative_paths":["repo"]}])"});
  auto logged = logs_->WithMessage("cache not found");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["virtual_storage"], "other");
  EXPECT_EQ(logged[0]["error"], "virtual storage does not exist");
}

TEST(NotificationPayloadTest, Parse) {
  struct Case {
    std::string payload;
    bool ok;
  };
  // Covers an empty array, which is valid, and a wrong type at each level: text that isn't JSON,
  // an object instead of an array, a numeric name, a numeric path and an entry that isn't an
  // object.
  for (const Case& c : std::vector<Case>{
           {R"([{"virtual_storage":"vs","relative_paths":["a","b"]}])", true},
           {R"([])", true},
           {R"(not json)", false},
           {R"({"virtual_storage":"vs"})", false},
           {R"([{"virtual_storage":1}])", false},
           {R"([{"virtual_storage":"vs","relative_paths":[1]}])", false},
           {R"([1])", false},
       }) {
    EXPECT_EQ(ParseNotificationPayload(c.payload).has_value(), c.ok) << c.payload;
  }
  // The table checks acceptance only; this checks that the name and the order of the paths come
  // through.
  auto entries = ParseNotificationPayload(R"([{"virtual_storage":"vs","relative_paths":["a","b"]}])");
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].VirtualStorage, "vs");
  EXPECT_EQ((*entries)[0].RelativePaths, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace ostrel::kestrane::datastore
