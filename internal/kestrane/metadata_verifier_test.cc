// The verifier against three real servers holding real repositories, with
// the router's records in a real database.
#include "internal/kestrane/metadata_verifier.h"

#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/featureflag/featureflag.h"
#include "internal/kestrane/datastore/replication_queue.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/kestranetest/servers_fixture.h"
#include "internal/kestrane/kestranetest/ticked_loop.h"
#include "internal/kestrane/reconciler/reconciler.h"
#include "internal/kestrane/repl_mgr.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"

namespace ostrel::kestrane {
namespace {

const std::vector<std::string> kStorages = {"ostrel-1", "ostrel-2", "ostrel-3"};

// The value of the collector's series with exactly these labels; nullopt
// when there is no such series.
std::optional<double> Metric(const ::prometheus::Collectable& c, const std::string& name,
                             const std::map<std::string, std::string>& labels = {}) {
  for (const auto& mf : c.Collect()) {
    if (mf.name != name) continue;
    for (const auto& m : mf.metric) {
      std::map<std::string, std::string> got;
      for (const auto& l : m.label) got[l.name] = l.value;
      if (got == labels) return m.counter.value;
    }
  }
  return std::nullopt;
}

double Completed(const MetadataVerifier& v, const std::string& storage, const std::string& result) {
  return Metric(v, "ostrel_kestrane_verification_jobs_completed_total",
                {{"virtual_storage", "vs"}, {"storage", storage}, {"result", result}})
      .value_or(-1);
}

double Dequeued(const MetadataVerifier& v, const std::string& storage) {
  return Metric(v, "ostrel_kestrane_verification_jobs_dequeued_total", {{"virtual_storage", "vs"}, {"storage", storage}})
      .value_or(-1);
}

// A loop of the verifier, driven tick by tick, that stops its ticker once
// on the way out.
class Loop : public kestranetest::TickedLoop {
 public:
  using TickedLoop::TickedLoop;
  ~Loop() {
    if (task().joinable()) (void)Stop();
  }
  Error Stop() {
    Error err = TickedLoop::Stop();
    EXPECT_EQ(ticker().Stops(), 1);
    return err;
  }
};

// The PostgreSQL queue, telling when jobs have been acknowledged completed.
class AcknowledgedQueue final : public datastore::ReplicationEventQueue {
 public:
  explicit AcknowledgedQueue(std::shared_ptr<wxsql::Querier> db)
      : inner_(std::make_shared<datastore::PostgresReplicationEventQueue>(std::move(db))) {}

  Result<datastore::ReplicationEvent> Enqueue(const Context& ctx, const datastore::ReplicationEvent& e) override {
    return inner_->Enqueue(ctx, e);
  }
  Result<std::vector<datastore::ReplicationEvent>> Dequeue(const Context& ctx, const std::string& virtual_storage,
                                                           const std::string& node_storage, int count) override {
    return inner_->Dequeue(ctx, virtual_storage, node_storage, count);
  }
  Result<std::vector<uint64_t>> Acknowledge(const Context& ctx, const datastore::JobState& state,
                                            const std::vector<uint64_t>& ids) override {
    auto acknowledged = inner_->Acknowledge(ctx, state, ids);
    std::lock_guard lock(mu_);
    if (acknowledged) {
      for (uint64_t id : *acknowledged) states_[id] = state;
    }
    cv_.notify_all();
    return acknowledged;
  }
  Error StartHealthUpdate(const Context& ctx, datastore::HealthTrigger& trigger,
                          const std::vector<datastore::ReplicationEvent>& events) override {
    return inner_->StartHealthUpdate(ctx, trigger, events);
  }
  Result<int64_t> AcknowledgeStale(const Context& ctx, Duration stale_after) override {
    return inner_->AcknowledgeStale(ctx, stale_after);
  }
  Result<int64_t> CleanUp(const Context& ctx) override { return inner_->CleanUp(ctx); }

  // Waits until every job of ids was acknowledged completed; false when
  // one ended otherwise or after two minutes.
  bool WaitCompleted(const std::vector<uint64_t>& ids) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(2), [&] {
      for (uint64_t id : ids) {
        if (!states_.contains(id)) return false;
      }
      return true;
    });
    for (uint64_t id : ids) {
      if (!states_.contains(id) || states_[id] != datastore::JobStateCompleted) return false;
    }
    return true;
  }

 private:
  std::shared_ptr<datastore::ReplicationEventQueue> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::string> states_;
};

// A replica record as the verifier leaves it: when it was verified
// (microseconds since the epoch) and whether it is leased.
struct Record {
  std::optional<int64_t> verified_at;
  bool leased = false;
  bool operator==(const Record&) const = default;
};

void PrintTo(const Record& r, std::ostream* os) {
  *os << "{verified_at=" << (r.verified_at ? std::to_string(*r.verified_at) : "NULL") << " leased=" << r.leased
      << "}";
}

// A fresh database with the repository store on it, and the connections of
// three servers "ostrel-1" to "ostrel-3" behind the virtual storage "vs".
class VerifierTest : public ::testing::Test, public kestranetest::ServersFixture {
 protected:
  VerifierTest(std::string build = "prev", std::string format = "sha1")
      : ServersFixture(std::move(build), {.count = 3}),
        format_(std::move(format)),
        repositories_(db_, {{"vs", kStorages}}) {}

  std::unique_ptr<MetadataVerifier> Verifier(bool perform_deletions,
                                             std::map<std::string, std::vector<std::string>> healthy = {
                                                 {"vs", kStorages}}) {
    return NewMetadataVerifier(logs_->Logger(), db_, connections_,
                               std::make_shared<nodes::StaticHealthChecker>(std::move(healthy)), 168 * kHour,
                               perform_deletions);
  }

  // A repository recorded on the storages, with its replica at replica_path
  // on the servers listed in on_disk; its ID.
  int64_t Repository(const std::string& relative_path, const std::string& replica_path,
                     const std::vector<size_t>& on_disk = {0, 1, 2},
                     const std::vector<std::string>& storages = kStorages) {
    for (size_t i : on_disk) InitRepository(i, replica_path, format_, kestranetest::kMainCommit);
    const int64_t id = ++last_id_;
    Error err = repositories_.CreateRepository(ctx_, id, "vs", relative_path, replica_path, storages.front(),
                                               std::vector<std::string>(storages.begin() + 1, storages.end()), {},
                                               true, false);
    EXPECT_FALSE(err) << err.Message();
    return id;
  }

  // The repository's replica records by storage.
  std::map<std::string, Record> Records(int64_t id) {
    std::map<std::string, Record> out;
    auto rows = db_->QueryContext(ctx_,
                                  "SELECT storage, (EXTRACT(EPOCH FROM verified_at) * 1000000)::BIGINT, "
                                  "verification_leased_until IS NOT NULL FROM storage_repositories "
                                  "WHERE repository_id = $1",
                                  {id});
    EXPECT_TRUE(rows) << rows.error().Message();
    while (rows && rows->Next()) {
      std::string storage;
      Record r;
      EXPECT_FALSE(rows->Scan(&storage, &r.verified_at, &r.leased));
      out[storage] = r;
    }
    return out;
  }

  // Sets verified_at of the repository's record on storage to hours ago;
  // the value set.
  int64_t VerifiedHoursAgo(int64_t id, const std::string& storage, int hours) {
    int64_t at = 0;
    Error err = db_->QueryRowContext(ctx_,
                                     "UPDATE storage_repositories SET verified_at = NOW() - $3::INT * INTERVAL '1 hour' "
                                     "WHERE repository_id = $1 AND storage = $2 "
                                     "RETURNING (EXTRACT(EPOCH FROM verified_at) * 1000000)::BIGINT",
                                     {id, storage, hours})
                        .Scan(&at);
    EXPECT_FALSE(err) << err.Message();
    return at;
  }

  // Whether the record's verified_at was set by the last batch rather
  // than before the test (those are all hours old).
  bool JustVerified(int64_t id, const std::string& storage) {
    bool fresh = false;
    Error err = db_->QueryRowContext(ctx_,
                                     "SELECT COALESCE(verified_at > NOW() - INTERVAL '1 hour', FALSE) "
                                     "FROM storage_repositories WHERE repository_id = $1 AND storage = $2",
                                     {id, storage})
                    .Scan(&fresh);
    EXPECT_FALSE(err) << err.Message();
    return fresh;
  }

  const std::string format_;
  datastore::PostgresRepositoryStore repositories_;
  int64_t last_id_ = 0;
};

// The parameter is the servers' Git build and the repositories' object
// format.
class VerifierOnDiskTest : public VerifierTest,
                           public ::testing::WithParamInterface<std::tuple<std::string, std::string>> {
 protected:
  VerifierOnDiskTest() : VerifierTest(std::get<0>(GetParam()), std::get<1>(GetParam())) {}
};

// Replicas removed on disk are found missing: with deletions off their
// records stay, verified; with deletions on the records go. The check asks
// for the replica path, not the relative path. Then the repair, end to
// end: the reconciler schedules the copies, the replication manager makes
// them, and the copies are whole and recorded at the repository's
// generation.
TEST_P(VerifierOnDiskTest, RemovedReplicas) {
  const int64_t one = Repository("one.git", "@cluster/one.git");
  const int64_t two = Repository("two.git", "@cluster/two.git");
  // A write went to every replica: generation 1.
  for (int64_t id : {one, two}) {
    ASSERT_FALSE(repositories_.IncrementGeneration(ctx_, id, "ostrel-1", {"ostrel-2", "ostrel-3"}));
  }
  ASSERT_TRUE(std::filesystem::remove_all(servers_[1].storage() + "/@cluster/one.git"));
  ASSERT_TRUE(std::filesystem::remove_all(servers_[1].storage() + "/@cluster/two.git"));
  ASSERT_TRUE(std::filesystem::remove_all(servers_[2].storage() + "/@cluster/two.git"));
  // ostrel-3's replica is picked before ostrel-2's, which was verified
  // long ago; the log lists them by name all the same.
  VerifiedHoursAgo(two, "ostrel-2", 200);
  const nlohmann::json missing =
      nlohmann::json::parse(R"({"vs": {"one.git": ["ostrel-2"], "two.git": ["ostrel-2", "ostrel-3"]}})");
  const char* kMessage = "removing metadata records of non-existent replicas";

  {
    auto verifier = Verifier(false);
    Loop loop(ctx_, [&](const Context& ctx, helper::Ticker& t) { return verifier->Run(ctx, t); });
    loop.Pass();
    EXPECT_TRUE(Is(loop.Stop(), ErrCanceled));

    for (int64_t id : {one, two}) {
      const auto records = Records(id);
      ASSERT_EQ(records.size(), 3u);
      for (const auto& [storage, record] : records) {
        EXPECT_FALSE(record.leased) << storage;
        EXPECT_TRUE(JustVerified(id, storage)) << id << " " << storage;
      }
    }
    const auto logged = logs_->WithMessage(kMessage);
    ASSERT_EQ(logged.size(), 1u) << logs_->Text();
    EXPECT_EQ(logged[0]["level"], "info");
    EXPECT_EQ(logged[0]["perform_deletions"], false);
    EXPECT_EQ(logged[0]["replicas"], missing);
    EXPECT_EQ(Completed(*verifier, "ostrel-1", "valid"), 2);
    EXPECT_EQ(Completed(*verifier, "ostrel-2", "invalid"), 2);
    EXPECT_EQ(Completed(*verifier, "ostrel-3", "valid"), 1);
    EXPECT_EQ(Completed(*verifier, "ostrel-3", "invalid"), 1);
    EXPECT_EQ(Dequeued(*verifier, "ostrel-2"), 2);
  }

  Exec("UPDATE storage_repositories SET verified_at = NULL");
  auto verifier = Verifier(true);
  Loop loop(ctx_, [&](const Context& ctx, helper::Ticker& t) { return verifier->Run(ctx, t); });
  loop.Pass();

  EXPECT_EQ(Records(one).count("ostrel-2"), 0u);
  EXPECT_EQ(Records(one).size(), 2u);
  EXPECT_EQ(Records(two).size(), 1u);
  EXPECT_EQ(Records(two).count("ostrel-1"), 1u);
  const auto logged = logs_->WithMessage(kMessage);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1]["perform_deletions"], true);
  EXPECT_EQ(logged[1]["replicas"], missing);
  EXPECT_EQ(Completed(*verifier, "ostrel-2", "invalid"), 2);
  EXPECT_EQ(Completed(*verifier, "ostrel-3", "invalid"), 1);
  EXPECT_EQ(Completed(*verifier, "ostrel-1", "valid"), 2);
  EXPECT_TRUE(logs_->WithMessage("failed to verify replica's existence").empty()) << logs_->Text();
  EXPECT_TRUE(logs_->WithMessage("failed a background verification run").empty()) << logs_->Text();

  // The remaining replicas were just verified: the next batch has nothing
  // to do and touches no series.
  loop.Pass();
  EXPECT_EQ(Completed(*verifier, "ostrel-1", "valid"), 2);
  EXPECT_EQ(Dequeued(*verifier, "ostrel-1"), 2);

  // The reconciler schedules the repair of the dropped replicas from the
  // replicas that are left.
  auto r = reconciler::NewReconciler(logs_->Logger(), db_,
                                     std::make_shared<nodes::StaticHealthChecker>(
                                         std::map<std::string, std::vector<std::string>>{{"vs", kStorages}}),
                                     {}, {1});
  Loop reconciliation(ctx_, [&](const Context& ctx, helper::Ticker& t) { return r->Run(ctx, t); });
  reconciliation.Pass();
  std::vector<std::string> jobs;
  std::vector<uint64_t> job_ids;
  auto rows = db_->QueryContext(ctx_,
                                "SELECT id, job->>'repository_id', job->>'change', job->>'source_node_storage', "
                                "job->>'target_node_storage' FROM replication_queue ORDER BY job->>'repository_id', "
                                "job->>'target_node_storage'");
  ASSERT_TRUE(rows) << rows.error().Message();
  while (rows->Next()) {
    int64_t job_id = 0;
    std::string id, change, source, target;
    ASSERT_FALSE(rows->Scan(&job_id, &id, &change, &source, &target));
    if (id == std::to_string(one) && source == "ostrel-3") source = "ostrel-1";  // either may be the source
    jobs.push_back(id + " " + change + " " + source + "->" + target);
    job_ids.push_back(static_cast<uint64_t>(job_id));
  }
  EXPECT_EQ(jobs, (std::vector<std::string>{
                      std::to_string(one) + " update ostrel-1->ostrel-2",
                      std::to_string(two) + " update ostrel-1->ostrel-2",
                      std::to_string(two) + " update ostrel-1->ostrel-3",
                  }));

  // The replication manager works the queue until the three jobs are done.
  const datastore::ConfiguredStorages configured = {{"vs", kStorages}};
  auto queue = std::make_shared<AcknowledgedQueue>(db_);
  ReplMgr mgr = NewReplMgr(logs_->Logger(), configured, queue,
                           std::make_shared<datastore::PostgresRepositoryStore>(db_, configured),
                           std::make_shared<nodes::StaticHealthChecker>(configured), set_);
  bool completed = false;
  {
    auto [backlog_ctx, stop] = WithCancel(ctx_);
    const ExpBackoffFactory backoff(kMillisecond, 5 * kMillisecond);
    std::jthread backlog([&, backlog_ctx = backlog_ctx] { mgr.ProcessBacklog(backlog_ctx, backoff); });
    completed = queue->WaitCompleted(job_ids);
    stop();
  }
  ASSERT_TRUE(completed) << logs_->Text();

  // Git's output in a replica.
  auto git = [&](size_t server, const std::string& replica, std::vector<std::string> args) {
    args.insert(args.begin(), {testhelper::GitBuildDir(build()) + "/bin/git", "-C",
                               servers_[server].storage() + "/" + replica});
    auto out = testhelper::Run(args);
    EXPECT_TRUE(out) << out.error().Message();
    return out.value_or("");
  };
  for (const auto& [id, server] : std::vector<std::pair<int64_t, size_t>>{{one, 1}, {two, 1}, {two, 2}}) {
    const std::string replica = id == one ? "@cluster/one.git" : "@cluster/two.git";
    const std::string storage = kStorages[server];
    SCOPED_TRACE(replica + " on " + storage);
    git(server, replica, {"fsck", "--strict", "--no-dangling"});
    const std::string refs = git(server, replica, {"for-each-ref", "--format=%(objectname) %(refname)"});
    EXPECT_NE(refs, "");
    EXPECT_EQ(refs, git(0, replica, {"for-each-ref", "--format=%(objectname) %(refname)"}));
    EXPECT_EQ(git(server, replica, {"rev-parse", "--show-object-format"}), format_ + "\n");
    int64_t replica_generation = -1, repository_generation = -1;
    ASSERT_FALSE(db_->QueryRowContext(ctx_,
                                      "SELECT storage_repositories.generation, repositories.generation "
                                      "FROM storage_repositories JOIN repositories USING (repository_id) "
                                      "WHERE repository_id = $1 AND storage = $2",
                                      {id, storage})
                     .Scan(&replica_generation, &repository_generation));
    EXPECT_EQ(replica_generation, 1);
    EXPECT_EQ(repository_generation, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, VerifierOnDiskTest,
                         ::testing::Combine(::testing::Values("prev", "master"), ::testing::Values("sha1", "sha256")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

// Only replicas on healthy storages whose last verification is older than
// the interval are picked; a check that fails leaves verified_at alone and
// is tried again by the next batch.
TEST_F(VerifierTest, PickingAndFailedChecks) {
  const int64_t recent = Repository("recent.git", "recent.git", {0, 1});
  const int64_t old = Repository("old.git", "old.git", {0, 1});
  const int64_t recent_at = VerifiedHoursAgo(recent, "ostrel-1", 100);
  VerifiedHoursAgo(old, "ostrel-1", 200);
  // A storage the verifier has no connection for.
  const int64_t unknown = Repository("unknown.git", "unknown.git", {0}, {"ostrel-1", "ostrel-9"});
  Exec("UPDATE storage_repositories SET verified_at = NOW() - INTERVAL '300 hours' WHERE storage = 'ostrel-1' "
       "AND repository_id = $1",
       {unknown});
  // ostrel-3 is left out of the healthy set; ostrel-2 is healthy but its
  // server is gone.
  const int64_t failing_at = VerifiedHoursAgo(old, "ostrel-2", 200);
  servers_[1].Kill();
  auto verifier = Verifier(true, {{"vs", {"ostrel-1", "ostrel-2", "ostrel-9"}}});

  // Every series is there before the first batch.
  for (const std::string& storage : kStorages) {
    EXPECT_EQ(Dequeued(*verifier, storage), 0) << storage;
    for (const char* result : {"valid", "invalid", "error"}) EXPECT_EQ(Completed(*verifier, storage, result), 0);
  }
  EXPECT_EQ(Metric(*verifier, "ostrel_kestrane_stale_verification_leases_released_total"), 0);

  Loop loop(ctx_, [&](const Context& ctx, helper::Ticker& t) { return verifier->Run(ctx, t); });
  loop.Pass();

  EXPECT_FALSE(JustVerified(recent, "ostrel-1"));
  EXPECT_EQ(Records(recent)["ostrel-1"], (Record{recent_at, false}));
  EXPECT_TRUE(JustVerified(old, "ostrel-1"));
  EXPECT_TRUE(JustVerified(unknown, "ostrel-1"));
  for (int64_t id : {recent, old}) EXPECT_EQ(Records(id)["ostrel-3"], (Record{std::nullopt, false})) << id;
  EXPECT_EQ(Records(old)["ostrel-2"], (Record{failing_at, false}));
  EXPECT_EQ(Records(unknown)["ostrel-9"], (Record{std::nullopt, false}));

  EXPECT_EQ(Completed(*verifier, "ostrel-1", "valid"), 2);  // old.git and unknown.git
  EXPECT_EQ(Completed(*verifier, "ostrel-2", "error"), 2);  // recent.git and old.git
  EXPECT_EQ(Dequeued(*verifier, "ostrel-3"), 0);
  EXPECT_EQ(Metric(*verifier, "ostrel_kestrane_verification_jobs_completed_total",
                   {{"virtual_storage", "vs"}, {"storage", "ostrel-9"}, {"result", "error"}}),
            1);

  auto failed = logs_->WithMessage("failed to verify replica's existence");
  ASSERT_EQ(failed.size(), 3u) << logs_->Text();
  std::map<std::string, nlohmann::json> by_storage;
  for (const auto& r : failed) {
    EXPECT_EQ(r["level"], "error");
    by_storage[r["storage"].get<std::string>() + " " + r["relative_path"].get<std::string>()] = r;
  }
  const auto& no_conn = by_storage["ostrel-9 unknown.git"];
  EXPECT_EQ(no_conn["error"], R"(no connection to "vs"/"ostrel-9")");
  EXPECT_EQ(no_conn["repository_id"], unknown);
  EXPECT_EQ(no_conn["replica_path"], "unknown.git");
  EXPECT_EQ(no_conn["virtual_storage"], "vs");
  EXPECT_NE(by_storage["ostrel-2 old.git"]["error"].get<std::string>(), "");

  // The failed checks are picked again.
  loop.Pass();
  EXPECT_EQ(Completed(*verifier, "ostrel-2", "error"), 4);
  EXPECT_EQ(Completed(*verifier, "ostrel-1", "valid"), 2);
  EXPECT_EQ(Records(old)["ostrel-2"], (Record{failing_at, false}));
  EXPECT_TRUE(Is(loop.Stop(), ErrCanceled));
}

// Two routers on two pools verify each of 200 replicas once, while their
// batches run at the same time.
TEST_F(VerifierTest, TwoVerifiersShareTheWork) {
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(repositories_.CreateRepository(ctx_, i + 1, "vs", "r" + std::to_string(i) + ".git",
                                                "r" + std::to_string(i) + ".git", "ostrel-1", {"ostrel-2"}, {},
                                                true, false));
  }
  auto other_db = database_.Open();
  auto a = Verifier(false);
  auto b = NewMetadataVerifier(logs_->Logger(), other_db, connections_,
                               std::make_shared<nodes::StaticHealthChecker>(
                                   std::map<std::string, std::vector<std::string>>{{"vs", kStorages}}),
                               168 * kHour, false);
  {
    Loop loop_a(ctx_, [&](const Context& ctx, helper::Ticker& t) { return a->Run(ctx, t); });
    Loop loop_b(ctx_, [&](const Context& ctx, helper::Ticker& t) { return b->Run(ctx, t); });
    // Eight batches of 25 would do; both run five, side by side.
    for (int i = 0; i < 5; ++i) {
      std::jthread pass_b([&] { loop_b.Pass(); });
      loop_a.Pass();
    }
  }
  double dequeued = 0, invalid = 0;
  for (const auto* v : {a.get(), b.get()}) {
    for (const char* storage : {"ostrel-1", "ostrel-2"}) {
      dequeued += Dequeued(*v, storage);
      invalid += Completed(*v, storage, "invalid");
    }
  }
  EXPECT_EQ(dequeued, 200);
  EXPECT_EQ(invalid, 200);
  int64_t unverified = -1;
  ASSERT_FALSE(db_->QueryRowContext(ctx_,
                                    "SELECT COUNT(*) FROM storage_repositories "
                                    "WHERE verified_at IS NULL OR verification_leased_until IS NOT NULL")
                   .Scan(&unverified));
  EXPECT_EQ(unverified, 0);
  EXPECT_TRUE(logs_->WithMessage("failed a background verification run").empty()) << logs_->Text();
  other_db->Close();
}

// Leases over for more than 30 seconds are released 25 at a time within
// one tick; a younger one stays. Failing statements are logged and the
// loops go on.
TEST_F(VerifierTest, ReleasesExpiredLeases) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(repositories_.CreateRepository(ctx_, i + 1, "vs", "r" + std::to_string(i) + ".git",
                                                "r" + std::to_string(i) + ".git", "ostrel-1", {"ostrel-2", "ostrel-3"},
                                                {}, true, false));
  }
  const int64_t young = 21;
  ASSERT_FALSE(
      repositories_.CreateRepository(ctx_, young, "vs", "young.git", "young.git", "ostrel-1", {}, {}, true, false));
  Exec("UPDATE storage_repositories SET verification_leased_until = NOW() - INTERVAL '31 seconds'");
  Exec("UPDATE storage_repositories SET verification_leased_until = NOW() - INTERVAL '10 seconds' "
       "WHERE repository_id = $1",
       {young});

  auto verifier = Verifier(true);
  Loop releaser(ctx_, [&](const Context& ctx, helper::Ticker& t) { return verifier->RunExpiredLeaseReleaser(ctx, t); });
  releaser.Pass();

  const auto released = logs_->WithMessage("released stale verification leases");
  ASSERT_EQ(released.size(), 3u) << logs_->Text();
  std::vector<size_t> sizes;
  std::map<std::string, std::vector<std::string>> all;
  for (const auto& r : released) {
    EXPECT_EQ(r["level"], "info");
    size_t n = 0;
    for (const auto& [path, storages] : r["leases_released"]["vs"].items()) {
      for (const auto& s : storages) all[path].push_back(s.get<std::string>());
      n += storages.size();
    }
    sizes.push_back(n);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{25, 25, 10}));
  EXPECT_EQ(all.size(), 20u);
  EXPECT_EQ(all.count("young.git"), 0u);
  EXPECT_EQ(Metric(*verifier, "ostrel_kestrane_stale_verification_leases_released_total"), 60);
  EXPECT_EQ(Records(young)["ostrel-1"], (Record{std::nullopt, true}));
  EXPECT_EQ(Records(1)["ostrel-2"], (Record{std::nullopt, false}));

  // Nothing is stale now: one statement, nothing logged.
  releaser.Pass();
  EXPECT_EQ(logs_->WithMessage("released stale verification leases").size(), 3u);

  Exec("ALTER TABLE storage_repositories RENAME COLUMN verification_leased_until TO leased_until");
  releaser.Pass();
  Loop loop(ctx_, [&](const Context& ctx, helper::Ticker& t) { return verifier->Run(ctx, t); });
  loop.Pass();
  const auto release_failed = logs_->WithMessage("failed releasing expired leases");
  ASSERT_EQ(release_failed.size(), 1u);
  EXPECT_EQ(release_failed[0]["level"], "error");
  EXPECT_TRUE(release_failed[0]["error"].get<std::string>().starts_with("query execution: ")) << release_failed[0];
  const auto run_failed = logs_->WithMessage("failed a background verification run");
  ASSERT_EQ(run_failed.size(), 1u);
  EXPECT_TRUE(run_failed[0]["error"].get<std::string>().starts_with("pick jobs: query: ")) << run_failed[0];
  EXPECT_TRUE(Is(releaser.Stop(), ErrCanceled));
  EXPECT_TRUE(Is(loop.Stop(), ErrCanceled));
}

}  // namespace
}  // namespace ostrel::kestrane
