/*
 * Runs the election against a PostgreSQL database, because the choice of primary is made inside
 * the SQL statement and not in C++. The tests first write node health and one repository with its
 * replicas, then call GetPrimary and compare three things: the answer, the stored primary and the
 * logged change. The first test walks a single caller through a table of cases; the other two use
 * threads to show what happens when callers meet on the same row. The repository ID is fixed at 1,
 * so its tables must be empty before a repository is inserted.
 */
#include "internal/kestrane/nodes/per_repository_elector.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/testhelper/log.h"

namespace ostrel::kestrane::nodes {
namespace {

class PerRepositoryElectorTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = database_.Open(); }
  void TearDown() override { db_->Close(); }

  void Exec(const std::string& query, const wxsql::Args& args = {}) {
    auto res = db_->ExecContext(Context(), query, args);
    ASSERT_TRUE(res.has_value()) << query << ": " << res.error().Message();
  }
  // The storages a router saw serving just now; the others it tried.
  void Health(const std::set<std::string>& healthy) {
    // A row is written for all three storages, even those without a replica. An unhealthy storage
    // gets a contact attempt but a null last_seen_active_at, because the CASE has no ELSE.
    for (const char* storage : {"s1", "s2", "s3"}) {
      Exec("INSERT INTO node_status (kestrane_name, shard_name, node_name, last_contact_attempt_at, "
           "last_seen_active_at) VALUES ('router', 'vs', $1, NOW(), CASE WHEN $2::boolean THEN NOW() END)",
           {storage, healthy.contains(storage)});
    }
  }
  // Repository 1 at generation 1 with a replica per storage at its
  // generation.
  void Repository(const std::optional<std::string>& primary, const std::map<std::string, int64_t>& replicas) {
    // A primary of nullopt is stored as null. The generation here is the yardstick for the
    // replicas: one inserted with 1 is up to date, one with 0 is outdated.
    Exec("INSERT INTO repositories (repository_id, virtual_storage, relative_path, replica_path, generation, "
         "\"primary\") VALUES (1, 'vs', 'r.git', '@r.git', 1, $1)",
         {primary});
    for (const auto& [storage, generation] : replicas) {
      Exec("INSERT INTO storage_repositories (repository_id, virtual_storage, relative_path, storage, generation) "
           "VALUES (1, 'vs', 'r.git', $1, $2)",
           {storage, generation});
    }
  }
  std::optional<std::string> Stored() {
    std::optional<std::string> primary;
    // EXPECT and not ASSERT, since gtest's fatal assertions return without a value and so need a
    // void function.
    EXPECT_FALSE(db_->QueryRowContext(Context(), "SELECT \"primary\" FROM repositories WHERE repository_id = 1")
                     .Scan(&primary));
    return primary;
  }

  // Declared before db_, so it is destroyed after the handle opened from it.
  kestranetest::Database database_;
  std::shared_ptr<wxsql::DB> db_;
};

TEST_F(PerRepositoryElectorTest, GetPrimary) {
  struct Case {
    std::string name;
    std::optional<std::string> primary;
    std::map<std::string, int64_t> replicas;
    std::set<std::string> healthy;
    std::string want;  // empty: wantErr
    Error wantErr;
    // Whether exactly one "primary node changed" entry is expected. With no valid replica the
    // statement returns the old primary in both columns, so nothing is logged; in the ErrNoPrimary
    // case both are null, which also compares equal.
    bool changed;
  };
  const Case cases[] = {
      {"valid primary kept", "s1", {{"s1", 1}, {"s2", 1}}, {"s1", "s2"}, "s1", nullptr, false},
      // s3 is healthy but outdated, so s2 is the only candidate.
      {"unhealthy primary replaced", "s1", {{"s1", 1}, {"s2", 1}, {"s3", 0}}, {"s2", "s3"}, "s2", nullptr, true},
      {"outdated primary replaced", "s1", {{"s1", 0}, {"s2", 1}}, {"s1", "s2"}, "s2", nullptr, true},
      {"no valid replica keeps the old primary", "s1", {{"s1", 1}, {"s2", 1}}, {}, "s1", nullptr, false},
      {"null primary gets one", std::nullopt, {{"s1", 0}, {"s2", 1}}, {"s1", "s2"}, "s2", nullptr, true},
      {"null primary without a valid replica", std::nullopt, {{"s1", 1}}, {"s2"}, "", ErrNoPrimary, false},
      {"repository not found", std::nullopt, {}, {}, "", datastore::ErrRepositoryNotFound, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and the same repository ID, so leftovers of the previous case
    // would collide with the next insert.
    Exec("TRUNCATE repositories, storage_repositories, node_status CASCADE");
    Health(c.healthy);
    // The not-found case leaves the table empty: the statement then yields no row, which
    // GetPrimary turns into ErrRepositoryNotFound.
    if (c.wantErr != datastore::ErrRepositoryNotFound) Repository(c.primary, c.replicas);
    auto logs = testhelper::LogCapture::New();
    PerRepositoryElector elector(logs->Logger(), db_);

    auto got = elector.GetPrimary(Context(), "vs", 1);
    if (c.wantErr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), c.wantErr)) << got.error().Message();
      // Comparing the text as well as the identity shows that the error comes back without a
      // wrapping prefix.
      EXPECT_EQ(got.error().Message(), c.wantErr.Message());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      // The answer must also be in the table: an election that only returned its choice would let
      // the next caller choose again.
      EXPECT_EQ(Stored(), c.want);
    }
    auto changed = logs->WithMessage("primary node changed");
    // Fatal on a mismatch, because changed[0] is read below.
    ASSERT_EQ(changed.size(), c.changed ? 1u : 0u);
    if (c.changed) {
      EXPECT_EQ(changed[0]["repository_id"], 1);
      EXPECT_EQ(changed[0]["current_primary"], c.want);
      if (c.primary) {
        EXPECT_EQ(changed[0]["previous_primary"], *c.primary);
      } else {
        EXPECT_TRUE(changed[0]["previous_primary"].is_null()) << changed[0];
      }
    }
    // A second call finds the primary valid and changes nothing.
    if (c.changed) {
      EXPECT_EQ(elector.GetPrimary(Context(), "vs", 1).value_or(""), c.want);
      EXPECT_EQ(logs->WithMessage("primary node changed").size(), 1u);
    }
  }
}

// Both s2 and s3 are valid and the choice is random, so repeated elections could give callers
// different answers. Agreement of all 20, together with a single log entry, shows that one
// election served them.
TEST_F(PerRepositoryElectorTest, ConcurrentCallersElectOnce) {
  Health({"s2", "s3"});
  Repository("s1", {{"s1", 1}, {"s2", 1}, {"s3", 1}});
  auto logs = testhelper::LogCapture::New();
  PerRepositoryElector elector(logs->Logger(), db_);

  // Sized up front so that each thread writes its own element and the vector never reallocates
  // under them.
  std::vector<Result<std::string>> got(20, std::string());
  {
    // The inner scope joins the threads when it ends; only then may got and the stored primary be
    // read.
    std::vector<std::jthread> callers;
    for (auto& g : got) callers.emplace_back([&] { g = elector.GetPrimary(Context(), "vs", 1); });
  }
  const std::optional<std::string> elected = Stored();
  ASSERT_TRUE(elected == "s2" || elected == "s3") << elected.value_or("null");
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    EXPECT_EQ(*g, *elected);
  }
  auto changed = logs->WithMessage("primary node changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["previous_primary"], "s1");
}

// A caller that waited for the row lock of another caller's election
// answers with the primary that election left, not with its snapshot's.
TEST_F(PerRepositoryElectorTest, ACallerThatWaitedForTheLockAnswersWithTheElectedPrimary) {
  Health({"s2"});
  Repository("s1", {{"s1", 1}, {"s2", 1}});
  auto logs = testhelper::LogCapture::New();
  PerRepositoryElector elector(logs->Logger(), db_);

  // This transaction plays the part of another caller that is in the middle of its election.
  auto tx = db_->BeginTx(Context());
  ASSERT_TRUE(tx.has_value());
  // The lock has the same strength as the one in GetPrimary's statement, so the two conflict and
  // the caller has to wait, while plain reads go on.
  ASSERT_TRUE((*tx)->ExecContext(Context(), "SELECT FROM repositories WHERE repository_id = 1 FOR NO KEY UPDATE")
                  .has_value());
  Result<std::string> got = std::string();
  std::jthread caller([&] { got = elector.GetPrimary(Context(), "vs", 1); });
  // Polls until a session of this database waits for a lock. Updating earlier could let the caller
  // start after the commit and simply read s2, without ever waiting.
  for (int64_t waiting = 0; waiting == 0;) {
    ASSERT_FALSE(db_->QueryRowContext(Context(),
                                      "SELECT COUNT(*) FROM pg_stat_activity "
                                      "WHERE wait_event_type = 'Lock' AND datname = current_database()")
                     .Scan(&waiting));
  }
  ASSERT_TRUE((*tx)->ExecContext(Context(), "UPDATE repositories SET \"primary\" = 's2' WHERE repository_id = 1")
                  .has_value());
  ASSERT_FALSE((*tx)->Commit());
  caller.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "s2");
  // This call elected nothing, so both result columns hold the same primary and no change is
  // logged, although s1 was stored when the call began.
  EXPECT_TRUE(logs->WithMessage("primary node changed").empty());
}

}  // namespace
}  // namespace ostrel::kestrane::nodes
