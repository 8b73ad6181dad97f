/*
 * Exercises the SQLite pool store through its public interface and, where that does not show what
 * a table holds, through a second connection to the same file. The fixture opens a new database
 * for each test; most tests fill it, read it back and compare whole PoolMetadata values. Error
 * messages are compared literally, so both the store's own prefixes and SQLite's constraint texts
 * are pinned here. The final test hands the store to a state manager and drives it by
 * notifications.
 */
#include "internal/ostrel/storage/relational/relational.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/testhelper/fs.h"

namespace ostrel::relational {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The default offset of 60 minutes makes ordinary test data carry a non-zero offset through the
// database; one test passes -420 to cover a negative one.
sqlite::Time At(int64_t unix_seconds, int offset_minutes = 60) {
  return sqlite::Time{std::chrono::sys_seconds(std::chrono::seconds(unix_seconds)),
                      std::chrono::minutes(offset_minutes)};
}

// Takes the storage before the path, as the store's methods do, while PoolMetadata begins with
// DiskPath; the initialiser below swaps the two.
PoolMetadata Pool(std::string storage, std::string path, std::vector<std::string> members, std::string upstream = "",
                  sqlite::Time updated = At(1700000000)) {
  return PoolMetadata{std::move(path), std::move(storage), std::move(members), std::move(upstream), updated};
}

// What ListPools shows of a pool: no members.
PoolMetadata Listed(PoolMetadata pool) {
  // The pool was passed by value, so the caller's copy keeps its members and can still be compared
  // with what Get returns.
  pool.Members.clear();
  return pool;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  // A failed ASSERT returns only from this helper. When it happens under SetUp, GoogleTest skips
  // the test body, so no test runs with a null store_.
  void Open() {
    auto store = NewSQLitePoolStore(path_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
  }

  // Closes the store and checks the result before opening the file again, so what a test reads
  // afterwards comes from the file and not from the old connection.
  void Reopen() {
    ASSERT_FALSE(store_->Close());
    store_.reset();
    Open();
  }

  // The first column of every row of a query on the file itself.
  std::vector<std::string> Query(std::string_view sql) {
    // This handle is separate from store_, so it sees only what the store has committed.
    auto db = sqlite::DB::Open(path_, "");
    EXPECT_TRUE(db);
    auto conn = (*db)->Acquire(Context());
    auto stmt = (*conn)->Prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().Message();
    // A step that fails ends the loop just as the last row does, so such an error shows up as
    // missing rows in the caller's comparison.
    std::vector<std::string> out;
    while (stmt && stmt->Step().value_or(false)) out.push_back(stmt->Text(0));
    return out;
  }

  void Store(const std::string& storage, std::vector<PoolMetadata> pools) {
    std::map<std::string, PoolMetadata> map;
    // The key is copied from DiskPath before the pool is moved into the value, because a pair
    // builds its first member first. Of two pools with the same path the earlier one is kept.
    for (auto& p : pools) map.emplace(p.DiskPath, std::move(p));
    const Error err = store_->StorePoolData(Context(), storage, map);
    ASSERT_FALSE(err) << err.Message();
  }

  // Gives nullopt both for a pool that is not recorded and for a lookup that failed, but the
  // second case also fails the test.
  std::optional<PoolMetadata> Get(const std::string& storage, const std::string& pool) {
    auto got = store_->GetPoolByDiskPath(Context(), storage, pool);
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(std::nullopt);
  }

  // The order matters: path_ is built from dir_, and store_, declared last, is destroyed before
  // the directory object.
  testhelper::TempDir dir_;
  const std::string path_ = dir_.Join("pools.sqlite");
  std::unique_ptr<SQLitePoolStore> store_;
};

TEST_F(StoreTest, SchemaAndReopen) {
  EXPECT_THAT(Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'schema_migrations'"),
              UnorderedElementsAre("pools", "pool_members", "broken_pools"));
  // The pattern leaves out the indexes SQLite creates by itself for key constraints, whose names
  // start with sqlite_autoindex.
  EXPECT_THAT(Query("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"),
              UnorderedElementsAre("idx_pool_members_pool_disk_path", "idx_pool_members_one_upstream_per_pool",
                                   "idx_broken_pools_storage"));
  EXPECT_THAT(Query("SELECT id FROM schema_migrations ORDER BY id"),
              ElementsAre("20260211151213_initial_schema", "20260415000000_broken_pools"));
  // Write-ahead mode is recorded in the database file itself, so a separate connection reports it
  // too.
  EXPECT_THAT(Query("PRAGMA journal_mode"), ElementsAre("wal"));

  const PoolMetadata pool = Pool("default", "@pools/aa/bb/pool.git", {"a.git", "b.git"}, "a.git");
  Store("default", {pool});
  Reopen();
  // Still two rows: the second open found both migrations recorded and applied neither again.
  EXPECT_THAT(Query("SELECT count(*) FROM schema_migrations"), ElementsAre("2"));
  EXPECT_EQ(Get("default", pool.DiskPath), pool);
  EXPECT_THAT(*store_->ListPools(Context()), ElementsAre(Listed(pool)));
}

TEST_F(StoreTest, OpenFails) {
  // SQLite creates a missing database file but not a missing parent directory.
  EXPECT_THAT(NewSQLitePoolStore(dir_.Join("missing/pools.sqlite")).error().Message(),
              "open sqlite database: unable to open database file");
  // SQLite reads a file only when a statement needs it, so getting this error under the "open
  // sqlite database" prefix shows that opening already touches the content.
  dir_.Write("garbage.sqlite", std::string(8192, 'x'));
  EXPECT_THAT(NewSQLitePoolStore(dir_.Join("garbage.sqlite")).error().Message(),
              ::testing::StartsWith("open sqlite database: file is not a database"));
}

TEST_F(StoreTest, StorePoolDataReplacesOneStorage) {
  Store("a", {Pool("a", "old.git", {"x.git"}, "x.git")});
  Store("b", {Pool("b", "b-pool.git", {"y.git"})});
  // The same relative paths on another storage are other pools and members.
  Store("b", {Pool("b", "b-pool.git", {"y.git"}), Pool("b", "p1.git", {"m1.git"})});

  // Shares p1.git and m1.git with storage b, and has its upstream second in the list, so the
  // upstream cannot simply be the first member.
  const PoolMetadata p1 = Pool("a", "p1.git", {"m1.git", "m2.git"}, "m2.git", At(1700000100, -420));
  const PoolMetadata p2 = Pool("a", "p2.git", {"m3.git"}, "not-a-member.git");
  Store("a", {p1, p2});

  EXPECT_EQ(Get("a", "old.git"), std::nullopt);
  EXPECT_EQ(Get("a", "p1.git"), p1);
  // An upstream that is not among the members is not recorded.
  EXPECT_EQ(Get("a", "p2.git")->Upstream, "");
  EXPECT_EQ(Get("b", "p1.git"), Pool("b", "p1.git", {"m1.git"}));
  EXPECT_EQ(*store_->GetPoolForMember(Context(), "a", "m1.git"), "p1.git");
  EXPECT_EQ(*store_->GetPoolForMember(Context(), "a", "x.git"), "");
  // Two pools in a (p1.git, p2.git) and two in b (b-pool.git, p1.git).
  EXPECT_EQ(store_->ListPools(Context())->size(), 4);

  // A member in two pools of one storage fails the whole replacement.
  std::map<std::string, PoolMetadata> twice = {{"q1.git", Pool("a", "q1.git", {"dup.git"})},
                                               {"q2.git", Pool("a", "q2.git", {"dup.git"})}};
  // The map yields q1.git before q2.git, so dup.git goes in for q1.git and the insert for q2.git
  // collides, which is why the message names q2.git.
  const Error err = store_->StorePoolData(Context(), "a", twice);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "insert member dup.git for pool q2.git: UNIQUE constraint failed: "
            "pool_members.storage, pool_members.member_disk_path");
  // The rollback brings back the replaced pools and also drops q1.git, whose member had been
  // inserted before the failure.
  EXPECT_EQ(Get("a", "p1.git"), p1);
  EXPECT_EQ(Get("a", "q1.git"), std::nullopt);

  // An empty map clears the storage.
  Store("a", {});
  EXPECT_EQ(Get("a", "p1.git"), std::nullopt);
  EXPECT_EQ(store_->ListPools(Context())->size(), 2);
}

TEST_F(StoreTest, SingleOperations) {
  const Context ctx;
  ASSERT_FALSE(store_->CreatePool(ctx, "s", "p.git", "up.git", At(1700000000)));
  EXPECT_EQ(store_->CreatePool(ctx, "s", "p.git", "", At(1700000000)).Message(), "pool \"p.git\" already exists");
  ASSERT_FALSE(store_->CreatePool(ctx, "other", "p.git", "", At(1700000000)));

  // An upstream that is already a member elsewhere creates nothing.
  EXPECT_EQ(store_->CreatePool(ctx, "s", "q.git", "up.git", At(1700000000)).Message(),
            "add upstream member: UNIQUE constraint failed: pool_members.storage, pool_members.member_disk_path");
  // The pool and its upstream member share a transaction, so the failed member insert leaves no
  // pool row; creating q.git again below therefore succeeds.
  EXPECT_EQ(Get("s", "q.git"), std::nullopt);
  ASSERT_FALSE(store_->CreatePool(ctx, "s", "q.git", "q-up.git", At(1700000000)));

  ASSERT_FALSE(store_->AddMember(ctx, "s", "p.git", "m.git"));
  EXPECT_EQ(store_->AddMember(ctx, "s", "missing.git", "n.git").Message(), "add member: FOREIGN KEY constraint failed");
  // A member moves; an upstream cannot move into a pool that has one.
  ASSERT_FALSE(store_->AddMember(ctx, "s", "q.git", "m.git"));
  EXPECT_THAT(*store_->ListPoolMembers(ctx, "s", "q.git"), UnorderedElementsAre("m.git", "q-up.git"));
  // The move keeps the upstream mark, so q.git would hold both q-up.git and up.git as upstreams,
  // which the one-upstream-per-pool index refuses. The failed move leaves up.git in p.git.
  EXPECT_EQ(store_->AddMember(ctx, "s", "q.git", "up.git").Message(),
            "add member: UNIQUE constraint failed: pool_members.storage, pool_members.pool_disk_path");
  EXPECT_EQ(Get("s", "p.git")->Upstream, "up.git");

  ASSERT_FALSE(store_->RemoveMember(ctx, "s", "p.git", "m.git"));  // not in p.git: nothing happens
  ASSERT_FALSE(store_->RemoveMember(ctx, "s", "q.git", "m.git"));
  EXPECT_EQ(*store_->GetPoolForMember(ctx, "s", "m.git"), "");

  // up.git is still a member of p.git, so members have to go before the pool. The second
  // DeletePool below then meets a pool that is already gone.
  EXPECT_EQ(store_->DeletePool(ctx, "s", "p.git").Message(), "delete pool: FOREIGN KEY constraint failed");
  ASSERT_FALSE(store_->DeletePoolMembers(ctx, "s", "p.git"));
  ASSERT_FALSE(store_->DeletePool(ctx, "s", "p.git"));
  ASSERT_FALSE(store_->DeletePool(ctx, "s", "p.git"));
  EXPECT_EQ(Get("s", "p.git"), std::nullopt);
  EXPECT_NE(Get("other", "p.git"), std::nullopt);
  EXPECT_THAT(*store_->ListPoolMembers(ctx, "s", "p.git"), IsEmpty());
}

TEST_F(StoreTest, ForEachPoolByStorage) {
  Store("a", {Pool("a", "1.git", {"u.git"}, "u.git"), Pool("a", "2.git", {}), Pool("a", "3.git", {})});
  Store("b", {Pool("b", "4.git", {})});

  std::vector<PoolMetadata> seen;
  ASSERT_FALSE(store_->ForEachPoolByStorage(Context(), "a", [&](const PoolMetadata& p) {
    seen.push_back(p);
    return Error();
  }));
  EXPECT_THAT(seen, UnorderedElementsAre(Listed(Pool("a", "1.git", {}, "u.git")), Listed(Pool("a", "2.git", {})),
                                         Listed(Pool("a", "3.git", {}))));

  // Storage a holds three pools, so a count of one call proves that the error stopped the
  // iteration.
  const Error stop = NewError("send: broken pipe");
  int calls = 0;
  EXPECT_EQ(store_->ForEachPoolByStorage(Context(), "a",
                                         [&](const PoolMetadata&) {
                                           ++calls;
                                           return stop;
                                         }),
            stop);
  EXPECT_EQ(calls, 1);
}

TEST_F(StoreTest, RecordBrokenPool) {
  // Three calls leave two rows: the second replaces the first for the same storage and member,
  // while the same member path on t is another key.
  ASSERT_FALSE(store_->RecordBrokenPool(Context(), "s", "m.git", "old-pool.git"));
  ASSERT_FALSE(store_->RecordBrokenPool(Context(), "s", "m.git", "new-pool.git"));
  ASSERT_FALSE(store_->RecordBrokenPool(Context(), "t", "m.git", "pool.git"));
  EXPECT_THAT(Query("SELECT storage || ' ' || pool_member || ' ' || pool FROM broken_pools ORDER BY storage"),
              ElementsAre("s m.git new-pool.git", "t m.git pool.git"));
  // Replacing a storage's pools leaves its broken pools alone.
  Store("s", {});
  EXPECT_EQ(Query("SELECT count(*) FROM broken_pools"), std::vector<std::string>{"2"});
}

TEST_F(StoreTest, ConcurrentWriters) {
  // Eight threads share one store, each replacing the pools of its own storage ten times. They
  // compete for SQLite's write lock but never for the same rows.
  std::vector<std::jthread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([this, i] {
      const std::string storage = "s" + std::to_string(i);
      for (int round = 0; round < 10; ++round) {
        std::map<std::string, PoolMetadata> pools = {{"p.git", Pool(storage, "p.git", {"m.git"}, "m.git")}};
        const Error err = store_->StorePoolData(Context(), storage, pools);
        EXPECT_FALSE(err) << err.Message();
      }
    });
  }
  // Destroying a jthread joins it, so the count below is read after the last writer has finished.
  writers.clear();
  EXPECT_EQ(store_->ListPools(Context())->size(), 8);
}

TEST_F(StoreTest, CancelledContext) {
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the first call, so the write fails on beginning its transaction and the read
  // on its query.
  cancel();
  EXPECT_EQ(store_->StorePoolData(ctx, "s", {}).Message(), "begin transaction: context canceled");
  EXPECT_EQ(store_->ListPools(ctx).error().Message(), "query pools: context canceled");
}

TEST_F(StoreTest, StateManager) {
  const Context ctx;
  auto none = NewObjectPoolStateManager(nullptr);
  EXPECT_FALSE(none->NotifyCreatePool(ctx, "s", "p.git", "up.git"));
  EXPECT_FALSE(none->NotifyLinkRepository(ctx, "s", "p.git", "m.git"));
  EXPECT_FALSE(none->NotifyUnlinkRepository(ctx, "s", "p.git", "m.git"));
  EXPECT_FALSE(none->NotifyDeletePool(ctx, "s", "p.git"));

  // From here store_ is null, so the fixture's helpers that use it, such as Get, cannot be called;
  // the test goes through the shared pointer.
  std::shared_ptr<PoolStore> store = std::move(store_);
  auto manager = NewObjectPoolStateManager(store);
  const auto before = std::chrono::system_clock::now();
  ASSERT_FALSE(manager->NotifyCreatePool(ctx, "s", "p.git", "up.git"));
  ASSERT_FALSE(manager->NotifyLinkRepository(ctx, "s", "p.git", "m.git"));
  auto pool = store->GetPoolByDiskPath(ctx, "s", "p.git");
  ASSERT_TRUE(pool && *pool);
  EXPECT_THAT((*pool)->Members, UnorderedElementsAre("up.git", "m.git"));
  // The second of slack lets the check hold even if the stored time was cut to whole seconds.
  EXPECT_GE((*pool)->UpdatedAt.Instant, before - std::chrono::seconds(1));
  EXPECT_EQ(manager->NotifyCreatePool(ctx, "s", "p.git", "").Message(), "pool \"p.git\" already exists");

  ASSERT_FALSE(manager->NotifyUnlinkRepository(ctx, "s", "p.git", "m.git"));
  // up.git is still a member here, a case in which the store's own DeletePool fails; the manager
  // removes the members first. The doubled prefix in the last message shows the same order.
  ASSERT_FALSE(manager->NotifyDeletePool(ctx, "s", "p.git"));
  EXPECT_EQ(*store->GetPoolByDiskPath(ctx, "s", "p.git"), std::nullopt);
  EXPECT_EQ(*store->GetPoolForMember(ctx, "s", "up.git"), "");

  ASSERT_FALSE(store->Close());
  EXPECT_EQ(manager->NotifyDeletePool(ctx, "s", "p.git").Message(),
            "delete pool members: delete pool members: sql: database is closed");
}

}  // namespace
}  // namespace ostrel::relational
