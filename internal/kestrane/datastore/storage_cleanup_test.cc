// The cleaner's bookkeeping on a real database, with several pools standing
// for routers that share it, some of them in other time zones.
#include "internal/kestrane/datastore/storage_cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/kestranetest/kestranetest.h"

namespace ostrel::kestrane::datastore {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class StorageCleanupTest : public ::testing::Test {
 protected:
  StorageCleanupTest() : db_(database_.Open()), cleanup_(db_) {}
  ~StorageCleanupTest() override { db_->Close(); }

  // A pool whose sessions run in the time zone tz, as a router on a machine
  // (or with a server default) in that zone.
  std::shared_ptr<wxsql::DB> OpenIn(const std::string& tz) {
    return wxsql::DB::Open(wxsql::LibpqConnString(wxsql::DSN(database_.Config(), false)) + " options='-c TimeZone=" +
                           tz + "'");
  }

  void Exec(const std::string& query) {
    auto res = db_->ExecContext(ctx_, query);
    ASSERT_TRUE(res.has_value()) << query << ": " << res.error().Message();
  }

  // "<last_run set> <triggered_at set>" of the row.
  std::string State(const std::string& vs, const std::string& storage) {
    std::optional<std::string> last, triggered;
    Error err = db_->QueryRowContext(ctx_,
                                     "SELECT last_run::TEXT, triggered_at::TEXT FROM storage_cleanups "
                                     "WHERE virtual_storage = $1 AND storage = $2",
                                     {vs, storage})
                    .Scan(&last, &triggered);
    if (err) return err.Message();
    return std::string(last ? "ran" : "-") + " " + (triggered ? "leased" : "-");
  }

  // The row's heartbeat in microseconds since the epoch; 0 when none.
  int64_t Triggered(const std::string& vs, const std::string& storage) {
    std::optional<int64_t> us;
    Error err = db_->QueryRowContext(ctx_,
                                     "SELECT (EXTRACT(EPOCH FROM triggered_at) * 1000000)::BIGINT FROM "
                                     "storage_cleanups WHERE virtual_storage = $1 AND storage = $2",
                                     {vs, storage})
                    .Scan(&us);
    EXPECT_FALSE(err) << err.Message();
    return us.value_or(0);
  }

  kestranetest::Database database_;
  std::shared_ptr<wxsql::DB> db_;
  StorageCleanup cleanup_;
  Context ctx_;
};

TEST_F(StorageCleanupTest, PopulateKeepsAnExistingRowAsItWas) {
  ASSERT_FALSE(cleanup_.Populate(ctx_, "vs", "s1"));
  auto lease = cleanup_.AcquireNextStorage(ctx_, kHour, kMinute);
  ASSERT_TRUE(lease) << lease.error().Message();
  ASSERT_FALSE(lease->Release());
  ASSERT_EQ(State("vs", "s1"), "ran -");

  ASSERT_FALSE(cleanup_.Populate(ctx_, "vs", "s1"));
  int64_t rows = 0;
  ASSERT_FALSE(db_->QueryRowContext(ctx_, "SELECT COUNT(*) FROM storage_cleanups").Scan(&rows));
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(State("vs", "s1"), "ran -");

  auto [dead, cancel] = WithCancel(ctx_);
  cancel();
  Error err = cleanup_.Populate(dead, "vs", "s2");
  EXPECT_THAT(err.Message(), ::testing::StartsWith("exec: ")) << err.Message();
}

// Three routers race for two storages that never ran: each storage goes to
// one of them, the third gets none; the leases are held until released.
TEST_F(StorageCleanupTest, RacingRoutersLeaseDifferentStorages) {
  ASSERT_FALSE(cleanup_.Populate(ctx_, "vs", "s2"));
  ASSERT_FALSE(cleanup_.Populate(ctx_, "vs", "s1"));
  for (int round = 0; round < 5; ++round) {
    Exec("UPDATE storage_cleanups SET last_run = NULL, triggered_at = NULL");
    std::vector<std::shared_ptr<wxsql::DB>> pools = {database_.Open(), database_.Open(), database_.Open()};
    std::vector<StorageLease> leases(pools.size());
    std::barrier start(static_cast<ptrdiff_t>(pools.size()));
    {
      std::vector<std::jthread> routers;
      for (size_t i = 0; i < pools.size(); ++i) {
        routers.emplace_back([&, i] {
          StorageCleanup cleanup(pools[i]);
          start.arrive_and_wait();
          auto lease = cleanup.AcquireNextStorage(ctx_, kHour, kMinute);
          ASSERT_TRUE(lease) << lease.error().Message();
          leases[i] = std::move(*lease);
        });
      }
    }
    std::vector<std::string> got;
    for (const StorageLease& l : leases) got.push_back(l.Path ? l.Path->Storage : "none");
    EXPECT_THAT(got, UnorderedElementsAre("s1", "s2", "none")) << "round " << round;
    EXPECT_EQ(State("vs", "s1"), "- leased");
    // Nobody else gets one while they are held.
    auto late = cleanup_.AcquireNextStorage(ctx_, kHour, kMinute);
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->Path);
    for (StorageLease& l : leases) EXPECT_FALSE(l.Release());
    EXPECT_EQ(State("vs", "s1"), "ran -");
    EXPECT_EQ(State("vs", "s2"), "ran -");
    for (auto& p : pools) p->Close();
  }
}

TEST_F(StorageCleanupTest, LeasesTheOldestDueStorage) {
  // s1 never ran, s2 and s3 ran 3 and 2 hours ago, s4 just now.
  for (const char* s : {"s4", "s3", "s2", "s1"}) ASSERT_FALSE(cleanup_.Populate(ctx_, "vs", s));
  Exec(R"(
UPDATE storage_cleanups SET last_run = NOW() AT TIME ZONE 'UTC' - CASE storage
  WHEN 's2' THEN INTERVAL '3 HOURS' WHEN 's3' THEN INTERVAL '2 HOURS' ELSE INTERVAL '0' END
WHERE storage <> 's1')");

  std::vector<std::string> order;
  std::vector<StorageLease> held;
  for (int i = 0; i < 4; ++i) {
    auto lease = cleanup_.AcquireNextStorage(ctx_, kHour, kMinute);
    ASSERT_TRUE(lease) << lease.error().Message();
    order.push_back(lease->Path ? lease->Path->Storage : "none");
    held.push_back(std::move(*lease));
  }
  // s4 ran less than the inactive interval ago: not due although free.
  EXPECT_EQ(order, (std::vector<std::string>{"s1", "s2", "s3", "none"}));
  // With nothing due, releasing does nothing.
  EXPECT_FALSE(held.back().Release());
  held.pop_back();
  for (StorageLease& l : held) EXPECT_FALSE(l.Release());

  // A lease whose holder is gone (its heartbeat 2 minutes old) is free again
  // when its last run is old enough.
  Exec("UPDATE storage_cleanups SET last_run = NULL, "
       "triggered_at = NOW() AT TIME ZONE 'UTC' - INTERVAL '2 MINUTES' WHERE storage = 's4'");
  auto lease = cleanup_.AcquireNextStorage(ctx_, kHour, kMinute);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(lease->Path);
  EXPECT_EQ(*lease->Path, (ClusterPath{"vs", "s4"}));
  EXPECT_FALSE(lease->Release());
}

// The heartbeat keeps a lease past the interval after which an unrefreshed
// one lapses, and ends before the release records the run.
TEST_F(StorageCleanupTest, HeartbeatHoldsTheLease) {
  ASSERT_FALSE(cleanup_.Populate(ctx_, "vs", "s1"));
  auto lease = cleanup_.AcquireNextStorage(ctx_, 0 * kSecond, kSecond);
  ASSERT_TRUE(lease && lease->Path);
  const int64_t first = Triggered("vs", "s1");

  // Heartbeats every 900 ms until the lease is older than a liveness
  // interval of 5 seconds: its last heartbeat is still younger than that.
  int64_t last = first;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (last - first <= 5'000'000 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the database, not synchronising
    last = Triggered("vs", "s1");
  }
  ASSERT_GT(last - first, 5'000'000);
  StorageCleanup other(database_.Open());
  auto stolen = other.AcquireNextStorage(ctx_, 0 * kSecond, 5 * kSecond);
  ASSERT_TRUE(stolen);
  EXPECT_FALSE(stolen->Path);

  ASSERT_FALSE(lease->Release());
  EXPECT_EQ(State("vs", "s1"), "ran -");
  auto next = other.AcquireNextStorage(ctx_, 0 * kSecond, 5 * kSecond);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->Path);
  EXPECT_FALSE(next->Release());
}

// The release's final write runs under the lease's context.
TEST_F(StorageCleanupTest, ReleaseAfterTheContextEndedFails) {
  ASSERT_FALSE(cleanup_.Populate(ctx_, "vs", "s1"));
  auto [ctx, cancel] = WithCancel(ctx_);
  auto lease = cleanup_.AcquireNextStorage(ctx, kHour, kMinute);
  ASSERT_TRUE(lease && lease->Path);
  cancel();
  Error err = lease->Release();
  EXPECT_THAT(err.Message(), ::testing::StartsWith("update storage_cleanups: ")) << err.Message();
  EXPECT_EQ(State("vs", "s1"), "- leased");

  // A lease dropped without release stops its heartbeat on the way.
  auto dropped = cleanup_.AcquireNextStorage(ctx_, kHour, 0 * kSecond);
  ASSERT_TRUE(dropped && dropped->Path);
  *dropped = StorageLease{};
}

// Routers whose sessions run in different time zones agree on every lease
// and every last run: times are written and compared in UTC.
TEST_F(StorageCleanupTest, SessionTimeZonesAgree) {
  const std::vector<std::string> zones = {"UTC", "Asia/Tokyo", "America/Los_Angeles"};
  for (const std::string& writer : zones) {
    for (const std::string& reader : zones) {
      SCOPED_TRACE(writer + " then " + reader);
      Exec("DELETE FROM storage_cleanups");
      ASSERT_FALSE(cleanup_.Populate(ctx_, "vs", "ran"));
      ASSERT_FALSE(cleanup_.Populate(ctx_, "vs", "held"));
      auto writerDB = OpenIn(writer);
      auto readerDB = OpenIn(reader);
      StorageCleanup w(writerDB), r(readerDB);

      // The writer walks "held" (still leased) and has walked "ran".
      Exec("UPDATE storage_cleanups SET last_run = '2000-01-01' WHERE storage = 'held'");
      auto ran = w.AcquireNextStorage(ctx_, kHour, kHour);
      ASSERT_TRUE(ran && ran->Path);
      ASSERT_EQ(ran->Path->Storage, "ran");
      ASSERT_FALSE(ran->Release());
      auto held = w.AcquireNextStorage(ctx_, kHour, kHour);
      ASSERT_TRUE(held && held->Path);
      ASSERT_EQ(held->Path->Storage, "held");

      // The reader sees "held" leased and "ran" run just now.
      auto got = r.AcquireNextStorage(ctx_, kHour, kHour);
      ASSERT_TRUE(got) << got.error().Message();
      if (got->Path) {
        ADD_FAILURE() << "leased " << got->Path->Storage;
        EXPECT_FALSE(got->Release());
      }

      // And both are due for it once they are older than its intervals.
      ASSERT_FALSE(held->Release());
      auto soon = r.AcquireNextStorage(ctx_, 0 * kSecond, kHour);
      ASSERT_TRUE(soon);
      EXPECT_TRUE(soon->Path);
      EXPECT_FALSE(soon->Release());

      // The stored times are the server's current time in UTC.
      bool utc = false;
      ASSERT_FALSE(db_->QueryRowContext(ctx_,
                                        "SELECT bool_and(ABS(EXTRACT(EPOCH FROM (last_run - NOW() AT TIME ZONE "
                                        "'UTC'))) < 600) FROM storage_cleanups")
                       .Scan(&utc));
      EXPECT_TRUE(utc);
      writerDB->Close();
      readerDB->Close();
    }
  }
}

TEST_F(StorageCleanupTest, DoesntExist) {
  PostgresRepositoryStore repositories(db_, {{"vs", {"s1", "s2"}}, {"other", {"s1"}}});
  // b is recorded on s1; c only on s2; d only in another virtual storage.
  ASSERT_FALSE(repositories.CreateRepository(ctx_, 1, "vs", "rel-b", "b", "s1", {}, {}, true, false));
  ASSERT_FALSE(repositories.CreateRepository(ctx_, 2, "vs", "rel-c", "c", "s2", {}, {}, true, false));
  ASSERT_FALSE(repositories.CreateRepository(ctx_, 3, "other", "rel-d", "d", "s1", {}, {}, true, false));

  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "c"}, {"a", "c"}},
      {{"b"}, {}},
      {{"d", "a", "a"}, {"d", "a"}},
      // Paths are values, never pattern or statement text.
      {{"%", "b'; DROP TABLE repositories; --", "x,y", "{z}", "NULL"},
       {"%", "b'; DROP TABLE repositories; --", "x,y", "{z}", "NULL"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    auto got = cleanup_.DoesntExist(ctx_, "vs", "s1", c.paths);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_THAT(*got, ::testing::UnorderedElementsAreArray(c.missing)) << ::testing::PrintToString(c.paths);
  }

  // An empty list asks nothing, so it succeeds even on a dead context.
  auto [dead, cancel] = WithCancel(ctx_);
  cancel();
  auto none = cleanup_.DoesntExist(dead, "vs", "s1", {});
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
  auto failed = cleanup_.DoesntExist(dead, "vs", "s1", {"a"});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("query: "));
}

}  // namespace
}  // namespace ostrel::kestrane::datastore
