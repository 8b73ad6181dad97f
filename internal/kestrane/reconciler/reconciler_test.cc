// The reconciler against the router's records and queue in a real
// database.
#include "internal/kestrane/reconciler/reconciler.h"

#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/base/base64.h"
#include "internal/kestrane/datastore/replication_queue.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/kestrane/kestranetest/ticked_loop.h"
#include "internal/testhelper/log.h"

namespace ostrel::kestrane::reconciler {
namespace {

using Healthy = std::map<std::string, std::vector<std::string>>;

// A reconciler's loop, driven tick by tick.
using Loop = kestranetest::TickedLoop;

// A queued job as the tests compare them.
struct Job {
  // Jobs() reads a missing source as an empty string, so an empty source here stands for the null
  // that a deletion carries in its stored job.
  int64_t repository_id = 0;
  std::string change, source, target;
  bool operator<(const Job& o) const {
    // Jobs sort by repository first and by target last. For one repository, the update from a to b
    // therefore comes before the update from a to c, which is the order TwoReconcilersScheduleOnce
    // builds its expected list in.
    return std::tie(repository_id, change, source, target) < std::tie(o.repository_id, o.change, o.source, o.target);
  }
  bool operator==(const Job&) const = default;
};

// googletest finds this by argument-dependent lookup and uses it in failure messages and in
// PrintToString. An update prints as "#7 update a->c"; a deletion has no source and prints as "#7
// delete_replica -->d".
void PrintTo(const Job& j, std::ostream* os) {
  *os << "#" << j.repository_id << " " << j.change << " " << (j.source.empty() ? "-" : j.source) << "->" << j.target;
}

class ReconcilerTest : public ::testing::Test {
 protected:
  // This initializer reads database_, so database_ has to stay declared above db_: members are
  // initialized in declaration order, whatever the order written here.
  ReconcilerTest() : db_(database_.Open()) {}
  ~ReconcilerTest() override { db_->Close(); }

  // Without a db the reconciler shares the fixture's pool. Every reconciler built here logs to the
  // same logs_, so message counts add up over all of them in a test. The storages map is fixed
  // because it is only logged; what gets scheduled follows from healthy.
  std::unique_ptr<Reconciler> New(Healthy healthy, std::shared_ptr<wxsql::DB> db = nullptr) {
    return NewReconciler(logs_->Logger(), db ? db : db_, std::make_shared<nodes::StaticHealthChecker>(healthy),
                         {{"vs", {"a", "b", "c"}}}, {0.5, 1, 5});
  }

  void Exec(const std::string& query, const wxsql::Args& args = {}) {
    auto res = db_->ExecContext(Context::Background(), query, args);
    // A failed assertion returns from this helper only. The calling test runs on and is reported
    // as failed at its end.
    ASSERT_TRUE(res.has_value()) << query << ": " << res.error().Message();
  }

  // A repository of the generation with replica records of the given
  // generations and the given assignments; its ID.
  int64_t Repository(const std::string& virtual_storage, const std::string& relative_path,
                     std::optional<int64_t> generation, const std::map<std::string, int64_t>& records,
                     const std::vector<std::string>& assignments = {}) {
    // The ID stays 0 if the insert fails. The check below is an EXPECT because an ASSERT returns
    // without a value and does not compile in a function that returns one.
    int64_t id = 0;
    Error err = db_->QueryRowContext(Context::Background(),
                                     "INSERT INTO repositories (virtual_storage, relative_path, replica_path, "
                                     "generation) VALUES ($1, $2, $2, $3) RETURNING repository_id",
                                     {virtual_storage, relative_path, generation})
                    .Scan(&id);
    EXPECT_FALSE(err) << err.Message();
    // The generations are stored as given and may differ from the repository's own: a record of 2
    // under a repository of 3 is an outdated replica, and a storage left out of the map is a
    // missing one.
    for (const auto& [storage, gen] : records) {
      Exec("INSERT INTO storage_repositories (repository_id, virtual_storage, relative_path, storage, generation) "
           "VALUES ($1, $2, $3, $4, $5)",
           {id, virtual_storage, relative_path, storage, gen});
    }
    // With no assignments no row is written, and the cases then expect a replica on each healthy
    // storage. With rows, only the storages named count as assigned, and replicas elsewhere are
    // surplus.
    for (const std::string& storage : assignments) {
      Exec("INSERT INTO repository_assignments (repository_id, virtual_storage, relative_path, storage) "
           "VALUES ($1, $2, $3, $4)",
           {id, virtual_storage, relative_path, storage});
    }
    return id;
  }

  // A job already in the queue.
  void Queued(int64_t id, const std::string& virtual_storage, const std::string& relative_path,
              const std::string& change, const std::string& source, const std::string& target,
              const std::string& state) {
    // The lock ID is joined as virtual storage, target, relative path, for example
    // "vs|d|@cluster/two.git", the form StoredForm expects of scheduled jobs. NULLIF turns an
    // empty source into a JSON null, so a deletion queued here has the same job fields as a
    // scheduled one.
    Exec("INSERT INTO replication_queue (state, lock_id, job) VALUES ($1::REPLICATION_JOB_STATE, $2, "
         "JSONB_BUILD_OBJECT('repository_id', $3::BIGINT, 'virtual_storage', $4::TEXT, 'relative_path', $5::TEXT, "
         "'source_node_storage', NULLIF($6::TEXT, ''), 'target_node_storage', $7::TEXT, 'change', $8::TEXT))",
         {state, virtual_storage + "|" + target + "|" + relative_path, id, virtual_storage, relative_path, source,
          target, change});
  }

  // The jobs in the queue with an ID above after.
  std::vector<Job> Jobs(int64_t after = 0) {
    std::vector<Job> out;
    // The ->> operator yields SQL NULL for a JSON null, which COALESCE makes an empty string so
    // that it can be scanned into Job::source. Ordering by ID makes the result comparable with a
    // fixed list.
    auto rows = db_->QueryContext(Context::Background(),
                                  "SELECT (job->>'repository_id')::BIGINT, job->>'change', "
                                  "COALESCE(job->>'source_node_storage', ''), job->>'target_node_storage' "
                                  "FROM replication_queue WHERE id > $1 ORDER BY id",
                                  {after});
    EXPECT_TRUE(rows) << rows.error().Message();
    // Testing rows again keeps a failed query from being dereferenced: the EXPECT above records
    // the failure but does not leave the function.
    while (rows && rows->Next()) {
      Job j;
      EXPECT_FALSE(rows->Scan(&j.repository_id, &j.change, &j.source, &j.target));
      out.push_back(j);
    }
    return out;
  }

  int64_t LastJobID() {
    int64_t id = 0;
    // MAX over an empty queue is NULL, hence the 0. Passing the result to Jobs() after a later run
    // gives just the jobs which that run added.
    EXPECT_FALSE(db_->QueryRowContext(Context::Background(), "SELECT COALESCE(MAX(id), 0) FROM replication_queue")
                     .Scan(&id));
    return id;
  }

  // The sample count of the run histogram.
  uint64_t Runs(const Reconciler& r) {
    // Collect returns its families by value; the range-for keeps that temporary alive for the
    // whole loop. If the histogram is absent the result is 0, which fails the callers' comparisons
    // instead of crashing.
    for (const auto& mf : r.Collect()) {
      if (mf.name == "ostrel_kestrane_reconciliation_scheduling_seconds" && !mf.metric.empty()) {
        return mf.metric[0].histogram.sample_count;
      }
    }
    return 0;
  }

  // Declared before db_ so that it is constructed first and destroyed last; the pool opened from
  // it is closed in the fixture's destructor while it still exists.
  kestranetest::Database database_;
  std::shared_ptr<wxsql::DB> db_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
};

// The cases, each in a virtual storage of its own, all reconciled by one
// run: the records and jobs of a case decide the jobs queued for it.
TEST_F(ReconcilerTest, Cases) {
  struct Existing {
    std::string change, source, target, state;
  };
  struct Want {
    std::string change;
    // The statement may pick any healthy replica that is up to date, so a case names all
    // acceptable sources instead of one.
    std::set<std::string> sources;  // any one of them; none for a deletion
    std::string target;
  };
  struct Case {
    std::string name;
    std::optional<int64_t> generation;
    std::map<std::string, int64_t> records;
    std::vector<std::string> assignments;
    std::vector<Existing> queued;
    std::vector<std::string> healthy = {"a", "b", "c"};
    // Either a set of jobs, or one of several sets (a deletion of either
    // of two replicas).
    std::vector<std::vector<Want>> want;
  };
  // In the want column {{}} is one alternative with no jobs; an empty outer list would match
  // nothing and fail the case. Jobs within an alternative must be listed by ascending target,
  // because the check sorts only what it got. The "one healthy storage" case has to stay last: the
  // check of the skip message derives its virtual storage from the number of cases. Jobs that are
  // ready, failed or in progress hold back new ones, while dead and completed jobs do not.
  const std::vector<Case> cases = {
      {"missing replica", 3, {{"a", 3}, {"b", 3}}, {}, {}, {"a", "b", "c"}, {{{"update", {"a", "b"}, "c"}}}},
      {"outdated replica", 3, {{"a", 3}, {"b", 3}, {"c", 2}}, {}, {}, {"a", "b", "c"}, {{{"update", {"a", "b"}, "c"}}}},
      {"update already queued", 3, {{"a", 3}, {"b", 3}}, {}, {{"update", "a", "c", "ready"}}, {"a", "b", "c"}, {{}}},
      {"update already failed once", 3, {{"a", 3}, {"b", 3}}, {}, {{"update", "a", "c", "failed"}}, {"a", "b", "c"},
       {{}}},
      {"only a dead update", 3, {{"a", 3}, {"b", 3}}, {}, {{"update", "a", "c", "dead"}, {"update", "b", "c", "completed"}},
       {"a", "b", "c"}, {{{"update", {"a", "b"}, "c"}}}},
      {"unassigned replica", 3, {{"a", 3}, {"b", 3}, {"c", 3}}, {"a", "b"}, {}, {"a", "b", "c"},
       {{{"delete_replica", {}, "c"}}}},
      {"assigned replica missing", 3, {{"a", 3}, {"c", 3}}, {"a", "b"}, {}, {"a", "b", "c"},
       {{{"update", {"a", "c"}, "b"}}}},
      {"unassigned replica newer", 4, {{"a", 3}, {"b", 3}, {"c", 4}}, {"a", "b"}, {}, {"a", "b", "c"},
       {{{"update", {"c"}, "a"}, {"update", {"c"}, "b"}}}},
      {"two unassigned replicas", 3, {{"a", 3}, {"b", 3}, {"c", 3}, {"d", 3}}, {"a", "b"}, {}, {"a", "b", "c", "d"},
       {{{"delete_replica", {}, "c"}}, {{"delete_replica", {}, "d"}}}},
      {"unassigned replica read by a job", 3, {{"a", 3}, {"b", 3}, {"c", 3}}, {"a", "b"},
       {{"update", "c", "x", "in_progress"}}, {"a", "b", "c"}, {{}}},
      {"deletion already queued", 3, {{"a", 3}, {"b", 3}, {"c", 3}, {"d", 3}}, {"a", "b"},
       {{"delete_replica", "", "d", "ready"}}, {"a", "b", "c", "d"}, {{}}},
      {"unassigned replica unhealthy", 3, {{"a", 3}, {"b", 3}, {"c", 3}}, {"a", "b"}, {}, {"a", "b"}, {{}}},
      {"target unhealthy", 3, {{"a", 3}, {"b", 3}}, {}, {}, {"a", "b"}, {{}}},
      {"only source unhealthy", 3, {{"a", 3}, {"b", 2}}, {}, {}, {"b", "c"}, {{}}},
      {"source being deleted", 3, {{"a", 3}, {"b", 3}}, {}, {{"delete_replica", "", "a", "in_progress"}},
       {"a", "b", "c"}, {{{"update", {"b"}, "c"}}}},
      {"no generation", std::nullopt, {{"a", 3}}, {}, {}, {"a", "b"}, {{}}},
      {"one healthy storage", 3, {{"a", 3}}, {}, {}, {"a"}, {{}}},
  };

  Healthy healthy;
  std::vector<int64_t> ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A virtual storage per case lets all of them use the path repo.git and have their own healthy
    // storages within a single run.
    const std::string vs = "vs-" + std::to_string(i);
    const int64_t id = Repository(vs, "repo.git", c.generation, c.records, c.assignments);
    for (const Existing& e : c.queued) Queued(id, vs, "repo.git", e.change, e.source, e.target, e.state);
    healthy[vs] = c.healthy;
    ids.push_back(id);
  }
  // Taken after the cases' own jobs are queued, so that these are not mistaken for jobs the run
  // scheduled.
  const int64_t before = LastJobID();

  auto r = New(healthy);
  Loop loop(*r);
  loop.Pass();

  std::map<int64_t, std::vector<Job>> by_repository;
  for (const Job& j : Jobs(before)) by_repository[j.repository_id].push_back(j);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // For a case that got no jobs the subscript creates an empty list, which matches the
    // alternative {{}}.
    const std::vector<Job>& got = by_repository[ids[i]];
    bool matched = false;
    for (const std::vector<Want>& want : cases[i].want) {
      // Equal sizes are also what makes the index k valid in both lists below.
      if (got.size() != want.size()) continue;
      std::vector<Job> sorted = got;
      // The order in which the statement queues a repository's jobs is not part of the
      // expectation. Sorted by target, the two updates of "unassigned replica newer" line up as a,
      // then b.
      std::sort(sorted.begin(), sorted.end(), [](const Job& x, const Job& y) { return x.target < y.target; });
      bool all = true;
      for (size_t k = 0; k < want.size(); ++k) {
        const Job& j = sorted[k];
        // An empty set of sources demands an empty source, so a deletion that carried one would
        // not match.
        all = all && j.change == want[k].change && j.target == want[k].target &&
              (want[k].sources.empty() ? j.source.empty() : want[k].sources.count(j.source) == 1);
      }
      matched = matched || all;
    }
    EXPECT_TRUE(matched) << ::testing::PrintToString(got);
  }

  const auto skipped =
      logs_->WithMessage("reconciliation skipped for virtual storage due to not having enough healthy storages");
  // Two healthy storages are enough for a run, so the cases with only a and b healthy are not
  // skipped and the last case alone is logged. The messages were fetched before the second pass,
  // which logs the skip again.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["virtual_storage"], "vs-" + std::to_string(cases.size() - 1));
  EXPECT_EQ(skipped[0]["component"], "reconciler");
  EXPECT_EQ(logs_->WithMessage("automatic reconciliation failed").size(), 0u) << logs_->Text();

  // Everything is scheduled: the next run adds nothing.
  const int64_t after = LastJobID();
  loop.Pass();
  EXPECT_EQ(Jobs(after), std::vector<Job>{});
  // The count of one belongs to the second pass: the first one did schedule jobs and must not have
  // logged this.
  EXPECT_EQ(logs_->WithMessage("reconciliation did not result in any scheduled jobs").size(), 1u);
  EXPECT_EQ(Runs(*r), 2u);
  // Stopping ends the loop through its context, hence the cancellation error. It has to come
  // before the check for the "stopped" message.
  EXPECT_TRUE(Is(loop.Stop(), ErrCanceled));
  EXPECT_EQ(logs_->WithMessage("automatic reconciler started")[0]["storages"], nlohmann::json::parse(R"({"vs":["a","b","c"]})"));
  EXPECT_EQ(logs_->WithMessage("automatic reconciler stopped").size(), 1u);
}

// What the statement queues is what the queue's Dequeue takes, with the
// lock rows the queue needs, and the log record lists it.
TEST_F(ReconcilerTest, StoredForm) {
  // One repository for each kind of change. The first has no assignments and lacks a replica on c,
  // which gives an update; the second is assigned to a and b only, so its replica on d is surplus
  // and gives a deletion.
  const int64_t one = Repository("vs", "@cluster/one.git", 3, {{"a", 3}, {"b", 3}, {"d", 3}});
  const int64_t two = Repository("vs", "@cluster/two.git", 3, {{"a", 3}, {"b", 3}, {"d", 3}}, {"a", "b"});
  auto r = New({{"vs", {"a", "b", "c", "d"}}});
  Loop loop(*r);
  loop.Pass();

  struct Row {
    std::string lock_id, state, job, meta;
    int64_t attempt = 0;
  };
  std::map<std::string, Row> rows;  // by change
  auto res = db_->QueryContext(Context::Background(),
                               "SELECT lock_id, state::TEXT, job::TEXT, meta::TEXT, attempt FROM replication_queue");
  ASSERT_TRUE(res) << res.error().Message();
  while (res->Next()) {
    Row row;
    ASSERT_FALSE(res->Scan(&row.lock_id, &row.state, &row.job, &row.meta, &row.attempt));
    // Keying by change loses nothing as long as there is one job of each kind. Two jobs of a kind
    // would collapse into one entry here, but show up in the count of logged jobs further down.
    rows[nlohmann::json::parse(row.job)["change"]] = row;
  }
  ASSERT_EQ(rows.size(), 2u) << logs_->Text();
  const Row& del = rows["delete_replica"];
  EXPECT_EQ(del.lock_id, "vs|d|@cluster/two.git");
  EXPECT_EQ(del.state, "ready");
  EXPECT_EQ(del.attempt, 3);
  // Comparing parsed JSON ignores key order and spacing, yet still requires the source key to be
  // present with a null value rather than left out.
  EXPECT_EQ(nlohmann::json::parse(del.job),
            nlohmann::json::parse(R"({"repository_id": )" + std::to_string(two) +
                                  R"(, "virtual_storage": "vs", "relative_path": "@cluster/two.git",
                                      "source_node_storage": null, "target_node_storage": "d",
                                      "change": "delete_replica"})"));
  const Row& upd = rows["update"];
  EXPECT_EQ(upd.lock_id, "vs|c|@cluster/one.git");
  const nlohmann::json upd_job = nlohmann::json::parse(upd.job);
  // The source is chosen among a, b and d, so the update cannot be compared as a whole the way the
  // deletion is; the number of keys and the single fields are checked instead.
  EXPECT_EQ(upd_job.size(), 6u) << upd.job;
  EXPECT_EQ(upd_job["repository_id"], one);
  std::map<std::string, std::string> correlation_ids;  // by target
  for (const Row* row : {&del, &upd}) {
    const nlohmann::json meta = nlohmann::json::parse(row->meta);
    ASSERT_EQ(meta.size(), 1u) << row->meta;
    const std::string id = meta["correlation_id"].get<std::string>();
    // Kept by target so that the same ID can be looked for in the log record and, for the update,
    // in the dequeued event.
    correlation_ids[nlohmann::json::parse(row->job)["target_node_storage"]] = id;
    auto decoded = base64::Decode(id);
    ASSERT_TRUE(decoded) << row->meta;
    // A correlation ID is the base64 form of a random number written as text, at least 0 and below
    // 1.
    const double random = std::stod(*decoded);
    EXPECT_GE(random, 0) << *decoded;
    EXPECT_LT(random, 1) << *decoded;
  }

  const auto logged = logs_->WithMessage("reconciliation jobs scheduled");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "info");
  const nlohmann::json& listed = logged[0]["scheduled_jobs"];
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& j : listed) {
    const bool deletion = j["change"] == "delete_replica";
    // The log record leaves the source out for a deletion, giving six keys, while the stored job
    // keeps it as null. An update has the source as its seventh key.
    EXPECT_EQ(j.size(), deletion ? 6u : 7u) << j;
    EXPECT_EQ(j["repository_id"], deletion ? two : one);
    EXPECT_EQ(j["virtual_storage"], "vs");
    EXPECT_EQ(j["relative_path"], deletion ? "@cluster/two.git" : "@cluster/one.git");
    EXPECT_EQ(j["target_storage"], deletion ? "d" : "c");
    EXPECT_EQ(j["correlation_id"], correlation_ids[j["target_storage"]]);
    EXPECT_EQ(j.contains("source_storage"), !deletion);
    if (!deletion) EXPECT_EQ(j["source_storage"], upd_job["source_node_storage"]);
  }

  datastore::PostgresReplicationEventQueue queue(db_);
  // The real queue is the judge of the stored form: a job with a wrong lock ID or without its lock
  // row would not come back from here.
  auto updates = queue.Dequeue(Context::Background(), "vs", "c", 10);
  ASSERT_TRUE(updates) << updates.error().Message();
  ASSERT_EQ(updates->size(), 1u);
  const datastore::ReplicationJob& update = updates->front().Job;
  EXPECT_EQ(update.Change, datastore::UpdateRepo);
  EXPECT_EQ(update.RepositoryID, one);
  EXPECT_EQ(update.RelativePath, "@cluster/one.git");
  EXPECT_EQ(update.VirtualStorage, "vs");
  EXPECT_EQ(update.TargetNodeStorage, "c");
  EXPECT_TRUE(update.SourceNodeStorage == "a" || update.SourceNodeStorage == "b" || update.SourceNodeStorage == "d")
      << update.SourceNodeStorage;
  EXPECT_EQ(updates->front().Meta.Json()["correlation_id"], correlation_ids["c"]);
  auto deletions = queue.Dequeue(Context::Background(), "vs", "d", 10);
  ASSERT_TRUE(deletions) << deletions.error().Message();
  ASSERT_EQ(deletions->size(), 1u);
  EXPECT_EQ(deletions->front().Job.Change, datastore::DeleteReplica);
  // The null source of the stored job reads back as an empty string.
  EXPECT_EQ(deletions->front().Job.SourceNodeStorage, "");
  EXPECT_EQ(deletions->front().Job.RepositoryID, two);

  // Jobs in progress are active: nothing is scheduled again.
  const int64_t after = LastJobID();
  // The two Dequeue calls moved both jobs from ready to in progress, so this pass covers a state
  // different from the one the second pass in Cases sees.
  loop.Pass();
  EXPECT_EQ(Jobs(after), std::vector<Job>{});
}

// While another session holds the reconciliation lock nothing is
// scheduled; once it is released the next run schedules.
TEST_F(ReconcilerTest, LockHeldElsewhere) {
  const int64_t id = Repository("vs", "repo.git", 1, {{"a", 1}});
  auto r = New({{"vs", {"a", "b"}}});
  Loop loop(*r);
  {
    auto tx = db_->BeginTx(Context::Background());
    ASSERT_TRUE(tx) << tx.error().Message();
    bool held = false;
    // The literal 1 is the reconciler's lock key. PostgreSQL lets a session take an advisory lock
    // it already holds, so the exclusion only works because the open transaction keeps its
    // connection and the reconciler has to use another one.
    ASSERT_FALSE((*tx)->QueryRowContext(Context::Background(), "SELECT pg_try_advisory_xact_lock(1)").Scan(&held));
    ASSERT_TRUE(held);
    loop.Pass();
    EXPECT_EQ(Jobs(), std::vector<Job>{});
    EXPECT_EQ(logs_->WithMessage("reconciliation did not result in any scheduled jobs").size(), 1u);
    // A transaction-level advisory lock has no unlock call; ending the transaction is what
    // releases it for the next pass.
    ASSERT_FALSE((*tx)->Rollback());
  }
  loop.Pass();
  EXPECT_EQ(Jobs(), (std::vector<Job>{{id, "update", "a", "b"}}));
}

// Two routers on two pools, their runs started together again and again,
// schedule every job once.
TEST_F(ReconcilerTest, TwoReconcilersScheduleOnce) {
  std::vector<Job> want;
  for (int i = 0; i < 30; ++i) {
    const int64_t id = Repository("vs", "r" + std::to_string(i) + ".git", 1, {{"a", 1}});
    // The list is never sorted itself: it is in order because repository IDs rise with each insert
    // and b comes before c. It ends up with 60 jobs, two for each of the 30 repositories.
    want.push_back({id, "update", "a", "b"});
    want.push_back({id, "update", "a", "c"});
  }
  auto other_db = database_.Open();
  auto a = New({{"vs", {"a", "b", "c"}}});
  auto b = New({{"vs", {"a", "b", "c"}}}, other_db);
  Loop loop_a(*a), loop_b(*b);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    {
      // The jthread joins at the end of this block, so both passes are over before the queue is
      // read. Whether one router misses the lock or gets it second and finds the jobs already
      // queued, the total stays the same.
      std::jthread pass_b([&] { loop_b.Pass(); });
      loop_a.Pass();
    }
    std::vector<Job> got = Jobs();
    std::sort(got.begin(), got.end());
    // Random sources are all a here.
    EXPECT_EQ(got, want);
    // Emptying the queue makes every replica due again, so each round starts from the same state.
    Exec("DELETE FROM replication_queue");
  }
  EXPECT_EQ(logs_->WithMessage("automatic reconciliation failed").size(), 0u) << logs_->Text();
  (void)loop_a.Stop();
  (void)loop_b.Stop();
  // Closed only after both loops have been stopped, since the second reconciler works on this
  // pool.
  other_db->Close();
}

// The scheduled jobs are logged 25 to a record.
TEST_F(ReconcilerTest, LogsJobsInChunks) {
  // The two sides of the boundary: 25 jobs fill one record exactly and must not produce an empty
  // second one, 26 leave a single job for the second.
  for (const size_t count : {25, 26}) {
    SCOPED_TRACE(count);
    // A capture per count keeps the first round's records out of the second round's sizes, which
    // is also why the reconciler is not built through New.
    auto logs = testhelper::LogCapture::New();
    for (size_t i = 0; i < count; ++i) {
      // A single replica on a, with a and b healthy, gives one job per repository, so count is
      // also the number of jobs.
      Repository("vs-" + std::to_string(count), "r" + std::to_string(i) + ".git", 1, {{"a", 1}});
    }
    auto r = NewReconciler(logs->Logger(), db_,
                           std::make_shared<nodes::StaticHealthChecker>(Healthy{{"vs-" + std::to_string(count), {"a", "b"}}}),
                           {}, {1});
    Loop loop(*r);
    loop.Pass();
    std::vector<size_t> sizes;
    for (const auto& record : logs->WithMessage("reconciliation jobs scheduled")) {
      sizes.push_back(record["scheduled_jobs"].size());
    }
    EXPECT_EQ(sizes, (count == 25 ? std::vector<size_t>{25} : std::vector<size_t>{25, 1}));
    EXPECT_EQ(logs->WithMessage("reconciliation did not result in any scheduled jobs").size(), 0u);
  }
}

// Without two healthy storages in any virtual storage the database is not
// asked (this one cannot be reached); a run that fails is logged and the
// loop goes on, unless handleError says otherwise. Every run is timed.
TEST_F(ReconcilerTest, SkippedAndFailedRuns) {
  // A host that begins with a slash is a socket directory to libpq, and this one does not exist,
  // so any attempt to connect fails.
  auto unreachable = wxsql::DB::Open("host=/nonexistent dbname=nothing connect_timeout=1");
  auto skipped = New({{"vs", {"a"}}, {"other", {}}}, unreachable);
  {
    Loop loop(*skipped);
    loop.Pass();
    loop.Pass();
  }
  // Two virtual storages, with one and with no healthy storage, are each logged in both passes: 2
  // x 2 = 4.
  EXPECT_EQ(logs_->WithMessage("reconciliation skipped for virtual storage due to not having enough healthy storages")
                .size(),
            4u);
  EXPECT_EQ(logs_->WithMessage("automatic reconciliation failed").size(), 0u) << logs_->Text();
  EXPECT_EQ(Runs(*skipped), 2u);

  auto failing = New({{"vs", {"a", "b"}}}, unreachable);
  Loop loop(*failing);
  loop.Pass();
  const auto failed = logs_->WithMessage("automatic reconciliation failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  // The run fails at the database, so having two healthy storages is what makes it get that far.
  EXPECT_TRUE(failed[0]["error"].get<std::string>().starts_with("query: ")) << failed[0];
  EXPECT_EQ(Runs(*failing), 1u);

  const Error fatal = NewError("stop here");
  // Set before the tick that starts the next run, so that this run's failure already goes to the
  // new handler.
  failing->handleError = [&](Error) { return fatal; };
  loop.ticker().Tick();
  // The loop ends by itself after this tick, so the test waits for the task instead of stopping
  // it; the result may be read only after the join.
  loop.task().join();
  EXPECT_EQ(loop.result(), fatal);
  EXPECT_EQ(loop.ticker().Stops(), 1);
  // One message from the loop of the skipped reconciler, which ended with its block, and one from
  // this loop.
  EXPECT_EQ(logs_->WithMessage("automatic reconciler stopped").size(), 2u);
  EXPECT_EQ(Runs(*failing), 2u);
}

}  // namespace
}  // namespace ostrel::kestrane::reconciler
