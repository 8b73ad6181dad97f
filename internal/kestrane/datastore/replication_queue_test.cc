// Both replication queues: one table of cases run against each (the
// in-memory queue's differences as its expected values), then the
// PostgreSQL queue's locking, heartbeats and races on a real server.
#include "internal/kestrane/datastore/replication_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "internal/kestrane/kestranetest/kestranetest.h"

namespace ostrel::kestrane::datastore {
namespace {

// Builds an event that holds only what a caller of Enqueue supplies. ID, State, Attempt and LockID
// stay at their defaults, so a value seen there later was set by the queue. The virtual storage is
// fixed to "vs", which the tests also pass to Dequeue. With the default path, a job for "t" has
// the lock ID "vs|t|a/b.git", and two calls with equal arguments give equal jobs, which the
// duplicate cases build on.
ReplicationEvent Job(const std::string& target, const ChangeType& change = UpdateRepo,
                     const std::string& source = "s0", const std::string& path = "a/b.git") {
  ReplicationEvent ev;
  ev.Job.Change = change;
  ev.Job.VirtualStorage = "vs";
  ev.Job.RelativePath = path;
  ev.Job.TargetNodeStorage = target;
  ev.Job.SourceNodeStorage = source;
  return ev;
}

// Keeps the order of events, so comparing the result with a vector checks the order of a Dequeue
// as well as its content.
std::vector<uint64_t> IDs(const std::vector<ReplicationEvent>& events) {
  std::vector<uint64_t> ids;
  for (const auto& ev : events) ids.push_back(ev.ID);
  return ids;
}

TEST(ReplicationJobTest, StoredForm) {
  // Params is left out, so it stays without a map and must be written as "params":null instead of
  // being dropped from the text.
  ReplicationJob job{.RepositoryID = 7, .ReplicaPath = "@cluster/7", .Change = UpdateRepo, .RelativePath = "a.git",
                     .TargetNodeStorage = "t", .SourceNodeStorage = "s", .VirtualStorage = "vs"};
  EXPECT_EQ(job.Value(),
            R"({"repository_id":7,"replica_path":"@cluster/7","change":"update","relative_path":"a.git",)"
            R"("target_node_storage":"t","source_node_storage":"s","virtual_storage":"vs","params":null})");

  // The reconciler's rows: missing keys and null give empty values.
  ReplicationJob scanned;
  // The text has no replica_path and no params, and its source_node_storage is null. All three
  // must come out as the empty values that the expected job below gets by not naming them.
  ASSERT_FALSE(scanned.Scan(std::string_view(
      R"({"repository_id":1,"virtual_storage":"vs","relative_path":"p","source_node_storage":null,)"
      R"("target_node_storage":"t","change":"delete_replica"})")));
  EXPECT_EQ(scanned, (ReplicationJob{.RepositoryID = 1, .Change = DeleteReplica, .RelativePath = "p",
                                     .TargetNodeStorage = "t", .VirtualStorage = "vs"}));
  // NULL leaves the value as it is.
  ASSERT_FALSE(job.Scan(std::nullopt));
  // The job already held ID 7 before the NULL scan, so a Scan that reset its target would show 0
  // here.
  EXPECT_EQ(job.RepositoryID, 7);

  Params params;
  ASSERT_FALSE(params.Scan(std::string_view(R"({"flag":true,"n":1})")));
  EXPECT_EQ(params.GetBool("flag").value_or(false), true);
  // A missing key and a value of the wrong type are separate errors, so a caller can tell an
  // absent flag from a malformed one.
  EXPECT_EQ(params.GetBool("missing").error().Message(), "key does not exist");
  EXPECT_EQ(params.GetBool("n").error().Message(), "value is of unexpected type number");

  // An empty state is still printed as a quoted "", so the message keeps its four parts whatever
  // the event held.
  EXPECT_EQ(ReplicationEventExistsError("", "vs", "t", "a.git").Message(),
            R"(replication event "" -> "vs" -> "t" -> "a.git" already exists)");
}

// One queue under test: the PostgreSQL one on a fresh database, or the
// in-memory one.
class QueueTest : public ::testing::TestWithParam<bool> {
 public:
  // Every parameterised test starts with an empty queue of its own, which is why tests can expect
  // the first ID to be 1. For PostgreSQL the order is fixed: the database must exist before it is
  // opened, and the queue shares the opened handle.
  QueueTest() {
    if (postgres()) {
      database_ = std::make_unique<kestranetest::Database>();
      db_ = database_->Open();
      queue_ = std::make_unique<PostgresReplicationEventQueue>(db_);
    } else {
      queue_ = NewMemoryReplicationEventQueue(config::Config{});
    }
  }
  // Closes the connection while database_ still exists. Members are destroyed in reverse order of
  // declaration, so queue_ and db_ go before database_; keep them declared in that order.
  ~QueueTest() override {
    if (db_) db_->Close();
  }
  bool postgres() const { return GetParam(); }

  // Wrapper for calls that must succeed. The streamed error() is evaluated only when the
  // expectation fails, so it is not touched on a result that holds a value. After a failure the
  // test goes on with an empty event whose ID is 0. Cases that expect an error call queue_
  // directly.
  ReplicationEvent Enqueue(const ReplicationEvent& ev) {
    auto got = queue_->Enqueue(ctx_, ev);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got.value_or(ReplicationEvent{});
  }
  std::vector<ReplicationEvent> Dequeue(const std::string& target, int count) {
    auto got = queue_->Dequeue(ctx_, "vs", target, count);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got.value_or(std::vector<ReplicationEvent>{});
  }
  std::vector<uint64_t> Acknowledge(const JobState& state, const std::vector<uint64_t>& ids) {
    auto got = queue_->Acknowledge(ctx_, state, ids);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got.value_or(std::vector<uint64_t>{});
  }

  // These members are public because the scenario lambdas are not members of the fixture and reach
  // them through a QueueTest reference.
  Context ctx_ = Context::Background();
  std::unique_ptr<kestranetest::Database> database_;
  std::shared_ptr<wxsql::DB> db_;
  std::unique_ptr<ReplicationEventQueue> queue_;
};

TEST_P(QueueTest, EnqueueStoresTheJob) {
  ReplicationEvent ev = Job("t");
  ev.Meta.Json()["correlation_id"] = "cid";
  // Five seconds of slack on either side absorbs a small difference between the clocks involved,
  // yet is far too little to hide a time zone mistake, which would move CreatedAt by many minutes
  // or hours.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  ReplicationEvent got = Enqueue(ev);
  EXPECT_EQ(got.ID, 1u);
  EXPECT_EQ(got.State, JobStateReady);
  // A new job has three attempts. Taking it uses one up, so the first Dequeue of an update reports
  // 2.
  EXPECT_EQ(got.Attempt, 3);
  EXPECT_EQ(got.LockID, "vs|t|a/b.git");
  EXPECT_EQ(got.Job, ev.Job);
  EXPECT_EQ(got.Meta, ev.Meta);
  EXPECT_FALSE(got.UpdatedAt.has_value());
  // Written as UTC and read back as such.
  EXPECT_GT(got.CreatedAt, before);
  EXPECT_LT(got.CreatedAt, std::chrono::system_clock::now() + std::chrono::seconds(5));

  // The same job while the first waits: one row in the database, a second
  // job in memory.
  ev.State = "st";
  auto again = queue_->Enqueue(ctx_, ev);
  if (postgres()) {
    ASSERT_FALSE(again.has_value());
    auto* exists = As<ReplicationEventExistsError>(again.error());
    ASSERT_NE(exists, nullptr) << again.error().Message();
    EXPECT_EQ(exists->Message(), R"(replication event "st" -> "vs" -> "t" -> "a/b.git" already exists)");
  } else {
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->ID, 2u);
  }
}

// A scenario of calls and what each queue answers.
struct Scenario {
  std::string name;
  std::function<void(QueueTest&, bool postgres)> run;
};

TEST_P(QueueTest, Scenarios) {
  const std::vector<Scenario> scenarios = {
      {"attempts go down, a delete_replica's only in memory",
       [](QueueTest& t, bool pg) {
         t.Enqueue(Job("t"));
         // Both jobs have the lock ID "vs|t|a/b.git", but they differ in their change, so a single
         // Dequeue may take both.
         t.Enqueue(Job("t", DeleteReplica));
         auto got = t.Dequeue("t", 10);
         ASSERT_EQ(got.size(), 2u);
         EXPECT_EQ(got[0].State, JobStateInProgress);
         EXPECT_TRUE(got[0].UpdatedAt.has_value());
         EXPECT_EQ(got[0].Attempt, 2);
         EXPECT_EQ(got[1].Attempt, pg ? 3 : 2);
       }},
      {"jobs of one replica and change come one at a time",
       [](QueueTest& t, bool pg) {
         // Three equal jobs: the database refuses the second and third
         // while the first waits, so they are enqueued after it was taken.
         ReplicationEvent first = t.Enqueue(Job("t"));
         // Asks for two although one job is queued: count is an upper limit, and the call returns
         // what there is.
         ASSERT_EQ(t.Dequeue("t", 2).size(), 1u);
         // A failed job with attempts left can be taken again, and it no longer counts as waiting.
         // That lets the database accept the equal job enqueued next, which leaves two candidates
         // for one lock.
         t.Acknowledge(JobStateFailed, {first.ID});
         t.Enqueue(Job("t"));
         if (pg) {
           EXPECT_EQ(IDs(t.Dequeue("t", 2)), std::vector<uint64_t>{first.ID});  // the oldest
           EXPECT_TRUE(t.Dequeue("t", 2).empty());  // the lock is held
         } else {
           EXPECT_EQ(IDs(t.Dequeue("t", 2)), std::vector<uint64_t>{first.ID});  // identical JSON
           EXPECT_EQ(t.Dequeue("t", 2).size(), 1u);  // no locks
         }
       }},
      {"one unfinished delete_replica per repository in the database",
       [](QueueTest& t, bool pg) {
         t.Enqueue(Job("t", DeleteReplica));
         // The target differs, so this is neither an equal job nor the same lock. The database
         // still refuses it through a unique index that covers the repository across its storages,
         // and the refusal arrives as a wrapped query error, not as ReplicationEventExistsError.
         auto second = t.queue_->Enqueue(t.ctx_, Job("u", DeleteReplica));
         if (pg) {
           ASSERT_FALSE(second.has_value());
           EXPECT_TRUE(second.error().Message().starts_with("query: ")) << second.error().Message();
           EXPECT_TRUE(wxsql::IsUniqueViolation(second.error(), "delete_replica_unique_index"));
         } else {
           EXPECT_TRUE(second.has_value());
         }
       }},
      {"an update and a delete_replica of one replica together",
       [](QueueTest& t, bool) {
         t.Enqueue(Job("t"));
         t.Enqueue(Job("t", DeleteReplica));
         // Holding back repeats applies per change: two jobs of one replica with different changes
         // come out of the same call.
         EXPECT_EQ(t.Dequeue("t", 2).size(), 2u);
       }},
      {"only the target's jobs; a count of 0",
       [](QueueTest& t, bool pg) {
         t.Enqueue(Job("other"));
         t.Enqueue(Job("t"));
         // The in-memory queue takes the "t" job even for a count of 0, while the database takes
         // none. The checks that follow ask for other targets, so they hold in both cases.
         EXPECT_EQ(t.Dequeue("t", 0).size(), pg ? 0u : 1u);
         EXPECT_TRUE(t.Dequeue("nobody", 10).empty());
         auto got = t.Dequeue("other", 10);
         ASSERT_EQ(got.size(), 1u);
         EXPECT_EQ(got[0].Job.TargetNodeStorage, "other");
       }},
      {"completing a job removes the waiting repeats made before it was taken",
       [](QueueTest& t, bool pg) {
         ReplicationEvent taken = t.Enqueue(Job("t"));
         // IDs of two more waiting jobs: before equals the taken job, other_source differs from it
         // only in its source. In memory they are enqueued normally. The database would refuse the
         // equal one, so there they are inserted further down.
         uint64_t before = 0, other_source = 0;
         if (!pg) {
           before = t.Enqueue(Job("t")).ID;
           other_source = t.Enqueue(Job("t", UpdateRepo, "s9")).ID;
         }
         // A count of 1 takes the oldest job, so the others are still waiting when this one is
         // completed.
         ASSERT_EQ(IDs(t.Dequeue("t", 1)), std::vector<uint64_t>{taken.ID});
         // Whether a repeat is removed depends on its creation time compared with the time the job
         // was taken. The pause keeps the two times apart, so later clearly falls after the
         // taking.
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
         ReplicationEvent later = t.Enqueue(Job("t"));  // created after it was taken: stays
         if (pg) {
           // The database keeps one waiting equal job: the others as the
           // reconciler writes them, created before the job was taken.
           for (auto [source, id] : {std::pair{"s0", &before}, std::pair{"s9", &other_source}}) {
             Error err = t.db_
                             ->QueryRowContext(t.ctx_,
                                               "INSERT INTO replication_queue (lock_id, job, created_at) "
                                               "VALUES ('vs|t|a/b.git', $1::JSONB, "
                                               "NOW() AT TIME ZONE 'UTC' - INTERVAL '1 hour') RETURNING id",
                                               {Job("t", UpdateRepo, source).Job.Value()})
                             .Scan(id);
             ASSERT_FALSE(err) << err.Message();
           }
         }
         EXPECT_EQ(t.Acknowledge(JobStateCompleted, {taken.ID}), std::vector<uint64_t>{taken.ID});
         std::set<uint64_t> left;
         // Drains the queue. In the database the remaining updates share a lock and come out one
         // per round; in memory jobs with different JSON come together. Two jobs should be left,
         // so the third round is there to bring out before if it had wrongly survived.
         for (int i = 0; i < 3; ++i) {
           auto got = t.Dequeue("t", 10);
           for (const auto& ev : got) left.insert(ev.ID);
           // "dead" takes the jobs out for good and frees their lock for the next round without
           // removing waiting repeats, as "completed" would.
           t.Acknowledge(JobStateDead, IDs(got));
         }
         // later stays because it was created after the taking, and other_source because its
         // source makes it a different job.
         EXPECT_EQ(left, (std::set<uint64_t>{later.ID, other_source}));
         EXPECT_FALSE(left.contains(before));
       }},
      {"acknowledging: refused states, unknown and repeated IDs",
       [](QueueTest& t, bool pg) {
         ReplicationEvent ev = t.Enqueue(Job("t"));
         // Only an outcome may be acknowledged. "cancelled" is a valid job state but not an
         // outcome, so both queues refuse it.
         auto cancelled = t.queue_->Acknowledge(t.ctx_, JobStateCancelled, {ev.ID});
         ASSERT_FALSE(cancelled.has_value());
         EXPECT_EQ(cancelled.error().Message(), R"(event state is not supported: "cancelled")");
         // With no IDs the call answers with an empty list before the state matters, so even
         // "cancelled" gives no error.
         EXPECT_TRUE(t.Acknowledge(JobStateCancelled, {}).empty());
         // Not taken yet.
         EXPECT_TRUE(t.Acknowledge(JobStateCompleted, {ev.ID, 999}).empty());
         ASSERT_EQ(t.Dequeue("t", 10).size(), 1u);
         EXPECT_EQ(t.Acknowledge(JobStateFailed, {ev.ID}), std::vector<uint64_t>{ev.ID});
         // Failed and not taken again.
         auto again = t.queue_->Acknowledge(t.ctx_, JobStateCompleted, {ev.ID});
         if (pg) {
           ASSERT_TRUE(again.has_value());
           EXPECT_TRUE(again->empty());
         } else {
           ASSERT_FALSE(again.has_value());
           EXPECT_EQ(again.error().Message(),
                     "event not in progress, can't be acknowledged: " + std::to_string(ev.ID) + " [failed]");
         }
         ASSERT_EQ(t.Dequeue("t", 10).size(), 1u);
         EXPECT_EQ(t.Acknowledge(JobStateDead, {ev.ID}), std::vector<uint64_t>{ev.ID});
         // The dead job is gone from both queues, so its ID is now simply unknown and gives an
         // empty list, unlike the failed job above, which was still stored.
         EXPECT_TRUE(t.Acknowledge(JobStateDead, {ev.ID}).empty());
         EXPECT_TRUE(t.Dequeue("t", 10).empty());
       }},
      {"failed with no attempt left",
       [](QueueTest& t, bool pg) {
         ReplicationEvent ev = t.Enqueue(Job("t"));
         // Uses up two of the three attempts: the calls to Dequeue leave 2 and then 1, and the one
         // after the loop leaves 0.
         for (int i = 0; i < 2; ++i) {
           ASSERT_EQ(t.Dequeue("t", 1).size(), 1u);
           t.Acknowledge(JobStateFailed, {ev.ID});
         }
         auto last = t.Dequeue("t", 1);
         ASSERT_EQ(last.size(), 1u);
         EXPECT_EQ(last[0].Attempt, 0);
         // The database accepts "failed" with no attempt left. The in-memory queue refuses and
         // changes nothing, so the job can still be acknowledged as "dead".
         auto got = t.queue_->Acknowledge(t.ctx_, JobStateFailed, {ev.ID});
         if (pg) {
           EXPECT_EQ(got.value_or(std::vector<uint64_t>{}), std::vector<uint64_t>{ev.ID});
         } else {
           ASSERT_FALSE(got.has_value());
           EXPECT_EQ(got.error().Message(), "job acknowledged as failed with no attempts left, should be 'dead'");
           EXPECT_EQ(t.Acknowledge(JobStateDead, {ev.ID}), std::vector<uint64_t>{ev.ID});  // still in progress
         }
       }},
      {"two jobs taken of one lock, acknowledged one at a time",
       [](QueueTest& t, bool pg) {
         // Both jobs are taken under the one lock "vs|t|a/b.git", so the lock has to outlive the
         // first acknowledgement and end with the last.
         ReplicationEvent update = t.Enqueue(Job("t"));
         ReplicationEvent remove = t.Enqueue(Job("t", DeleteReplica));
         ASSERT_EQ(t.Dequeue("t", 10).size(), 2u);
         t.Acknowledge(JobStateCompleted, {update.ID});
         // A third kind of change, so it is equal to neither taken job. If the database holds it
         // back, the reason can only be the lock.
         t.Enqueue(Job("t", DeleteRepo));
         EXPECT_EQ(t.Dequeue("t", 10).size(), pg ? 0u : 1u);  // the lock stays acquired
         t.Acknowledge(JobStateCompleted, {remove.ID});
         if (pg) {
           EXPECT_EQ(t.Dequeue("t", 10).size(), 1u);  // and is released now
         }
       }},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // A fresh queue per scenario.
    QueueTest* fresh = this;
    // Lives for one pass of the loop and is destroyed at the end of it, after the connection is
    // closed and the queue dropped below.
    std::unique_ptr<kestranetest::Database> database;
    if (postgres()) {
      database = std::make_unique<kestranetest::Database>();
      db_ = database->Open();
      queue_ = std::make_unique<PostgresReplicationEventQueue>(db_);
    } else {
      queue_ = NewMemoryReplicationEventQueue(config::Config{});
    }
    // A failing ASSERT inside a scenario returns only from its lambda, so the closing steps below
    // still run and the next scenario starts afresh.
    s.run(*fresh, postgres());
    if (db_) db_->Close();
    queue_.reset();
  }
}

TEST(MemoryQueueTest, NoHeartbeats) {
  auto queue = NewMemoryReplicationEventQueue(config::Config{});
  const Context ctx;
  ReplicationEvent ev = *queue->Enqueue(ctx, Job("t"));
  auto taken = *queue->Dequeue(ctx, "vs", "t", 1);
  HealthTrigger trigger(1);
  // Nothing is ever sent on trigger and ctx never ends, so an implementation that waited for a
  // heartbeat would hang here. The in-memory queue returns at once.
  EXPECT_FALSE(queue->StartHealthUpdate(ctx, trigger, taken));
  // An age limit of zero would make any job stale, yet the answer is 0, as these jobs have no
  // heartbeats. The fallback of -1 keeps an error from passing for a count of 0.
  EXPECT_EQ(queue->AcknowledgeStale(ctx, Duration()).value_or(-1), 0);
  EXPECT_EQ(queue->CleanUp(ctx).value_or(-1), 0);
  EXPECT_EQ(*queue->Acknowledge(ctx, JobStateCompleted, {ev.ID}), std::vector<uint64_t>{ev.ID});
}

TEST(MemoryQueueTest, CompletingRemovesAdjacentRepeats) {
  auto queue = NewMemoryReplicationEventQueue(config::Config{});
  const Context ctx;
  ReplicationEvent first = *queue->Enqueue(ctx, Job("t"));
  ReplicationEvent other = *queue->Enqueue(ctx, Job("t", DeleteRepo));
  // Takes both jobs in one call, since their JSON differs. other stays in progress to the end of
  // this part, so it is not among the jobs taken later.
  ASSERT_EQ(queue->Dequeue(ctx, "vs", "t", 10)->size(), 2u);
  // Stamped after the first was taken, at microsecond precision.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  queue->Enqueue(ctx, Job("t"));
  queue->Enqueue(ctx, Job("t"));
  EXPECT_EQ(*queue->Acknowledge(ctx, JobStateCompleted, {first.ID}), std::vector<uint64_t>{first.ID});
  // The two repeats were created after the first was taken: they stay.
  EXPECT_EQ(queue->Dequeue(ctx, "vs", "t", 10)->size(), 1u);

  auto q2 = NewMemoryReplicationEventQueue(config::Config{});
  ReplicationEvent a = *q2->Enqueue(ctx, Job("t"));
  q2->Enqueue(ctx, Job("t"));
  q2->Enqueue(ctx, Job("t"));
  q2->Enqueue(ctx, Job("t", DeleteRepo));
  // Takes only the first job. The two equal ones behind it were created before this moment, so
  // completing the first removes them.
  ASSERT_EQ(q2->Dequeue(ctx, "vs", "t", 1)->size(), 1u);
  EXPECT_EQ(*q2->Acknowledge(ctx, JobStateCompleted, {a.ID}), std::vector<uint64_t>{a.ID});
  auto rest = q2->Dequeue(ctx, "vs", "t", 10);
  // The repeats sit next to each other in the queue, so a removal that skipped the element after
  // an erased one would leave one behind and make this 2.
  ASSERT_EQ(rest->size(), 1u);  // both adjacent repeats went
  EXPECT_EQ(rest->front().Job.Change, DeleteRepo);
  (void)other;
}

// Runs each QueueTest case twice and names the runs, so that one queue can be picked by test
// filter, for example Queues/QueueTest.Scenarios/Memory.
INSTANTIATE_TEST_SUITE_P(Queues, QueueTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Postgres" : "Memory"; });

// ---------------------------------------------------------------------------
// The PostgreSQL queue on its own.

class PostgresQueueTest : public ::testing::Test {
 protected:
  PostgresQueueTest() : db_(database_.Open()), queue_(db_) {}
  ~PostgresQueueTest() override { db_->Close(); }

  // Returns void because ASSERT needs that. A failed statement is recorded as a failure but ends
  // only this helper, not the calling test.
  void Exec(const std::string& query, const wxsql::Args& args = {}) {
    auto res = db_->ExecContext(ctx_, query, args);
    ASSERT_TRUE(res.has_value()) << query << ": " << res.error().Message();
  }
  int64_t Count(const std::string& query) {
    // Starts at -1, a value COUNT(*) cannot give, so a failed query does not look like an empty
    // table.
    int64_t n = -1;
    Error err = db_->QueryRowContext(ctx_, query).Scan(&n);
    EXPECT_FALSE(err) << err.Message();
    return n;
  }

  kestranetest::Database database_;
  std::shared_ptr<wxsql::DB> db_;
  PostgresReplicationEventQueue queue_;
  Context ctx_ = Context::Background();
};

TEST_F(PostgresQueueTest, DequeueMatchesStorageNamesLiterally) {
  // "_" and "%" are LIKE wildcards: node_1 must not take node-1's job.
  for (const char* target : {"node-1", "node_1", "nodeX1", "node%", "node\\"}) {
    ASSERT_TRUE(queue_.Enqueue(ctx_, Job(target)).has_value());
  }
  for (const char* target : {"node_1", "node%", "node\\"}) {
    auto got = queue_.Dequeue(ctx_, "vs", target, 10);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->size(), 1u) << target;
    EXPECT_EQ(got->front().Job.TargetNodeStorage, target);
  }
}

TEST_F(PostgresQueueTest, CleanUp) {
  // Sets up three locks: "held" is acquired by a taken job, "waiting" has a job that still needs
  // it, and "done" is left over once its job is completed. Only the last may be deleted, hence 1
  // removed and 2 left.
  ReplicationEvent held = *queue_.Enqueue(ctx_, Job("held"));
  ASSERT_EQ(queue_.Dequeue(ctx_, "vs", "held", 1)->size(), 1u);
  queue_.Enqueue(ctx_, Job("waiting"));
  ReplicationEvent done = *queue_.Enqueue(ctx_, Job("done"));
  ASSERT_EQ(queue_.Dequeue(ctx_, "vs", "done", 1)->size(), 1u);
  ASSERT_EQ(*queue_.Acknowledge(ctx_, JobStateCompleted, {done.ID}), std::vector<uint64_t>{done.ID});
  // A job row without a lock ID does not keep unused locks alive.
  Exec("INSERT INTO replication_queue (job) VALUES ('{}')");

  EXPECT_EQ(queue_.CleanUp(ctx_).value_or(-1), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM replication_queue_lock WHERE id = 'vs|done|a/b.git'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM replication_queue_lock"), 2);
  (void)held;
}

TEST_F(PostgresQueueTest, StaleJobs) {
  ReplicationEvent ev = *queue_.Enqueue(ctx_, Job("t"));
  ASSERT_EQ(queue_.Dequeue(ctx_, "vs", "t", 1)->size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The heartbeat is about 20 ms old: fresh against a limit of 60 s, stale against 10 ms. Nothing
  // refreshes it, as this test never starts StartHealthUpdate.
  EXPECT_EQ(queue_.AcknowledgeStale(ctx_, Duration(std::chrono::seconds(60))).value_or(-1), 0);
  EXPECT_EQ(queue_.AcknowledgeStale(ctx_, Duration(std::chrono::milliseconds(10))).value_or(-1), 1);
  // The job went from 3 attempts to 2 when it was taken. Going stale uses up no further attempt;
  // it turns the job into a failed one that can be taken again.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM replication_queue WHERE state = 'failed' AND attempt = 2"), 1);

  // Taken twice more and never beating: gone.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(queue_.Dequeue(ctx_, "vs", "t", 1)->size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(queue_.AcknowledgeStale(ctx_, Duration(std::chrono::milliseconds(10))).value_or(-1), 1);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM replication_queue"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM replication_queue_lock WHERE acquired"), 0);
  (void)ev;
}

TEST_F(PostgresQueueTest, HeartbeatKeepsAJob) {
  ReplicationEvent ev = *queue_.Enqueue(ctx_, Job("t"));
  auto taken = *queue_.Dequeue(ctx_, "vs", "t", 1);
  HealthTrigger trigger(1);
  auto [ctx, cancel] = WithCancel(ctx_);
  // Starts out as an error, so the check after the join passes only if StartHealthUpdate has
  // returned and replaced it.
  Error beat_err = NewError("not returned");
  std::thread beat([&, ctx = ctx] { beat_err = queue_.StartHealthUpdate(ctx, trigger, taken); });
  std::atomic<bool> ticking = true;
  // Ticks every 10 ms on a thread of its own until ticking is cleared. The result of TrySend is
  // ignored: a tick that is not accepted does no harm, as another soon follows.
  std::thread ticker([&] {
    while (ticking) {
      trigger.TrySend(std::chrono::system_clock::now());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // The wait is twice the limit of 150 ms used below. Without heartbeats the job would be about
  // 300 ms old and count as stale, so the 0 shows that the beats reached the database.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(queue_.AcknowledgeStale(ctx_, Duration(std::chrono::milliseconds(150))).value_or(-1), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM replication_queue WHERE state = 'in_progress'"), 1);

  // Acknowledged by someone else: the heartbeat ends on its own.
  ASSERT_EQ(*queue_.Acknowledge(ctx_, JobStateCompleted, {ev.ID}), std::vector<uint64_t>{ev.ID});
  // Joined while the ticker still runs, because the heartbeat notices that its job is gone only
  // when a tick makes it try a refresh. Stopping the ticker first could leave this join waiting
  // forever.
  beat.join();
  EXPECT_FALSE(beat_err) << beat_err.Message();
  ticking = false;
  ticker.join();

  // Cancelling ends a heartbeat without error.
  queue_.Enqueue(ctx_, Job("t"));
  auto again = *queue_.Dequeue(ctx_, "vs", "t", 1);
  // The ticker has stopped and the job stays in progress, so only the cancellation can end this
  // heartbeat. It may come before or after the thread enters StartHealthUpdate; either way the
  // call must return without error.
  std::thread beat2([&, ctx = ctx] { beat_err = queue_.StartHealthUpdate(ctx, trigger, again); });
  cancel();
  beat2.join();
  EXPECT_FALSE(beat_err) << beat_err.Message();
  // With no events there is nothing to keep alive, so the call returns at once, although ctx_ is
  // not cancelled and no tick will come.
  EXPECT_FALSE(queue_.StartHealthUpdate(ctx_, trigger, {}));
}

TEST_F(PostgresQueueTest, RacingDequeuesTakeEachJobOnceAndOneJobPerLock) {
  // 1,000 jobs of 100 replicas, as the reconciler inserts them.
  Exec(R"(
WITH locks AS (
  INSERT INTO replication_queue_lock (id)
  SELECT 'vs|t|r' || n || '.git' FROM generate_series(1, 100) AS n
  RETURNING id
)
INSERT INTO replication_queue (lock_id, job)
SELECT 'vs|t|r' || (n % 100 + 1) || '.git',
  jsonb_build_object('change', 'update', 'virtual_storage', 'vs', 'relative_path', 'r' || (n % 100 + 1) || '.git',
                     'target_node_storage', 't', 'source_node_storage', 's')
FROM generate_series(1, 1000) AS n)");
  // Guards held and taken, which all workers share. errors needs no lock: each worker writes only
  // its own slot, and the slots are read after the joins.
  std::mutex mu;
  std::set<std::string> held;
  // A multiset, so that a job taken twice is counted twice instead of vanishing.
  std::multiset<uint64_t> taken;
  std::atomic<bool> overlap = false;
  std::vector<std::thread> workers;
  std::vector<Error> errors(8);
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      // An empty answer does not mean the work is done, since other workers may hold the locks of
      // all jobs left. A worker therefore stops only after 50 empty answers in a row, roughly 100
      // ms, and any job it gets resets the count.
      for (int idle = 0; idle < 50;) {
        auto got = queue_.Dequeue(ctx_, "vs", "t", 10);
        if (!got) {
          errors[w] = got.error();
          return;
        }
        if (got->empty()) {
          ++idle;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        idle = 0;
        {
          std::lock_guard lock(mu);
          for (const auto& ev : *got) {
            taken.insert(ev.ID);
            // The insert fails if the lock is already in the set, whether from another worker's
            // batch or from a second job in this one. Both break the rule of one job per lock.
            if (!held.insert(ev.LockID).second) overlap = true;
          }
        }
        // "Working" on the jobs: another worker taking one of these
        // locks meanwhile is seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
          // The locks leave held before the jobs are acknowledged. Acknowledging frees them in the
          // database, so in the opposite order another worker could rightly take one before it was
          // erased here and be reported as an overlap.
          std::lock_guard lock(mu);
          for (const auto& ev : *got) held.erase(ev.LockID);
        }
        // "dead" removes only the job itself, so every job is taken.
        auto acked = queue_.Acknowledge(ctx_, JobStateDead, IDs(*got));
        if (!acked) {
          errors[w] = acked.error();
          return;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  for (const Error& err : errors) EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(overlap);
  // The two sizes work together: 1000 takings in total and 1000 distinct IDs mean that each job
  // was taken exactly once.
  EXPECT_EQ(taken.size(), 1000u);
  EXPECT_EQ(std::set<uint64_t>(taken.begin(), taken.end()).size(), 1000u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM replication_queue"), 0);
}

TEST_F(PostgresQueueTest, RacingAcknowledgementsReturnAJobOnce) {
  for (int round = 0; round < 20; ++round) {
    ReplicationEvent ev = *queue_.Enqueue(ctx_, Job("t"));
    ASSERT_EQ(queue_.Dequeue(ctx_, "vs", "t", 1)->size(), 1u);
    std::atomic<int> returned = 0;
    std::vector<std::thread> racers;
    for (int i = 0; i < 2; ++i) {
      racers.emplace_back([&] {
        // Even rounds complete the job and odd rounds fail it, so both outcomes are raced. The two
        // threads send the same ID, and only one of them may get it back.
        auto got = queue_.Acknowledge(ctx_, round % 2 ? JobStateFailed : JobStateCompleted, {ev.ID});
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        returned += static_cast<int>(got->size());
      });
    }
    for (auto& r : racers) r.join();
    EXPECT_EQ(returned, 1) << round;
    // A failed job stays stored and can be taken again. Being older, it would be the one taken in
    // the next round, and the new job's ID would then not be in progress.
    Exec("DELETE FROM replication_queue");
  }
}

TEST_F(PostgresQueueTest, EqualEnqueuesInOverlappingTransactions) {
  auto tx1 = db_->BeginTx(ctx_);
  auto tx2 = db_->BeginTx(ctx_);
  ASSERT_TRUE(tx1 && tx2);
  std::shared_ptr<wxsql::Tx> t1 = std::move(*tx1), t2 = std::move(*tx2);
  // The queue needs only a Querier, so it can run on a transaction as well. Its statements then
  // take effect for others at that transaction's commit.
  PostgresReplicationEventQueue q1(t1), q2(t2);
  ASSERT_TRUE(q1.Enqueue(ctx_, Job("t")).has_value());
  // The second waits on the first's lock row, and its check cannot see the
  // first's job: both are stored.
  Result<ReplicationEvent> second = std::unexpected(NewError("not run"));
  std::thread other([&] { second = q2.Enqueue(ctx_, Job("t")); });
  // Gives the second Enqueue time to start and block on the first one's uncommitted lock row. If
  // it started after the commit, it would see the first job and refuse its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The commit has to come before the join: the other thread waits for this transaction to end, so
  // joining first would never return.
  ASSERT_FALSE(t1->Commit());
  other.join();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  ASSERT_FALSE(t2->Commit());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM replication_queue"), 2);

  auto first = *queue_.Dequeue(ctx_, "vs", "t", 10);
  // Two equal jobs are stored, but they share one lock and one change, so a call for up to ten
  // takes just one.
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(queue_.Acknowledge(ctx_, JobStateCompleted, IDs(first))->size(), 1u);
  // Completing the taken job also removes its equal, which was created before the taking, so the
  // duplicate that slipped in does not cause a second replication.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM replication_queue"), 0);
}

}  // namespace
}  // namespace ostrel::kestrane::datastore
