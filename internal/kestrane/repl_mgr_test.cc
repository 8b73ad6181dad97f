// The replication manager: its construction and job errors on their own,
// then its loops over a real queue, three real servers and real
// repositories.
#include "internal/kestrane/repl_mgr.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/os.h"
#include "internal/featureflag/featureflag.h"
#include "internal/kestrane/datastore/memory_repository_store.h"
#include "internal/kestrane/kestranetest/servers_fixture.h"
#include "internal/ostrel/config/prometheus/prometheus.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"
#include "objectpool.ostrel.h"

namespace ostrel::kestrane {
namespace {

using datastore::ReplicationEvent;

constexpr char kToken[] = "the-nodes-secret";
const std::string kPool = "@pools/ab/cd/abcd" + std::string(60, 'e') + ".git";

const std::string kHistory = std::string(kestranetest::kMainCommit) + std::string(kestranetest::kKeptCommit);

// The sample count of a histogram series by its "type" label.
std::map<std::string, uint64_t> Counts(::prometheus::Registry& registry, const std::string& name) {
  std::map<std::string, uint64_t> out;
  for (const auto& family : registry.Collect()) {
    if (family.name != name) continue;
    for (const auto& metric : family.metric) {
      for (const auto& label : metric.label) {
        if (label.name == "type") out[label.value] = metric.histogram.sample_count;
      }
    }
  }
  return out;
}

TEST(ExpBackoffFactoryTest, DoublesUpToMaxAndResets) {
  const ExpBackoffFactory factory(kSecond, 5 * kSecond);
  auto [backoff, reset] = factory.Create();
  auto [other, other_reset] = factory.Create();
  std::vector<Duration> got;
  for (int i = 0; i < 5; ++i) got.push_back(backoff());
  EXPECT_EQ(got, (std::vector<Duration>{kSecond, 2 * kSecond, 4 * kSecond, 5 * kSecond, 5 * kSecond}));
  EXPECT_EQ(other(), kSecond);
  reset();
  EXPECT_EQ(backoff(), kSecond);
  EXPECT_EQ(backoff(), 2 * kSecond);
}

TEST(NewReplMgrTest, WorkersAtMostTheSmallestVirtualStorage) {
  const std::map<std::string, std::vector<std::string>> storages = {{"small", {"a", "b"}},
                                                                    {"large", {"a", "b", "c", "d"}}};
  for (unsigned workers : {1u, 3u}) {
    auto logs = testhelper::LogCapture::New();
    NewReplMgr(logs->Logger(), storages, nullptr, nullptr, nullptr, {},
               {WithParallelStorageProcessingWorkers(workers)});
    const auto records = logs->Records();
    if (workers == 1) {
      EXPECT_TRUE(records.empty()) << logs->Text();
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << logs->Text();
    EXPECT_EQ(records[0].value("msg", ""),
              "parallel processing workers decreased from 3 configured with config to 2 according to minumal "
              "amount of storages in the virtual storage \"small\"");
    EXPECT_EQ(records[0].value("level", ""), "info");
    EXPECT_EQ(records[0].value("component", ""), "replication_manager");
  }
}

// Jobs that fail before any call: the errors, the delay observed for each
// and the latency for none.
TEST(ProcessReplicationEventTest, JobsThatCannotRun) {
  auto store = std::make_shared<datastore::MockRepositoryStore>();
  store->GetReplicaPathFunc = [](const Context&, int64_t id) -> Result<std::string> {
    if (id == 7) return std::string("@cluster/7.git");
    return std::unexpected(datastore::ErrRepositoryNotFound);
  };
  ::prometheus::Registry registry;
  const prometheus::Config cfg;
  auto delay = metrics::RegisterReplicationDelay(cfg, registry);
  auto latency = metrics::RegisterReplicationLatency(cfg, registry);
  ASSERT_FALSE(delay.err);
  ASSERT_FALSE(latency.err);
  ReplMgr mgr = NewReplMgr(log::Logger(), {{"vs", {"a"}}}, nullptr, store, nullptr, {},
                           {WithDelayMetric(delay.vec), WithLatencyMetric(latency.vec)});

  struct Case {
    int64_t id;
    std::string change, want;
  };
  const std::vector<Case> cases = {
      {8, "update", "choose replica path: get replica path: repository not found"},
      {7, "create", "unknown replication change type encountered: \"create\""},
      {7, "update", "no connection to source node \"vs\"/\"b\""},
  };
  for (const Case& c : cases) {
    ReplicationEvent event;
    event.CreatedAt = std::chrono::system_clock::now();
    event.Job = {.RepositoryID = c.id, .Change = c.change, .RelativePath = "p.git", .TargetNodeStorage = "a",
                 .SourceNodeStorage = "b", .VirtualStorage = "vs"};
    EXPECT_EQ(mgr.ProcessReplicationEvent(Context::Background(), event, nullptr).Message(), c.want);
  }
  using C = std::map<std::string, uint64_t>;
  EXPECT_EQ(Counts(registry, "ostrel_kestrane_replication_delay"),
            (C{{"create", 1}, {"delete", 0}, {"delete_replica", 0}, {"update", 2}}));
  EXPECT_EQ(Counts(registry, "ostrel_kestrane_replication_latency"),
            (C{{"create", 0}, {"delete", 0}, {"delete_replica", 0}, {"update", 0}}));

  // The in-flight series went up and back down.
  bool found = false;
  for (const auto& family : mgr.Collect()) {
    EXPECT_EQ(family.name, "ostrel_kestrane_replication_jobs");
    EXPECT_EQ(family.help, "Number of replication jobs in flight.");
    for (const auto& metric : family.metric) {
      found = true;
      EXPECT_EQ(metric.gauge.value, 0);
    }
  }
  EXPECT_TRUE(found);
}

// A health view the test changes.
class SwitchableHealth final : public nodes::HealthChecker {
 public:
  explicit SwitchableHealth(std::map<std::string, std::vector<std::string>> healthy) : healthy_(std::move(healthy)) {}
  std::map<std::string, std::vector<std::string>> HealthyNodes() override {
    std::lock_guard lock(mu_);
    return healthy_;
  }
  void Set(std::map<std::string, std::vector<std::string>> healthy) {
    std::lock_guard lock(mu_);
    healthy_ = std::move(healthy);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> healthy_;
};

// A real queue, with a record of what the manager asked of it.
class WatchedQueue final : public datastore::ReplicationEventQueue {
 public:
  explicit WatchedQueue(std::shared_ptr<datastore::ReplicationEventQueue> inner) : inner_(std::move(inner)) {}

  struct Acknowledgement {
    std::string state;
    std::vector<uint64_t> ids;
    bool operator==(const Acknowledgement&) const = default;
  };

  Result<ReplicationEvent> Enqueue(const Context& ctx, const ReplicationEvent& event) override {
    return inner_->Enqueue(ctx, event);
  }
  Result<std::vector<ReplicationEvent>> Dequeue(const Context& ctx, const std::string& virtual_storage,
                                                const std::string& node_storage, int count) override {
    auto got = inner_->Dequeue(ctx, virtual_storage, node_storage, count);
    std::lock_guard lock(mu_);
    dequeued_[node_storage]++;
    if (got && !got->empty()) batches_[node_storage].emplace_back();
    return got;
  }
  Result<std::vector<uint64_t>> Acknowledge(const Context& ctx, const datastore::JobState& state,
                                            const std::vector<uint64_t>& ids) override {
    auto got = inner_->Acknowledge(ctx, state, ids);
    std::lock_guard lock(mu_);
    if (got) {
      for (uint64_t id : *got) states_[id] = state;
    }
    // The batch being acknowledged is the last one of its storage.
    for (auto& [storage, batches] : batches_) {
      for (uint64_t id : ids) {
        if (storageOf_.contains(id) && storageOf_[id] == storage) {
          batches.back().push_back({state, ids});
          break;
        }
      }
    }
    cv_.notify_all();
    return got;
  }
  Error StartHealthUpdate(const Context& ctx, datastore::HealthTrigger& trigger,
                          const std::vector<ReplicationEvent>& events) override {
    return inner_->StartHealthUpdate(ctx, trigger, events);
  }
  Result<int64_t> AcknowledgeStale(const Context& ctx, Duration stale_after) override {
    return inner_->AcknowledgeStale(ctx, stale_after);
  }
  Result<int64_t> CleanUp(const Context& ctx) override { return inner_->CleanUp(ctx); }

  // Queues a job and remembers its target.
  uint64_t Add(const Context& ctx, const ReplicationEvent& event) {
    auto got = inner_->Enqueue(ctx, event);
    EXPECT_TRUE(got) << got.error().Message();
    std::lock_guard lock(mu_);
    storageOf_[got->ID] = event.Job.TargetNodeStorage;
    return got->ID;
  }
  // Waits until each job was last acknowledged with its state; false
  // after a minute.
  bool WaitFor(const std::map<uint64_t, std::string>& want) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] {
      for (const auto& [id, state] : want) {
        if (!states_.contains(id) || states_.at(id) != state) return false;
      }
      return true;
    });
  }
  int Dequeued(const std::string& storage) {
    std::lock_guard lock(mu_);
    return dequeued_[storage];
  }
  // The acknowledgements of each batch taken for the storage.
  std::vector<std::vector<Acknowledgement>> Batches(const std::string& storage) {
    std::lock_guard lock(mu_);
    return batches_[storage];
  }

 private:
  std::shared_ptr<datastore::ReplicationEventQueue> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> dequeued_;
  std::map<uint64_t, std::string> states_;
  std::map<uint64_t, std::string> storageOf_;
  std::map<std::string, std::vector<std::vector<Acknowledgement>>> batches_;
};

// The router's back-off with short waits, recording each storage's waits
// and resets ("1ms", "reset"). Storages are numbered in the order their
// entries were made, which is configuration order.
class RecordingBackoff final : public BackoffFactory {
 public:
  std::pair<BackoffFunc, BackoffResetFunc> Create() const override {
    std::lock_guard lock(mu_);
    const size_t index = created_++;
    auto [backoff, reset] = inner_.Create();
    return {[this, index, backoff = backoff] {
              const Duration wait = backoff();
              Record(index, wait.String());
              return wait;
            },
            [this, index, reset = reset] {
              reset();
              Record(index, "reset");
            }};
  }
  // Waits until the storage has at least n events; them.
  std::vector<std::string> WaitFor(size_t index, size_t n) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(1), [&] { return events_[index].size() >= n; });
    return events_[index];
  }

 private:
  void Record(size_t index, std::string event) const {
    std::lock_guard lock(mu_);
    events_[index].push_back(std::move(event));
    cv_.notify_all();
  }

  const ExpBackoffFactory inner_{kMillisecond, 5 * kMillisecond};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable size_t created_ = 0;
  mutable std::map<size_t, std::vector<std::string>> events_;
};

// Three servers "ostrel-1" to "ostrel-3" behind "vs", the PostgreSQL queue
// and store on a fresh database, and a manager over them. The parameter is
// the servers' Git build.
class ReplMgrTest : public ::testing::TestWithParam<std::string>, public kestranetest::ServersFixture {
 protected:
  ReplMgrTest()
      : ServersFixture(GetParam(), {.count = 3, .token = kToken}, 3 * kMinute),
        store_(std::make_shared<datastore::PostgresRepositoryStore>(db_, storages_)),
        queue_(std::make_shared<WatchedQueue>(std::make_shared<datastore::PostgresReplicationEventQueue>(db_))) {}
  ~ReplMgrTest() override {
    StopBacklog();
    EXPECT_EQ(logs_->Text().find(kToken), std::string::npos) << logs_->Text();
  }

  void Repository(size_t server, const std::string& relative_path, const std::string& format = "sha1") {
    InitRepository(server, relative_path, format, kHistory);
  }

  // A repository recorded with its replica at replica_path and ostrel-1's
  // replica at generation 2.
  void Record(int64_t id, const std::string& relative_path, const std::string& replica_path) {
    ASSERT_FALSE(
        store_->CreateRepository(ctx_, id, "vs", relative_path, replica_path, "ostrel-1", {}, {}, true, false));
    ASSERT_FALSE(store_->SetGeneration(ctx_, id, "ostrel-1", relative_path, 2));
  }
  int64_t Generation(int64_t id, const std::string& storage) {
    auto g = store_->GetGeneration(ctx_, id, storage);
    EXPECT_TRUE(g) << g.error().Message();
    return g.value_or(-2);
  }

  static ReplicationEvent Job(int64_t id, const std::string& relative_path, const std::string& target,
                              const datastore::ChangeType& change = datastore::UpdateRepo) {
    ReplicationEvent event;
    event.Job = {.RepositoryID = id, .Change = change, .RelativePath = relative_path, .TargetNodeStorage = target,
                 .SourceNodeStorage = "ostrel-1", .VirtualStorage = "vs"};
    return event;
  }

  ReplMgr Manager(std::shared_ptr<datastore::RepositoryStore> store = nullptr) {
    return NewReplMgr(logs_->Logger(), storages_, queue_, store ? store : store_, health_, set_);
  }
  void StartBacklog(ReplMgr mgr) {
    auto [ctx, cancel] = WithCancel(ctx_);
    stop_ = cancel;
    backlog_ = std::jthread([mgr, ctx, this] { mgr.ProcessBacklog(ctx, backoff_); });
  }
  void StopBacklog() {
    if (stop_) stop_();
    if (backlog_.joinable()) backlog_.join();
  }
  const std::map<std::string, std::vector<std::string>> storages_ = {{"vs", {"ostrel-1", "ostrel-2", "ostrel-3"}}};
  std::shared_ptr<datastore::PostgresRepositoryStore> store_;
  std::shared_ptr<WatchedQueue> queue_;
  std::shared_ptr<SwitchableHealth> health_ =
      std::make_shared<SwitchableHealth>(std::map<std::string, std::vector<std::string>>(storages_));
  RecordingBackoff backoff_;
  CancelFunc stop_;
  std::jthread backlog_;
};

// Every kind of job through the queue: replicas of both object formats
// and in a pool are copied with the source's references and recorded at
// its generation; targets not behind are left alone; an invalid source
// loses its record; a replica is removed; failures end failed or dead by
// their attempts, each state of a batch acknowledged once.
TEST_P(ReplMgrTest, ProcessBacklog) {
  for (size_t server : {0, 1, 2}) {
    Repository(server, "origin.git");
    CreateObjectPoolRequest req;
    req.mutable_object_pool()->mutable_repository()->set_storage_name(Node(server).Storage);
    req.mutable_object_pool()->mutable_repository()->set_relative_path(kPool);
    req.mutable_origin()->set_storage_name(Node(server).Storage);
    req.mutable_origin()->set_relative_path("origin.git");
    auto created = ObjectPoolServiceClient(Node(server).Connection).CreateObjectPool(ctx_, req);
    ASSERT_TRUE(created) << created.error().Message();
  }
  // Replicas lie at paths of their own, which only the store knows.
  Repository(0, "replicas/1.git", "sha1");
  Record(1, "project/sha1.git", "replicas/1.git");
  Repository(0, "replicas/2.git", "sha256");
  Record(2, "project/sha256.git", "replicas/2.git");
  Git({"clone", "--quiet", "--bare", "--no-local", Path(0, "origin.git"), Path(0, "replicas/3.git")});
  {
    LinkRepositoryToObjectPoolRequest link;
    link.mutable_object_pool()->mutable_repository()->set_storage_name("ostrel-1");
    link.mutable_object_pool()->mutable_repository()->set_relative_path(kPool);
    link.mutable_repository()->set_storage_name("ostrel-1");
    link.mutable_repository()->set_relative_path("replicas/3.git");
    auto linked = ObjectPoolServiceClient(Node(0).Connection).LinkRepositoryToObjectPool(ctx_, link);
    ASSERT_TRUE(linked) << linked.error().Message();
  }
  Record(3, "project/pooled.git", "replicas/3.git");
  // Up to date on ostrel-2 already: no copy is made.
  Repository(0, "replicas/4.git");
  Record(4, "project/equal.git", "replicas/4.git");
  ASSERT_FALSE(store_->SetGeneration(ctx_, 4, "ostrel-2", "project/equal.git", 2));
  // Recorded on ostrel-1 but missing there.
  Record(5, "project/gone.git", "replicas/5.git");
  ASSERT_FALSE(store_->SetGeneration(ctx_, 5, "ostrel-3", "project/gone.git", 1));
  // To be removed from ostrel-3.
  Repository(2, "replicas/6.git");
  Record(6, "project/doomed.git", "replicas/6.git");
  ASSERT_FALSE(store_->SetGeneration(ctx_, 6, "ostrel-3", "project/doomed.git", 2));

  std::map<uint64_t, std::string> want;
  std::vector<uint64_t> copies;
  for (int64_t id : {1, 2, 3}) {
    const std::string path = std::vector<std::string>{"", "sha1", "sha256", "pooled"}[id];
    for (const std::string target : {"ostrel-2", "ostrel-3"}) {
      ReplicationEvent event = Job(id, "project/" + path + ".git", target);
      if (id == 1) event.Meta = datastore::Params(nlohmann::ordered_json{{"correlation_id", "the-correlation-id"}});
      copies.push_back(queue_->Add(ctx_, event));
      want[copies.back()] = "completed";
    }
  }
  want[queue_->Add(ctx_, Job(4, "project/equal.git", "ostrel-2"))] = "completed";
  want[queue_->Add(ctx_, Job(5, "project/gone.git", "ostrel-2"))] = "completed";
  want[queue_->Add(ctx_, Job(6, "project/doomed.git", "ostrel-3", datastore::DeleteReplica))] = "completed";
  // Failing jobs: the first attempt of the one with 2 left fails and the
  // second is its last; the other has its last attempt now.
  const uint64_t retried = queue_->Add(ctx_, Job(1, "project/other.git", "ostrel-2", datastore::CreateRepo));
  const uint64_t last = queue_->Add(ctx_, Job(99, "project/unknown.git", "ostrel-2"));
  Exec("UPDATE replication_queue SET attempt = 2 WHERE id = $1", {static_cast<int64_t>(retried)});
  Exec("UPDATE replication_queue SET attempt = 1 WHERE id = $1", {static_cast<int64_t>(last)});
  want[retried] = "dead";
  want[last] = "dead";

  StartBacklog(Manager());
  ASSERT_TRUE(queue_->WaitFor(want));
  StopBacklog();

  for (int64_t id : {1, 2, 3}) {
    const std::string replica = "replicas/" + std::to_string(id) + ".git";
    for (size_t target : {1, 2}) {
      SCOPED_TRACE(replica + " on ostrel-" + std::to_string(target + 1));
      Git({"-C", Path(target, replica), "fsck", "--no-dangling"});
      EXPECT_EQ(Refs(target, replica), Refs(0, replica));
      EXPECT_EQ(Generation(id, "ostrel-" + std::to_string(target + 1)), 2);
    }
  }
  EXPECT_EQ(Git({"-C", Path(1, "replicas/2.git"), "rev-parse", "--show-object-format"}), "sha256\n");
  for (size_t target : {1, 2}) {
    auto alternates = os::ReadFile(Path(target, "replicas/3.git") + "/objects/info/alternates");
    ASSERT_TRUE(alternates) << alternates.error().Message();
    EXPECT_NE(alternates->find(kPool + "/objects"), std::string::npos) << *alternates;
  }
  EXPECT_FALSE(Exists(1, "replicas/4.git"));
  EXPECT_EQ(Generation(5, "ostrel-1"), -1);
  EXPECT_EQ(Generation(5, "ostrel-3"), 1);
  EXPECT_FALSE(Exists(2, "replicas/6.git"));
  EXPECT_EQ(Generation(6, "ostrel-3"), -1);

  // ostrel-2's first batch held every one of its jobs: one
  // acknowledgement per state. Its second retried the failed job alone.
  const auto batches = queue_->Batches("ostrel-2");
  ASSERT_GE(batches.size(), 2u);
  ASSERT_EQ(batches[0].size(), 3u);
  EXPECT_EQ(batches[0][0].state, "completed");
  EXPECT_EQ(batches[0][0].ids.size(), 5u);
  EXPECT_EQ(batches[0][1], (WatchedQueue::Acknowledgement{"dead", {last}}));
  EXPECT_EQ(batches[0][2], (WatchedQueue::Acknowledgement{"failed", {retried}}));
  EXPECT_EQ(batches[1], (std::vector<WatchedQueue::Acknowledgement>{{"dead", {retried}}}));

  // The jobs' log records, with the correlation ID from their metadata,
  // which the servers saw too.
  size_t correlated = 0;
  for (const auto& record : logs_->WithMessage("replication job processing started")) {
    EXPECT_EQ(record.value("component", ""), "replication_manager");
    ASSERT_TRUE(record.contains("event")) << record.dump();
    if (record["event"]["Job"]["repository_id"] == 1 && record["event"]["Job"]["change"] == "update") {
      EXPECT_EQ(record.value("correlation_id", ""), "the-correlation-id");
      ++correlated;
    } else {
      EXPECT_EQ(record.value("correlation_id", "-"), "");
    }
  }
  EXPECT_EQ(correlated, 2u);
  EXPECT_TRUE(servers_[1].logged({"the-correlation-id", "ReplicateRepository"}));
  const auto finished = logs_->WithMessage("replication job processing finished");
  size_t failures = 0;
  for (const auto& record : finished) {
    if (record.value("level", "") != "error") continue;
    ++failures;
    const std::string err = record.value("error", "");
    EXPECT_TRUE(err == "unknown replication change type encountered: \"create\"" ||
                err == "choose replica path: get replica path: repository not found")
        << err;
  }
  EXPECT_EQ(failures, 3u);
}

// A storage that is not healthy is never asked for jobs and backs off
// longer and longer; once healthy its batch is taken and its back-off
// starts again.
TEST_P(ReplMgrTest, UnhealthyStorageBacksOff) {
  Repository(0, "replicas/1.git");
  Record(1, "project/repo.git", "replicas/1.git");
  const uint64_t id = queue_->Add(ctx_, Job(1, "project/repo.git", "ostrel-2"));
  health_->Set({{"vs", {"ostrel-1", "ostrel-3"}}});
  StartBacklog(Manager());

  const auto waits = backoff_.WaitFor(1, 5);
  EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 5),
            (std::vector<std::string>{"1ms", "2ms", "4ms", "5ms", "5ms"}));
  EXPECT_EQ(queue_->Dequeued("ostrel-2"), 0);
  // Healthy storages without work back off too, but were asked.
  EXPECT_GE(backoff_.WaitFor(0, 2).size(), 2u);
  EXPECT_GE(queue_->Dequeued("ostrel-1"), 1);

  health_->Set({{"vs", {"ostrel-1", "ostrel-2", "ostrel-3"}}});
  ASSERT_TRUE(queue_->WaitFor({{id, "completed"}}));
  // The job resets the storage's back-off, and its next wait starts from
  // the shortest again. The waits go on meanwhile: the reset is looked for
  // among all of them, not only the latest.
  std::vector<std::string> events;
  auto reset = events.end();
  for (size_t n = 6;; ++n) {
    events = backoff_.WaitFor(1, n);
    reset = std::find(events.begin(), events.end(), "reset");
    if (reset != events.end() && reset + 1 != events.end()) break;
    if (events.size() < n) break;
  }
  ASSERT_NE(reset, events.end());
  ASSERT_NE(reset + 1, events.end());
  EXPECT_EQ(*(reset + 1), "1ms");
  StopBacklog();
  EXPECT_EQ(Refs(1, "replicas/1.git"), Refs(0, "replicas/1.git"));
}

// A job that runs when the root context ends is carried to its end and
// acknowledged; then the worker stops.
TEST_P(ReplMgrTest, CancelledWhileAJobRuns) {
  Repository(0, "replicas/1.git");
  Record(1, "project/repo.git", "replicas/1.git");
  const uint64_t id = queue_->Add(ctx_, Job(1, "project/repo.git", "ostrel-2"));

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  auto store = std::make_shared<datastore::MockRepositoryStore>();
  store->GetReplicaPathFunc = [&](const Context& ctx, int64_t repository_id) {
    {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    return store_->GetReplicaPath(ctx, repository_id);
  };
  store->GetReplicatedGenerationFunc = [&](const Context& ctx, int64_t repository_id, const std::string& source,
                                           const std::string& target) {
    return store_->GetReplicatedGeneration(ctx, repository_id, source, target);
  };
  store->SetGenerationFunc = [&](const Context& ctx, int64_t repository_id, const std::string& storage,
                                 const std::string& relative_path, int64_t generation) {
    return store_->SetGeneration(ctx, repository_id, storage, relative_path, generation);
  };
  StartBacklog(Manager(store));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return entered; }));
  }
  stop_();
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  StopBacklog();

  EXPECT_TRUE(queue_->WaitFor({{id, "completed"}}));
  EXPECT_EQ(Refs(1, "replicas/1.git"), Refs(0, "replicas/1.git"));
  EXPECT_EQ(Generation(1, "ostrel-2"), 2);
  const auto stopped = logs_->WithMessage("processing stopped");
  // The worker, and the storages still backing off.
  ASSERT_GE(stopped.size(), 1u);
  for (const auto& record : stopped) EXPECT_EQ(record.value("error", ""), "context canceled");
}

// Jobs taken and never acknowledged are given up once their heartbeat is
// older than the limit: failed with attempts left, else deleted; unused
// lock rows go too.
TEST_P(ReplMgrTest, StaleJobsAndUnusedLocks) {
  const uint64_t kept = queue_->Add(ctx_, Job(1, "a.git", "ostrel-2"));
  const uint64_t lost = queue_->Add(ctx_, Job(2, "b.git", "ostrel-2"));
  const uint64_t done = queue_->Add(ctx_, Job(3, "c.git", "ostrel-3"));
  Exec("UPDATE replication_queue SET attempt = 1 WHERE id = $1", {static_cast<int64_t>(lost)});
  auto taken = queue_->Dequeue(ctx_, "vs", "ostrel-2", 10);
  ASSERT_TRUE(taken) << taken.error().Message();
  ASSERT_EQ(taken->size(), 2u);
  auto taken3 = queue_->Dequeue(ctx_, "vs", "ostrel-3", 10);
  ASSERT_TRUE(taken3 && taken3->size() == 1u);
  ASSERT_TRUE(queue_->Acknowledge(ctx_, "completed", {done}));
  Exec("UPDATE replication_queue_job_lock SET triggered_at = NOW() - INTERVAL '2 minutes'");

  ReplMgr mgr = Manager();
  auto [ctx, cancel] = WithCancel(ctx_);
  auto stale_ticker = std::make_shared<helper::ManualTicker>();
  auto locks_ticker = std::make_shared<helper::ManualTicker>();
  auto stale = mgr.ProcessStale(ctx, stale_ticker, kMinute);
  auto locks = mgr.CleanUpLocks(ctx, locks_ticker);
  ASSERT_TRUE(stale_ticker->WaitForResets(1));
  stale_ticker->Tick();
  ASSERT_TRUE(stale_ticker->WaitForResets(2));
  ASSERT_TRUE(locks_ticker->WaitForResets(1));
  locks_ticker->Tick();
  ASSERT_TRUE(locks_ticker->WaitForResets(2));
  cancel();
  EXPECT_EQ(stale->Recv(), std::nullopt);
  EXPECT_EQ(locks->Recv(), std::nullopt);

  std::map<int64_t, std::string> states;
  auto rows = db_->QueryContext(ctx_, "SELECT id, state::TEXT FROM replication_queue");
  ASSERT_TRUE(rows) << rows.error().Message();
  while (rows->Next()) {
    int64_t row_id = 0;
    std::string state;
    ASSERT_FALSE(rows->Scan(&row_id, &state));
    states[row_id] = state;
  }
  EXPECT_EQ(states, (std::map<int64_t, std::string>{{static_cast<int64_t>(kept), "failed"}}));
  const auto deleted = logs_->WithMessage("stale replication jobs deleted");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].value("component", ""), "ProcessStale");
  EXPECT_EQ(deleted[0].value("count", 0), 2);
  const auto unused = logs_->WithMessage("unused replication locks deleted");
  ASSERT_EQ(unused.size(), 1u) << logs_->Text();
  EXPECT_EQ(unused[0].value("component", ""), "CleanUpLocks");
  EXPECT_GE(unused[0].value("count", 0), 1);
  EXPECT_EQ(stale_ticker->Stops(), 1);
}

// A router without repository records (the in-memory queue and store)
// replicates too: its jobs carry no repository ID and run on their
// replica path, or on their relative path without one.
TEST_P(ReplMgrTest, WithoutRepositoryRecords) {
  Repository(0, "plain.git");
  Repository(0, "replica.git");
  queue_ = std::make_shared<WatchedQueue>(std::make_shared<datastore::memoryReplicationEventQueue>());
  std::map<uint64_t, std::string> want;
  want[queue_->Add(ctx_, Job(0, "plain.git", "ostrel-2"))] = "completed";
  ReplicationEvent with_replica_path = Job(0, "virtual.git", "ostrel-3");
  with_replica_path.Job.ReplicaPath = "replica.git";
  want[queue_->Add(ctx_, with_replica_path)] = "completed";

  StartBacklog(Manager(std::make_shared<datastore::MockRepositoryStore>()));
  ASSERT_TRUE(queue_->WaitFor(want));
  StopBacklog();
  EXPECT_EQ(Refs(1, "plain.git"), Refs(0, "plain.git"));
  EXPECT_EQ(Refs(2, "replica.git"), Refs(0, "replica.git"));
  EXPECT_FALSE(Exists(2, "virtual.git"));
}

// A job run on a context that already names servers (the track-repository
// command's, say) tells the target of its source alone: servers read the
// first value, so a stale one would be dialled instead.
TEST_P(ReplMgrTest, ProcessReplicationEventNamesOnlyItsSource) {
  Repository(0, "replicas/1.git");
  Record(1, "project/repo.git", "replicas/1.git");
  const Context stale = storages::InjectOstrelServers(ctx_, "ostrel-1", "unix:/nonexistent/socket", "stale-token");
  ReplicationEvent event = Job(1, "project/repo.git", "ostrel-2");
  event.CreatedAt = std::chrono::system_clock::now();
  ASSERT_FALSE(Manager().ProcessReplicationEvent(stale, event, Node(1).Connection));
  EXPECT_EQ(Refs(1, "replicas/1.git"), Refs(0, "replicas/1.git"));
  EXPECT_EQ(Generation(1, "ostrel-2"), 2);
}

INSTANTIATE_TEST_SUITE_P(Builds, ReplMgrTest, ::testing::Values("prev", "master"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ostrel::kestrane
