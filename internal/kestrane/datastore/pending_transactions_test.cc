// The pending-transaction store on a real server: the instance name it
// records, which rows an instance may settle, their order and their voters.
#include "internal/kestrane/datastore/pending_transactions.h"

#include <gtest/gtest.h>

#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/kestranetest/kestranetest.h"

namespace ostrel::kestrane::datastore {
namespace {

// Each test runs on a fresh fixture in which repository 1 exists on s1 and s2. Rows are written
// under any instance name through Record and read back through the store under test.
class PendingTransactionStoreTest : public ::testing::Test {
 protected:
  PendingTransactionStoreTest() : db_(database_.Open()), repositories_(db_, {{"vs", {"s1", "s2"}}}) {
    Error err = repositories_.CreateRepository(ctx_, 1, "vs", "a.git", "@cluster/1", "s1", {"s2"}, {}, true, false);
    // EXPECT and not ASSERT, because a fatal assertion returns from the function, which gtest does
    // not allow in a constructor.
    EXPECT_FALSE(err) << err.Message();
  }
  // The destructor body runs before the members are destroyed, so the connection is closed while
  // database_ still exists.
  ~PendingTransactionStoreTest() override { db_->Close(); }

  // ASSERT needs a function that returns void. A failure here ends Exec only; the calling test
  // goes on.
  void Exec(const std::string& query, const wxsql::Args& args = {}) {
    auto res = db_->ExecContext(ctx_, query, args);
    ASSERT_TRUE(res.has_value()) << query << ": " << res.error().Message();
  }

  // A row written by the store of instance name, with the primary's name as
  // the one voter that tells the rows apart.
  int64_t Record(const std::string& name, const std::string& primary) {
    // A separate store for each call lets one test write rows as several instances.
    PostgresPendingTransactionStore store(db_, name);
    // The ID 99 must have no effect: the INSERT names no id column, so the database picks the
    // value that is returned.
    auto id = store.RecordPendingTransaction(ctx_, {.ID = 99,
                                                    .RepositoryID = 1,
                                                    .VirtualStorage = "vs",
                                                    .RelativePath = "a.git",
                                                    .ReplicaPath = "@cluster/1",
                                                    .PrimaryStorage = primary,
                                                    .ExpectedVoters = {primary, "s2"}});
    // The message is evaluated only on failure, so error() is not touched when there is a value.
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  // Reduces the rows to their primaries in the order returned, so one comparison checks both which
  // rows came back and their order.
  std::vector<std::string> Primaries(PendingTransactionStore& store) {
    auto got = store.GetPendingTransactions(ctx_);
    EXPECT_TRUE(got) << got.error().Message();
    std::vector<std::string> out;
    for (const PendingTransaction& pt : got.value_or(std::vector<PendingTransaction>{})) {
      out.push_back(pt.PrimaryStorage);
    }
    return out;
  }

  // Members are initialised in this order and destroyed in reverse: database_ must exist before
  // db_ opens it, and db_ before repositories_ uses it.
  kestranetest::Database database_;
  std::shared_ptr<wxsql::DB> db_;
  PostgresRepositoryStore repositories_;
  const Context ctx_ = Context::Background();
};

TEST_F(PendingTransactionStoreTest, RecordsGetAndDelete) {
  PostgresPendingTransactionStore store(db_, "host:2305");
  const int64_t first = Record("host:2305", "first");
  const int64_t second = Record("host:2305", "second");
  EXPECT_GT(second, first);

  // PendingTransaction has no field for the instance name, so the column is read directly.
  std::optional<std::string> name;
  ASSERT_FALSE(
      db_->QueryRowContext(ctx_, "SELECT kestrane_name FROM pending_transactions WHERE id = $1", {first}).Scan(&name));
  EXPECT_EQ(name, "host:2305");

  // The first row is the newer one now; NULL voters are left out.
  Exec(
      "UPDATE pending_transactions SET created_at = NOW() + INTERVAL '1 second', "
      "expected_voters = '{first,NULL,s2}' WHERE id = $1",
      {first});
  auto got = store.GetPendingTransactions(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  const PendingTransaction want_first{.ID = first,
                                      .RepositoryID = 1,
                                      .VirtualStorage = "vs",
                                      .RelativePath = "a.git",
                                      .ReplicaPath = "@cluster/1",
                                      .PrimaryStorage = "first",
                                      .ExpectedVoters = {"first", "s2"}};
  ASSERT_EQ(got->size(), 2u);
  // Creation time comes before ID in the sort: first has the smaller ID but the later time, so it
  // is listed last.
  EXPECT_EQ((*got)[0].ID, second);
  EXPECT_EQ((*got)[1], want_first);

  ASSERT_FALSE(store.DeletePendingTransaction(ctx_, first));
  EXPECT_FALSE(store.DeletePendingTransaction(ctx_, first));  // nothing to delete
  EXPECT_EQ(Primaries(store), std::vector<std::string>{"second"});

  // A cancelled context must give an error; an empty list would look like nothing to settle.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(store.GetPendingTransactions(cancelled).has_value());
}

// An instance settles its own rows, rows without a name and the rows of
// instances that have stopped checking their nodes; never a running one's.
TEST_F(PendingTransactionStoreTest, RowsAnInstanceMaySettle) {
  // One recent row is enough to count as running: live has checks 5 minutes and 10 seconds old.
  // For dead, 61 seconds is just past the limit and a NULL time never compares as recent.
  Exec(
      "INSERT INTO node_status (kestrane_name, shard_name, node_name, last_contact_attempt_at) VALUES "
      "('live', 'vs', 's1', NOW() - INTERVAL '5 minutes'), ('live', 'vs', 's2', NOW() - INTERVAL '10 seconds'), "
      "('dead', 'vs', 's1', NOW() - INTERVAL '61 seconds'), ('dead', 'vs', 's2', NULL), "
      "('me', 'vs', 's1', NOW())");
  Record("me", "own");
  Record("", "unnamed");
  Record("live", "of-live");
  Record("dead", "of-dead");
  Record("never-checked", "of-never-checked");
  // Starts with a value, so that nullopt below proves Scan read a NULL.
  std::optional<std::string> name = "x";
  ASSERT_FALSE(db_->QueryRowContext(ctx_,
                                    "SELECT kestrane_name FROM pending_transactions WHERE primary_storage = "
                                    "'unnamed'")
                   .Scan(&name));
  EXPECT_EQ(name, std::nullopt);

  PostgresPendingTransactionStore me(db_, "me");
  // The row of live is held back by its check 10 seconds ago. An instance with no node_status rows
  // at all, never-checked, counts as stopped.
  EXPECT_EQ(Primaries(me), (std::vector<std::string>{"own", "unnamed", "of-dead", "of-never-checked"}));
  PostgresPendingTransactionStore live(db_, "live");
  // The row named own is missing here because me has just recorded a check.
  EXPECT_EQ(Primaries(live), (std::vector<std::string>{"unnamed", "of-live", "of-dead", "of-never-checked"}));

  // Once the live instance stops checking, its rows are anyone's.
  Exec("UPDATE node_status SET last_contact_attempt_at = NOW() - INTERVAL '2 minutes' WHERE kestrane_name = 'live'");
  // The row of-live returns to its place by creation order, not to the end.
  EXPECT_EQ(Primaries(me), (std::vector<std::string>{"own", "unnamed", "of-live", "of-dead", "of-never-checked"}));
}

}  // namespace
}  // namespace ostrel::kestrane::datastore
