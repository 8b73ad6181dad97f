// Recovery of pending transactions against three real servers holding real
// repositories, with the router's records in a real database.
#include "internal/kestrane/recovery.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "internal/featureflag/featureflag.h"
#include "internal/kestrane/kestranetest/servers_fixture.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"

namespace ostrel::kestrane {
namespace {

// The part of a queued job that the tests compare. The defaulted equality covers all five fields,
// so one wrong source or repository ID fails the comparison of a whole list.
struct Job {
  std::string change, source, target, relative_path;
  int64_t repository_id = 0;
  bool operator==(const Job&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a Job in a failed
// expectation instead of its raw bytes.
void PrintTo(const Job& j, std::ostream* os) {
  *os << j.change << " " << j.source << "->" << j.target << " " << j.relative_path << " #" << j.repository_id;
}

// Three servers "ostrel-1" to "ostrel-3" behind the virtual storage "vs",
// the router's stores on a fresh database, and the router's connections.
// The parameter is the servers' Git build and the repositories' object
// format.
class RecoveryTest : public ::testing::TestWithParam<std::tuple<std::string, std::string>>,
                     public kestranetest::ServersFixture {
 protected:
  // The servers fixture is a base class and so is built first, which lets the stores take its db_
  // here. The virtual storage "elsewhere" is known to the repository store but has no entry among
  // the connections, which UnreachableNodes relies on. Recovery runs under the name "router-a",
  // the default instance in Record.
  RecoveryTest()
      : ServersFixture(std::get<0>(GetParam()), {.count = 3}),
        repositories_(db_, {{"vs", {"ostrel-1", "ostrel-2", "ostrel-3"}}, {"elsewhere", {"ostrel-1"}}}),
        queue_(db_),
        store_(db_, "router-a") {}

  const std::string& format() const { return std::get<1>(GetParam()); }

  // The same repository on every server, recorded with every replica at
  // generation 0 and ostrel-1 as its primary; its ID.
  int64_t Repository(const std::string& relative_path, const std::string& virtual_storage = "vs") {
    // Every server gets the same main commit, so the checksums agree until ExtraBranch changes one
    // of them. This is done for "elsewhere" too, although its record names no secondaries.
    for (size_t i = 0; i < servers_.size(); ++i) InitRepository(i, relative_path, format(), kestranetest::kMainCommit);
    const int64_t id = ++last_id_;
    const std::vector<std::string> secondaries =
        virtual_storage == "vs" ? std::vector<std::string>{"ostrel-2", "ostrel-3"} : std::vector<std::string>{};
    // The relative path is passed twice because these tests use it as the replica path as well.
    // Record does the same, so the checksum requests find the repositories made above.
    Error err = repositories_.CreateRepository(ctx_, id, virtual_storage, relative_path, relative_path, "ostrel-1",
                                               secondaries, {}, true, false);
    EXPECT_FALSE(err) << err.Message();
    return id;
  }

  // A branch of the server's replica that the others lack.
  void ExtraBranch(size_t server, const std::string& relative_path) {
    // The new branch points at the commit main already has. Only the references differ afterwards,
    // and that is enough to change the checksum. The server index counts from 0, so 2 means
    // ostrel-3.
    auto res = testhelper::Run(
        {git(), "-C", Path(server, relative_path), "update-ref", "refs/heads/extra", "refs/heads/main"});
    EXPECT_TRUE(res) << res.error().Message();
  }

  int64_t Record(int64_t id, const std::string& relative_path, const std::string& primary,
                 const std::vector<std::string>& voters, const std::string& virtual_storage = "vs",
                 const std::string& instance = "router-a") {
    // A store of its own, since the instance name is fixed when a store is built. This is how a
    // row comes to belong to a router other than the one that runs the recovery.
    datastore::PostgresPendingTransactionStore store(db_, instance);
    auto row = store.RecordPendingTransaction(ctx_, {.RepositoryID = id,
                                                     .VirtualStorage = virtual_storage,
                                                     .RelativePath = relative_path,
                                                     .ReplicaPath = relative_path,
                                                     .PrimaryStorage = primary,
                                                     .ExpectedVoters = voters});
    EXPECT_TRUE(row) << row.error().Message();
    return row.value_or(0);
  }

  // The store is the "router-a" one whatever instance a row was recorded under.
  Error Recover() {
    return RecoverPendingTransactions(ctx_, store_, repositories_, queue_, connections_, logs_->Logger());
  }

  // The generations of the replica records by storage.
  std::map<std::string, int64_t> Generations(int64_t id) {
    std::map<std::string, int64_t> out;
    auto rows =
        db_->QueryContext(ctx_, "SELECT storage, generation FROM storage_repositories WHERE repository_id = $1", {id});
    EXPECT_TRUE(rows) << rows.error().Message();
    // The result is tested again in the loop because EXPECT_TRUE does not end the function. After
    // a failed query the map stays empty instead of an error being dereferenced.
    while (rows && rows->Next()) {
      std::string storage;
      int64_t generation = 0;
      EXPECT_FALSE(rows->Scan(&storage, &generation));
      out[storage] = generation;
    }
    return out;
  }

  // The IDs of the rows left.
  std::vector<int64_t> Rows() {
    // Ordering by ID lets a test compare the result with the IDs Record returned, in the order it
    // recorded them.
    std::vector<int64_t> out;
    auto rows = db_->QueryContext(ctx_, "SELECT id FROM pending_transactions ORDER BY id");
    while (rows && rows->Next()) {
      int64_t id = 0;
      EXPECT_FALSE(rows->Scan(&id));
      out.push_back(id);
    }
    return out;
  }

  // The queued jobs in the order they were queued.
  std::vector<Job> Jobs() {
    std::vector<Job> out;
    // Jobs in another state are left out. The operator ->> yields text, so the repository ID is
    // cast back to a number before it is scanned into an int64_t.
    auto rows = db_->QueryContext(ctx_,
                                  "SELECT job->>'change', job->>'source_node_storage', job->>'target_node_storage', "
                                  "job->>'relative_path', (job->>'repository_id')::BIGINT FROM replication_queue "
                                  "WHERE state = 'ready' ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().Message();
    while (rows && rows->Next()) {
      Job j;
      EXPECT_FALSE(rows->Scan(&j.change, &j.source, &j.target, &j.relative_path, &j.repository_id));
      out.push_back(j);
    }
    return out;
  }

  // The values of field in the records with message msg.
  std::vector<std::string> Logged(std::string_view msg, const std::string& field) {
    // Also checks that each matching record is a warning, so a changed level fails the tests that
    // use this helper.
    std::vector<std::string> out;
    for (const auto& record : logs_->WithMessage(msg)) {
      EXPECT_EQ(record.value("level", ""), "warning") << record.dump();
      // Strings are taken as they are and other values in their JSON form, so a count of 5 becomes
      // "5". A record without the field gives an empty string and still adds to the length of the
      // result.
      out.push_back(record.contains(field)
                        ? (record[field].is_string() ? record[field].get<std::string>() : record[field].dump())
                        : "");
    }
    return out;
  }

  datastore::PostgresRepositoryStore repositories_;
  datastore::PostgresReplicationEventQueue queue_;
  datastore::PostgresPendingTransactionStore store_;
  int64_t last_id_ = 0;
};

// Every row settled in one run: the replicas that agree with the primary
// are raised with it, the others get a job from the primary, and the rows
// are taken oldest first.
TEST_P(RecoveryTest, SettlesRowsByChecksum) {
  // Left without an extra branch, so both secondaries match the primary.
  const int64_t equal = Repository("equal.git");
  const int64_t diverged = Repository("diverged.git");
  // The primary recorded for this row below is ostrel-2, not the ostrel-1 of the repository
  // record. Only ostrel-3 differs from it, so ostrel-1 counts as up to date.
  ExtraBranch(2, "diverged.git");
  const int64_t unconnected = Repository("unconnected.git");
  // The primary's record is behind, so nothing can be raised.
  const int64_t behind = Repository("behind.git");
  // With ostrel-2 at generation 1, the primary ostrel-1 at 0 is outdated and the store refuses to
  // raise it. The extra branch makes the one other voter outdated too, so this row goes through
  // the tolerated error in RecoverOne.
  ASSERT_FALSE(repositories_.SetGeneration(ctx_, behind, "ostrel-2", "behind.git", 1));
  ExtraBranch(2, "behind.git");
  // An equal job is already waiting.
  const int64_t queued = Repository("queued.git");
  ExtraBranch(1, "queued.git");
  datastore::ReplicationEvent waiting;
  // These are the values recovery itself would put into its job for ostrel-2, so its own Enqueue
  // meets an existing job.
  waiting.Job = {.RepositoryID = queued,
                 .Change = datastore::UpdateRepo,
                 .RelativePath = "queued.git",
                 .TargetNodeStorage = "ostrel-2",
                 .SourceNodeStorage = "ostrel-1",
                 .VirtualStorage = "vs"};
  ASSERT_TRUE(queue_.Enqueue(ctx_, waiting));

  Record(equal, "equal.git", "ostrel-1", {"ostrel-1", "ostrel-2", "ostrel-3"});
  Record(diverged, "diverged.git", "ostrel-2", {"ostrel-2", "ostrel-1", "ostrel-3"});
  // No server is called ostrel-4, so this voter has no connection. ostrel-3 is not a voter here
  // and must be neither raised nor given a job.
  Record(unconnected, "unconnected.git", "ostrel-1", {"ostrel-1", "ostrel-4", "ostrel-2"});
  Record(behind, "behind.git", "ostrel-1", {"ostrel-1", "ostrel-3"});
  Record(queued, "queued.git", "ostrel-1", {"ostrel-1", "ostrel-2"});
  // Oldest first is the reverse of the IDs.
  Exec("UPDATE pending_transactions SET created_at = NOW() - id * INTERVAL '1 second'");

  ASSERT_FALSE(Recover());

  // The row for behind.git is gone as well, although its generation could not be raised.
  EXPECT_EQ(Rows(), std::vector<int64_t>{});
  EXPECT_EQ(Logged("recovering pending transactions from before crash", "count"), std::vector<std::string>{"5"});
  EXPECT_EQ(Logged("failed to recover pending transaction, will retry on next startup", "error"),
            std::vector<std::string>{});
  // The equal job for queued.git must not show up as an enqueue failure.
  EXPECT_EQ(Logged("failed to enqueue replication job during recovery", "error"), std::vector<std::string>{});
  EXPECT_EQ(Logged("no connection for expected voter during recovery, treating as outdated", "storage"),
            std::vector<std::string>{"ostrel-4"});

  using G = std::map<std::string, int64_t>;
  EXPECT_EQ(Generations(equal), (G{{"ostrel-1", 1}, {"ostrel-2", 1}, {"ostrel-3", 1}}));
  // The primary ostrel-2 and the matching ostrel-1 go from 0 to 1 together, while ostrel-3 keeps 0
  // and so falls behind.
  EXPECT_EQ(Generations(diverged), (G{{"ostrel-1", 1}, {"ostrel-2", 1}, {"ostrel-3", 0}}));
  EXPECT_EQ(Generations(unconnected), (G{{"ostrel-1", 1}, {"ostrel-2", 1}, {"ostrel-3", 0}}));
  // Nothing was raised: the 1 of ostrel-2 comes from SetGeneration above.
  EXPECT_EQ(Generations(behind), (G{{"ostrel-1", 0}, {"ostrel-2", 1}, {"ostrel-3", 0}}));
  // Here only the primary moves, because its one other voter has the extra branch. ostrel-3 was
  // not a voter and stays at 0.
  EXPECT_EQ(Generations(queued), (G{{"ostrel-1", 1}, {"ostrel-2", 0}, {"ostrel-3", 0}}));
  auto generation = repositories_.GetConsistentStoragesByRepositoryID(ctx_, equal);
  ASSERT_TRUE(generation) << generation.error().Message();
  // After all three replicas were raised together, each of them counts as consistent.
  EXPECT_EQ(generation->Storages.Len(), 3u);

  // The waiting job was queued before recovery and comes first. The rest follow the reversed row
  // order: queued.git adds nothing new, then come behind.git, unconnected.git and diverged.git,
  // and equal.git needs no job.
  EXPECT_EQ(Jobs(), (std::vector<Job>{
                        {"update", "ostrel-1", "ostrel-2", "queued.git", queued},
                        {"update", "ostrel-1", "ostrel-3", "behind.git", behind},
                        {"update", "ostrel-1", "ostrel-4", "unconnected.git", unconnected},
                        {"update", "ostrel-2", "ostrel-3", "diverged.git", diverged},
                    }));
}

// A row whose primary cannot be asked stays for the next start-up and the
// next row is taken; a secondary that cannot be asked is outdated.
TEST_P(RecoveryTest, UnreachableNodes) {
  const int64_t gone_primary = Repository("gone-primary.git");
  const int64_t gone_secondary = Repository("gone-secondary.git");
  const int64_t unknown_primary = Repository("unknown-primary.git");
  const int64_t elsewhere = Repository("elsewhere.git", "elsewhere");
  // Killed only after the repositories exist on all three servers. The connection to ostrel-3 is
  // still found, so it is the checksum call that fails and not the lookup.
  servers_[2].Kill();

  // The primary is the killed server, so recovery stops before it asks the voter ostrel-1.
  const int64_t row_gone_primary = Record(gone_primary, "gone-primary.git", "ostrel-3", {"ostrel-3", "ostrel-1"});
  const int64_t row_unknown_primary =
      Record(unknown_primary, "unknown-primary.git", "ostrel-9", {"ostrel-9", "ostrel-1"});
  const int64_t row_elsewhere = Record(elsewhere, "elsewhere.git", "ostrel-1", {"ostrel-1"}, "elsewhere");
  // Recorded last, behind three rows that fail, to show that their errors do not end the run.
  Record(gone_secondary, "gone-secondary.git", "ostrel-1", {"ostrel-1", "ostrel-2", "ostrel-3"});

  ASSERT_FALSE(Recover());

  EXPECT_EQ(Rows(), (std::vector<int64_t>{row_gone_primary, row_unknown_primary, row_elsewhere}));
  const auto failed = logs_->WithMessage("failed to recover pending transaction, will retry on next startup");
  ASSERT_EQ(failed.size(), 3u);
  // The wanted failures in the order the rows were recorded, one for each way to miss the primary:
  // its call fails, its storage is unknown, or its virtual storage is unknown.
  const std::vector<std::pair<int64_t, std::string>> want = {
      {gone_primary, R"(checksum from primary "ostrel-3": )"},
      {unknown_primary, R"(no connection for primary storage "ostrel-9")"},
      {elsewhere, R"(no connections for virtual storage "elsewhere")"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(failed[i].value("level", ""), "warning");
    EXPECT_EQ(failed[i].value("repository_id", int64_t{0}), want[i].first);
    // Only the beginning is compared, because the text of the call's error follows the first
    // prefix.
    EXPECT_TRUE(failed[i].value("error", "").starts_with(want[i].second)) << failed[i].dump();
  }
  // A single entry, from gone-secondary.git: the other rows fail before their voters are asked.
  EXPECT_EQ(Logged("checksum failed for voter during recovery, treating as outdated", "storage"),
            std::vector<std::string>{"ostrel-3"});

  using G = std::map<std::string, int64_t>;
  // A row that stays must leave the generations untouched, even that of ostrel-1, which could have
  // answered.
  EXPECT_EQ(Generations(gone_primary), (G{{"ostrel-1", 0}, {"ostrel-2", 0}, {"ostrel-3", 0}}));
  EXPECT_EQ(Generations(gone_secondary), (G{{"ostrel-1", 1}, {"ostrel-2", 1}, {"ostrel-3", 0}}));
  EXPECT_EQ(Jobs(), (std::vector<Job>{{"update", "ostrel-1", "ostrel-3", "gone-secondary.git", gone_secondary}}));
}

// Another router's rows wait while it checks its nodes; a stopped one's are
// settled, like rows without a name.
TEST_P(RecoveryTest, RowsOfOtherRouters) {
  // router-b has just contacted a node and router-c last did so two minutes ago. The store reads
  // this table to decide whose rows it hands out.
  Exec(
      "INSERT INTO node_status (kestrane_name, shard_name, node_name, last_contact_attempt_at) VALUES "
      "('router-b', 'vs', 'ostrel-1', NOW()), ('router-c', 'vs', 'ostrel-1', NOW() - INTERVAL '2 minutes')");
  const int64_t live = Repository("live.git");
  const int64_t dead = Repository("dead.git");
  const int64_t unnamed = Repository("unnamed.git");
  const int64_t row_live = Record(live, "live.git", "ostrel-1", {"ostrel-1", "ostrel-2"}, "vs", "router-b");
  Record(dead, "dead.git", "ostrel-1", {"ostrel-1", "ostrel-2"}, "vs", "router-c");
  Record(unnamed, "unnamed.git", "ostrel-1", {"ostrel-1", "ostrel-2"}, "vs", "");

  ASSERT_FALSE(Recover());

  // The live router's row is neither settled nor counted: the logged number is 2 for the rows of
  // router-c and of no name.
  EXPECT_EQ(Rows(), std::vector<int64_t>{row_live});
  EXPECT_EQ(Logged("recovering pending transactions from before crash", "count"), std::vector<std::string>{"2"});
  using G = std::map<std::string, int64_t>;
  EXPECT_EQ(Generations(live), (G{{"ostrel-1", 0}, {"ostrel-2", 0}, {"ostrel-3", 0}}));
  // ostrel-3 keeps 0 because it was not among the voters, which also means it gets no job below.
  EXPECT_EQ(Generations(dead), (G{{"ostrel-1", 1}, {"ostrel-2", 1}, {"ostrel-3", 0}}));
  EXPECT_EQ(Generations(unnamed), (G{{"ostrel-1", 1}, {"ostrel-2", 1}, {"ostrel-3", 0}}));
  EXPECT_EQ(Jobs(), std::vector<Job>{});
}

// Two Git builds and two object formats give four runs of each test, with names such as prev_sha1.
// GoogleTest allows only letters, digits and underscores in them, hence the underscore as
// separator.
INSTANTIATE_TEST_SUITE_P(Builds, RecoveryTest,
                         ::testing::Combine(::testing::Values("prev", "master"), ::testing::Values("sha1", "sha256")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

// Without rows nothing is logged; rows that cannot be read stop the caller.
TEST(RecoveryWithoutRowsTest, EmptyAndUnreadableTables) {
  // Runs outside the fixture because no server is needed: neither call gets as far as the
  // connections, which are passed empty.
  kestranetest::Database database;
  auto db = database.Open();
  datastore::PostgresRepositoryStore repositories(db, {});
  datastore::PostgresReplicationEventQueue queue(db);
  datastore::PostgresPendingTransactionStore store(db, "router-a");
  auto logs = testhelper::LogCapture::New();

  EXPECT_FALSE(RecoverPendingTransactions(Context::Background(), store, repositories, queue, {}, logs->Logger()));
  EXPECT_EQ(logs->Text(), "");

  // A context that is already cancelled makes the read of the table fail, and the prefix shows
  // that the error is handed to the caller rather than just logged.
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  const Error err = RecoverPendingTransactions(cancelled, store, repositories, queue, {}, logs->Logger());
  EXPECT_TRUE(err.Message().starts_with("get pending transactions: ")) << err.Message();
  db->Close();
}

}  // namespace
}  // namespace ostrel::kestrane
