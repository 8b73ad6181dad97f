// Replicating 200 small repositories from one `ostrel` server to another:
// through the PostgreSQL queue and the replication manager (batches of 10,
// one worker, the router's back-off), against 200 plain ReplicateRepository
// calls each followed by the same SetGeneration, on a throw-away cluster.
// Each round removes the replicas and their records first, then runs both
// ways; its ratio is the manager's rate over the plain rate (1 means as
// fast). The median and range of the ratios and rates are printed.
//
//   repl_mgr_bench [rounds]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/summary.h"
#include "internal/kestrane/datastore/replication_queue.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/kestrane/repl_mgr.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/testhelper/git.h"
#include "repository.ostrel.h"

namespace {

using namespace ostrel;
using kestrane::datastore::ReplicationEvent;
using SteadyClock = std::chrono::steady_clock;

// Also the range of repository ids, 1 to 200, and the number of acknowledgements that ends a
// manager run.
constexpr int kRepositories = 200;
constexpr char kToken[] = "secret";

// Ends the whole process from whichever thread calls it, the manager's included, so no caller has
// to unwind a half-finished round.
[[noreturn]] void Fail(const std::string& what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
  std::exit(1);
}

double Seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// Setup, reset and both ways of replicating must agree on this name. It serves as relative path
// and replica path alike, so reset can find the replica's directory on disk from the index alone.
std::string Path(int i) { return "r" + std::to_string(i) + ".git"; }

// The PostgreSQL queue, counting the jobs acknowledged.
class CountingQueue final : public kestrane::datastore::ReplicationEventQueue {
 public:
  explicit CountingQueue(std::shared_ptr<kestrane::datastore::ReplicationEventQueue> inner)
      : inner_(std::move(inner)) {}

  // Plain forwarding, as in the other overrides except Acknowledge, so the manager works against
  // the real queue and the count adds almost nothing to its time.
  Result<ReplicationEvent> Enqueue(const Context& ctx, const ReplicationEvent& event) override {
    return inner_->Enqueue(ctx, event);
  }
  Result<std::vector<ReplicationEvent>> Dequeue(const Context& ctx, const std::string& vs, const std::string& storage,
                                                int count) override {
    return inner_->Dequeue(ctx, vs, storage, count);
  }
  Result<std::vector<uint64_t>> Acknowledge(const Context& ctx, const kestrane::datastore::JobState& state,
                                            const std::vector<uint64_t>& ids) override {
    auto got = inner_->Acknowledge(ctx, state, ids);
    // A failed call or any state but completed ends the benchmark. A run thus never counts a
    // failed job, and WaitFor is not left waiting for one.
    if (!got) Fail("acknowledge", got.error());
    if (state != kestrane::datastore::JobStateCompleted) Fail("job " + state, NewError("a job failed"));
    // Taken only after the inner call has returned, so the database round trip does not hold up
    // WaitFor.
    std::lock_guard lock(mu_);
    // Counts the ids the queue reports back, not the ids passed in.
    acknowledged_ += got->size();
    cv_.notify_all();
    return got;
  }
  Error StartHealthUpdate(const Context& ctx, kestrane::datastore::HealthTrigger& trigger,
                          const std::vector<ReplicationEvent>& events) override {
    return inner_->StartHealthUpdate(ctx, trigger, events);
  }
  Result<int64_t> AcknowledgeStale(const Context& ctx, Duration d) override { return inner_->AcknowledgeStale(ctx, d); }
  Result<int64_t> CleanUp(const Context& ctx) override { return inner_->CleanUp(ctx); }

  // Blocks until n jobs in total have been acknowledged since construction. The predicate is
  // tested before sleeping, so acknowledgements that arrived before the call count too. There is
  // no timeout.
  void WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return acknowledged_ >= n; });
  }

 private:
  std::shared_ptr<kestrane::datastore::ReplicationEventQueue> inner_;
  // Guards acknowledged_, which the manager's side raises while the main thread waits on it.
  std::mutex mu_;
  std::condition_variable cv_;
  // Never goes back to zero, so each run needs a queue object of its own.
  size_t acknowledged_ = 0;
};

void Print(const char* what, std::vector<double> v) {
  const auto s = bench::Summarize(std::move(v));
  std::printf("%-34s median %10.2f (range %.2f-%.2f)\n", what, s.median, s.low, s.high);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  auto cluster = kestrane::kestranetest::StartCluster();
  if (cluster == nullptr) return 1;
  auto database = std::make_unique<kestrane::kestranetest::Database>(true, cluster.get());
  auto db = database->Open();
  kestrane::kestranetest::OstrelNodes servers({.count = 2, .token = kToken});
  auto set = kestrane::nodes::DialNodes(Context(), {servers.VirtualStorage("vs")},
                                        protoregistry::OstrelProtoPreregistered(), nullptr, nullptr, nullptr,
                                        log::Logger());
  if (!set) Fail("dial nodes", set.error());
  const kestrane::nodes::Node source = (*set)["vs"]["ostrel-1"];
  const kestrane::nodes::Node target = (*set)["vs"]["ostrel-2"];
  // The store, the health checker and the manager all get this one map, so they agree on which
  // storages make up the virtual storage.
  const std::map<std::string, std::vector<std::string>> storages = {{"vs", {"ostrel-1", "ostrel-2"}}};
  auto store = std::make_shared<kestrane::datastore::PostgresRepositoryStore>(db, storages);

  const std::string git = testhelper::GitBuildDir("prev") + "/bin/git";
  for (int i = 1; i <= kRepositories; ++i) {
    const std::string dir = servers[0].storage() + "/" + Path(i);
    if (auto init = testhelper::Run({git, "init", "--quiet", "--bare", dir}); !init) Fail("git init", init.error());
    // The data lengths are fixed, so the values must keep their width: i % 10 and a newline are 2
    // bytes, and 1000 + i is 4 digits up to i = 8999. Repository 137 gets the message "7" and the
    // file content "1137".
    const std::string history = "commit refs/heads/main\ncommitter A <a@example.com> 1700000000 +0000\ndata 2\n" +
                                std::to_string(i % 10) + "\nM 644 inline f\ndata 4\n" + std::to_string(1000 + i) +
                                "\n\n";
    if (Error err = testhelper::FastImport(dir, history)) Fail("fast-import", err);
    if (Error err = store->CreateRepository(Context(), i, "vs", Path(i), Path(i), "ostrel-1", {}, {}, true, false)) {
      Fail("create repository", err);
    }
    // The source stands at generation 1, the value plain_rate records for the target once its copy
    // is made.
    if (Error err = store->SetGeneration(Context(), i, "ostrel-1", Path(i), 1)) Fail("set generation", err);
  }

  // Works on an untouched target as well: remove_all accepts a missing path, and a DELETE that
  // matches no row is no error.
  auto reset = [&] {
    for (int i = 1; i <= kRepositories; ++i) std::filesystem::remove_all(servers[1].storage() + "/" + Path(i));
    if (auto res = db->ExecContext(Context(), "DELETE FROM storage_repositories WHERE storage = 'ostrel-2'"); !res) {
      Fail("reset", res.error());
    }
  };

  auto manager_rate = [&] {
    auto queue = std::make_shared<CountingQueue>(std::make_shared<kestrane::datastore::PostgresReplicationEventQueue>(db));
    // All jobs are queued before the clock starts, so the rate covers working off the backlog but
    // not filling it.
    for (int i = 1; i <= kRepositories; ++i) {
      ReplicationEvent event;
      event.Job = {.RepositoryID = i, .Change = "update", .RelativePath = Path(i), .TargetNodeStorage = "ostrel-2",
                   .SourceNodeStorage = "ostrel-1", .VirtualStorage = "vs"};
      if (auto queued = queue->Enqueue(Context(), event); !queued) Fail("enqueue", queued.error());
    }
    auto health = std::make_shared<kestrane::nodes::StaticHealthChecker>(storages);
    kestrane::ReplMgr mgr = kestrane::NewReplMgr(log::Logger(), storages, queue, store, health, *set,
                                                 {kestrane::WithDequeueBatchSize(10),
                                                  kestrane::WithParallelStorageProcessingWorkers(1)});
    auto [ctx, cancel] = WithCancel(Context());
    const auto start = SteadyClock::now();
    // The thread holds its own copy of the context. The manager and the queue are declared
    // earlier, so they outlive the thread, which is joined first when the lambda returns.
    std::jthread backlog([&, ctx = ctx] { mgr.ProcessBacklog(ctx, kestrane::ExpBackoffFactory(kSecond, 5 * kSecond)); });
    queue->WaitFor(kRepositories);
    const double rate = kRepositories / Seconds(SteadyClock::now() - start);
    // Must come before the return: the jthread's destructor waits for ProcessBacklog, and this is
    // what tells it to stop. The rate is already computed, so shutdown is not timed.
    cancel();
    return rate;
  };

  auto plain_rate = [&](int repositories) {
    // Carries the source's address and token with each call, so that the target can reach the
    // server it has to copy from.
    const Context ctx = storages::InjectOstrelServers(Context(), source.Storage, source.Address, source.Token);
    const auto start = SteadyClock::now();
    for (int i = 1; i <= repositories; ++i) {
      ReplicateRepositoryRequest req;
      req.mutable_repository()->set_storage_name("ostrel-2");
      req.mutable_repository()->set_relative_path(Path(i));
      req.mutable_source()->set_storage_name("ostrel-1");
      req.mutable_source()->set_relative_path(Path(i));
      if (auto resp = RepositoryServiceClient(target.Connection).ReplicateRepository(ctx, req); !resp) {
        Fail("replicate repository", resp.error());
      }
      // Inside the timed loop on purpose, since the comparison is with replication that includes
      // its bookkeeping.
      if (Error err = store->SetGeneration(ctx, i, "ostrel-2", Path(i), 1)) Fail("set generation", err);
    }
    return repositories / Seconds(SteadyClock::now() - start);
  };

  // Warms the servers, the connections and the database.
  reset();
  // Replicates 20 repositories. Their replicas stay behind until the first round's reset, and the
  // rate enters no summary.
  std::fprintf(stderr, "warm-up: plain %.1f repositories/s\n", plain_rate(kRepositories / 10));
  std::vector<double> ratios, manager_rates, plain_rates;
  for (int round = 0; round < rounds; ++round) {
    reset();
    const double m = manager_rate();
    // Without this second reset the plain calls would find the replicas the manager has just made.
    // Both resets fall outside the timed parts.
    reset();
    const double p = plain_rate(kRepositories);
    manager_rates.push_back(m);
    plain_rates.push_back(p);
    // At 40/s against 50/s the ratio is 0.8.
    ratios.push_back(m / p);
    std::fprintf(stderr, "round %d: manager %.1f/s, plain %.1f/s\n", round + 1, m, p);
  }
  std::printf("%d rounds: %d small repositories replicated each way\n", rounds, kRepositories);
  Print("manager repositories/s", manager_rates);
  Print("plain ReplicateRepository/s", plain_rates);
  // Summarizes the ratios of the single rounds, which can differ from the ratio of the two medians
  // above: 40/50, 60/60 and 45/90 have the median ratio 0.80, while the medians 45 and 60 give
  // 0.75.
  Print("manager/plain", ratios);
  set->Close();
  // Connections close before the database they belong to goes away, and the cluster lasts until
  // main returns.
  db->Close();
  database.reset();
  return 0;
}
