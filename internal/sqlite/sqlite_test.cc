/*
 * Checks the stored time text, connections, transactions and migrations, the latter three against
 * real SQLite files. The time tests call the functions directly; the database tests share a
 * fixture that opens a fresh file for each test. Their connections go back to the pool at the end
 * of a scope or expression, and later queries read the outcome through a connection acquired anew.
 * Two tests start a second thread, one to contend for the write lock and one to end a context
 * while a statement runs.
 */
#include "internal/sqlite/sqlite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "internal/sqlite/migrate.h"
#include "internal/sqlite/time.h"
#include "internal/testhelper/fs.h"

namespace ostrel::sqlite {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// The busy time-out and foreign key enforcement are settings of a single connection, so they must
// be run on every new one. The 5000 ms wait is what lets the second writer below wait for the lock
// instead of failing as busy.
constexpr char kSetup[] = "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;";

// The offset changes only the text, not the instant: 14:12:13 after midnight UTC with an offset of
// 60 minutes prints as 15:12:13+01:00.
Time At(std::chrono::sys_days day, nanoseconds since_midnight_utc, minutes offset) {
  return Time{day + since_midnight_utc, offset};
}

TEST(TimeTest, TextRoundTrips) {
  using std::chrono::year;
  const std::chrono::sys_days day = year(2026) / 2 / 11;
  const struct {
    Time time;
    std::string text;
  } cases[] = {
      {At(day, 14h + 12min + 13s, 60min), "2026-02-11 15:12:13+01:00"},
      {At(day, 14h + 12min + 13s + 500ms, 0min), "2026-02-11 14:12:13.5+00:00"},
      {At(day, 14h + 12min + 13s + 123456789ns, 0min), "2026-02-11 14:12:13.123456789+00:00"},
      {At(day, 14h + 12min + 13s + 1000ns, 0min), "2026-02-11 14:12:13.000001+00:00"},
      // The offset moves the local date back across midnight.
      {At(day, 3h, -(7h + 30min)), "2026-02-10 19:30:00-07:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatTime(c.time), c.text);
    auto parsed = ParseTime(c.text);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(*parsed, c.time);
  }
  // Equality covers the instant and the offset, so "Z" must also yield an offset of zero.
  EXPECT_EQ(ParseTime("2026-02-11T14:12:13Z"), ParseTime("2026-02-11 14:12:13+00:00"));

  // One reading serves both sides, as a second call could return a later instant. The round trip
  // is exact because the text keeps all nine fractional digits.
  const Time now = Now();
  EXPECT_EQ(ParseTime(FormatTime(now)), now);
}

TEST(TimeTest, ParseRefuses) {
  for (const char* text : {
           "",
           "2026-02-11",
           "2026-02-11 14:12:13",         // no offset
           "2026-02-30 14:12:13+00:00",   // no such day
           "2026-02-11 24:00:00+00:00",   // no such hour
           "2026-02-11 14:12:13.+00:00",  // bare point
           "2026-02-11 14:12:13.1234567891+00:00",
           "2026-02-11 14:12:13+24:00",
           "2026-02-11 14:12:13+0100",
           "2026-02-11 14:12:13+01:00 ",
           "+026-02-11 14:12:13+01:00",
           "0000-01-01 00:00:00+23:59",         // before the clock's range
           "2262-12-31 00:00:00+00:00",         // after it
       }) {
    SCOPED_TRACE(text);
    auto parsed = ParseTime(text);
    ASSERT_FALSE(parsed);
    // The quoted input and the reason follow this prefix; the reason differs from case to case.
    EXPECT_THAT(parsed.error().Message(), ::testing::StartsWith("parsing time \""));
  }
}

class DBTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running with a null db_.
  void SetUp() override {
    auto db = DB::Open(dir_.Join("test.sqlite"), kSetup);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }

  // The caller owns the connection; destroying the pointer gives it back to the pool.
  std::unique_ptr<Conn> Acquire(const Context& ctx = Context()) {
    auto conn = db_->Acquire(ctx);
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? std::move(*conn) : nullptr;
  }

  // Returns the first column of every row. It reads through a connection of its own, so it sees
  // only what other connections have committed.
  std::vector<std::string> Column(std::string_view sql) {
    auto conn = Acquire();
    auto stmt = conn->Prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().Message();
    std::vector<std::string> out;
    while (stmt && stmt->Step().value_or(false)) out.push_back(stmt->Text(0));
    return out;
  }

  // Declared before db_ so that the directory outlives the database: members are destroyed in
  // reverse order.
  testhelper::TempDir dir_;
  std::unique_ptr<DB> db_;
};

// SQLite creates a missing file but not a missing directory.
TEST_F(DBTest, OpenNeedsTheDirectory) {
  auto db = DB::Open(dir_.Join("missing/test.sqlite"), kSetup);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(), "unable to open database file");
  ASSERT_NE(As<SQLiteError>(db.error()), nullptr);
  EXPECT_EQ(As<SQLiteError>(db.error())->Code(), SQLITE_CANTOPEN);
}

TEST_F(DBTest, StatementsAndErrors) {
  auto conn = Acquire();
  ASSERT_FALSE(conn->ExecScript("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)"));
  // The key holds a quote and a DROP statement to show that a bound value stays data. The SELECT
  // further down reads it back unchanged from a table that still exists.
  ASSERT_FALSE(conn->Exec("INSERT INTO t (k, v) VALUES (?, ?)", "a'; DROP TABLE t; --", int64_t{7}));
  EXPECT_EQ(conn->Changes(), 1);

  const Error dup = conn->Exec("INSERT INTO t (k, v) VALUES (?, ?)", "a'; DROP TABLE t; --", int64_t{8});
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Message(), "UNIQUE constraint failed: t.k");
  // The message speaks of UNIQUE, yet the extended code tells a primary key from other unique
  // constraints.
  EXPECT_EQ(As<SQLiteError>(dup)->ExtendedCode(), SQLITE_CONSTRAINT_PRIMARYKEY);

  auto stmt = conn->Prepare("SELECT k, v, NULL FROM t");
  ASSERT_TRUE(stmt);
  ASSERT_EQ(stmt->Step(), true);
  EXPECT_EQ(stmt->Text(0), "a'; DROP TABLE t; --");
  // Still 7: the refused insert with 8 left the row as it was.
  EXPECT_EQ(stmt->Int(1), 7);
  EXPECT_TRUE(stmt->IsNull(2));
  EXPECT_EQ(stmt->ScanText(2).error().Message(), "converting NULL to string is unsupported");
  EXPECT_EQ(stmt->Step(), false);

  EXPECT_EQ(conn->Prepare("SELEC 1").error().Message(), "near \"SELEC\": syntax error");
}

TEST_F(DBTest, TransactionLeftOpenIsRolledBack) {
  // The temporary connection is given back at the end of this expression, before the next one is
  // acquired.
  ASSERT_FALSE(Acquire()->ExecScript("CREATE TABLE t (k TEXT)"));
  {
    auto conn = Acquire();
    ASSERT_FALSE(conn->Begin());
    ASSERT_FALSE(conn->Exec("INSERT INTO t VALUES ('lost')"));
  }  // given back with the transaction open
  // A transaction that survived the return would show its own uncommitted row if Column were
  // handed the same connection.
  EXPECT_THAT(Column("SELECT k FROM t"), ::testing::IsEmpty());
}

TEST_F(DBTest, WritersFromTwoTasksWaitForEachOther) {
  ASSERT_FALSE(Acquire()->ExecScript("CREATE TABLE t (k TEXT)"));
  auto first = Acquire();
  // The lock is taken before the second thread starts, which fixes who writes first.
  ASSERT_FALSE(first->BeginImmediate());
  ASSERT_FALSE(first->Exec("INSERT INTO t VALUES ('first')"));

  std::jthread second([&] {
    auto conn = Acquire();
    // Waits for the first writer's lock, well within the busy time-out.
    EXPECT_FALSE(conn->BeginImmediate());
    EXPECT_FALSE(conn->Exec("INSERT INTO t VALUES ('second')"));
    EXPECT_FALSE(conn->Commit());
  });
  // Gives the second thread time to reach its BEGIN IMMEDIATE while the lock is held. Should it
  // start later, the test still passes, only without any waiting.
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(first->Commit());
  // Both commits must be finished before the table is read.
  second.join();
  EXPECT_THAT(Column("SELECT k FROM t ORDER BY k"), ::testing::ElementsAre("first", "second"));
}

TEST_F(DBTest, ContextEndsAStatement) {
  auto [ctx, cancel] = WithCancel(Context());
  auto conn = Acquire(ctx);
  // Counting to a billion yields no row until the end, so the cancellation after 50 ms falls
  // inside the first Step.
  auto stmt = conn->Prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000000) SELECT count(*) FROM n");
  ASSERT_TRUE(stmt);
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto row = stmt->Step();
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error(), ErrCanceled);
  // The connection keeps its context, so once that has ended new statements fail too, not just the
  // interrupted one.
  EXPECT_EQ(conn->Prepare("SELECT 1").error(), ErrCanceled);
  EXPECT_EQ(db_->Acquire(ctx).error(), ErrCanceled);
}

TEST_F(DBTest, Closed) {
  ASSERT_FALSE(db_->Close());
  EXPECT_EQ(db_->Acquire(Context()).error().Message(), "sql: database is closed");
}

TEST_F(DBTest, Migrations) {
  const std::vector<Migration> migrations = {
      // Out of order: the runner orders by the number before "_".
      {.Id = "20260415000000_second", .Up = {"CREATE TABLE b (x TEXT)"}},
      {.Id = "20260211151213_first", .Up = {"CREATE TABLE a (x TEXT)", "CREATE INDEX a_x ON a (x)"}},
  };
  auto applied = MigrateUp(Context(), *db_, migrations);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(*applied, 2);
  // Rowids follow the order of insertion, so this shows the order in which the migrations were
  // applied.
  EXPECT_THAT(Column("SELECT id FROM schema_migrations ORDER BY rowid"),
              ::testing::ElementsAre("20260211151213_first", "20260415000000_second"));
  for (const std::string& at : Column("SELECT applied_at FROM schema_migrations")) EXPECT_TRUE(ParseTime(at)) << at;
  // Both are recorded by now, so a second run applies nothing.
  EXPECT_EQ(MigrateUp(Context(), *db_, migrations), 0);

  // A failing migration is rolled back whole, earlier ones stay.
  std::vector<Migration> more = migrations;
  more.push_back({.Id = "20260501000000_third", .Up = {"CREATE TABLE c (x TEXT)"}});
  // The second statement fails because table a exists; table d, created just before it, must
  // vanish with the rollback.
  more.push_back({.Id = "20260601000000_broken", .Up = {"CREATE TABLE d (x TEXT)", "CREATE TABLE a (x TEXT)"}});
  auto failed = MigrateUp(Context(), *db_, more);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "table a already exists handling 20260601000000_broken");
  EXPECT_NE(As<SQLiteError>(failed.error()), nullptr);
  EXPECT_THAT(Column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              ::testing::ElementsAre("a", "b", "c", "schema_migrations"));

  // A database that records a migration this list does not know.
  auto unknown = MigrateUp(Context(), *db_, migrations);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "Unable to create migration plan because of 20260501000000_third: unknown migration in database");
  // With unknown entries ignored, the two listed migrations are found already applied, hence 0.
  EXPECT_EQ(MigrateUp(Context(), *db_, migrations, {.IgnoreUnknown = true}), 0);
}

}  // namespace
}  // namespace ostrel::sqlite
