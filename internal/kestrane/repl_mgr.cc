/*
 * Takes replication jobs from the queue and runs them against their target storages.
 * ProcessBacklog starts one loop per virtual storage, whose workers share a channel holding one
 * entry per storage. A worker takes an entry, runs a batch for that storage if it is healthy, and
 * puts the entry back at once after work or through the Requeuer after a backoff. A batch is
 * dequeued, kept alive by heartbeats, run job by job and acknowledged by resulting state. Two
 * periodic tasks tidy stale jobs and locks, and all of it shares one state object, which
 * NewReplMgr fills before any of this starts.
 */
#include "internal/kestrane/repl_mgr.h"

#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <set>
#include <thread>

#include "corvik/correlation/correlation.h"
#include "internal/base/format.h"
#include "internal/base/timetext.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/ostrel/storage/servers.h"

namespace ostrel::kestrane {

// Held by shared_ptr, so a detached periodic task can go on using it after the ReplMgr itself is
// gone. Apart from the metrics and what the pointers lead to, the fields are not written once
// NewReplMgr returns, and the threads read them without a lock.
struct ReplMgr::state {
  log::Logger log;
  std::shared_ptr<datastore::ReplicationEventQueue> queue;
  std::shared_ptr<nodes::HealthChecker> hc;
  nodes::NodeSet nodes;
  std::map<std::string, std::vector<std::string>> storageNamesByVirtualStorage;
  std::shared_ptr<Replicator> replicator;
  ::prometheus::Family<::prometheus::Gauge> replInFlightMetric{
      "ostrel_kestrane_replication_jobs", "Number of replication jobs in flight.", {}};
  std::shared_ptr<metrics::HistogramVec> replLatencyMetric;
  std::shared_ptr<metrics::HistogramVec> replDelayMetric;
  unsigned dequeueBatchSize = 10;
  unsigned parallelStorageProcessingWorkers = 1;
  std::shared_ptr<datastore::RepositoryStore> repositoryStore;
};

namespace {

using State = std::shared_ptr<ReplMgr::state>;

// A batch that takes 12 seconds gets ticks at about 5 and 10 seconds; one that ends within 5
// seconds gets none.
constexpr Duration kHealthUpdateInterval = 5 * kSecond;

// A histogram vector that is observed but exported nowhere: its registry
// is its own.
std::shared_ptr<metrics::HistogramVec> Unregistered(const std::string& name) {
  // The registry owns the family, so it is handed over together with the reference to it.
  auto registry = std::make_shared<::prometheus::Registry>();
  auto& family = ::prometheus::BuildHistogram().Name(name).Register(*registry);
  return std::make_shared<metrics::HistogramVec>(
      registry, family, "type", std::vector<double>{.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10});
}

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Converts recursively and keeps the order of object keys. Kinds without a case of their own, JSON
// null among them, become a null value.
Value JsonValue(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::boolean:
      return j.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
      return j.get<int64_t>();
    case nlohmann::ordered_json::value_t::number_unsigned:
      return j.get<uint64_t>();
    case nlohmann::ordered_json::value_t::number_float:
      return j.get<double>();
    case nlohmann::ordered_json::value_t::string:
      return j.get<std::string>();
    case nlohmann::ordered_json::value_t::array: {
      Value::List list;
      for (const auto& v : j) list.push_back(JsonValue(v));
      return list;
    }
    case nlohmann::ordered_json::value_t::object: {
      Value::Record record;
      for (const auto& [k, v] : j.items()) record.emplace_back(k, JsonValue(v));
      return record;
    }
    default:
      return nullptr;
  }
}

// The whole job record, as a log field. The job holds no credentials: the
// source server's token is looked up from the node set when the job runs.
Value EventValue(const datastore::ReplicationEvent& event) {
  // The job is parsed back from its serialized form so that its fields appear as nested values and
  // not as one quoted string. An event that was never updated logs an empty UpdatedAt.
  return Value::Record{
      {"ID", event.ID},
      {"State", event.State},
      {"Attempt", event.Attempt},
      {"LockID", event.LockID},
      {"CreatedAt", RFC3339Nano(event.CreatedAt)},
      {"UpdatedAt", event.UpdatedAt ? Value(RFC3339Nano(*event.UpdatedAt)) : Value()},
      {"Job", JsonValue(nlohmann::ordered_json::parse(event.Job.Value()))},
      {"Meta", JsonValue(event.Meta.Json())},
  };
}

Value IDList(const std::vector<uint64_t>& ids) {
  Value::List list;
  for (uint64_t id : ids) list.emplace_back(id);
  return list;
}

// The entries of storages that are backing off, each put back into the
// virtual storage's channel once its wait has passed. One task serves the
// whole virtual storage; when ctx ends, the entries still waiting are
// dropped.
class Requeuer {
 public:
  Requeuer(const Context& ctx, Chan<StorageProcessing>& entries, log::Logger logger)
      : ctx_(ctx), entries_(entries), logger_(std::move(logger)) {
    wake_ = ctx_.OnDone([this] {
      // Taking the lock keeps the notification from falling between Run's look at ctx and its
      // wait, where it would be lost and the thread would sleep on.
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    // Started last, when the members that Run uses are ready.
    thread_ = std::jthread([this] { Run(); });
  }
  // The join returns only when Run does, and Run returns only once ctx is done. The object must
  // therefore go out of scope after ctx has ended, as it does when the workers in processBacklog
  // have stopped.
  ~Requeuer() {
    wake_.Stop();
    thread_.join();
  }

  void Add(StorageProcessing entry, Duration wait) {
    std::lock_guard lock(mu_);
    waiting_.push(Waiting{Clock::now() + wait.ToChrono(), seq_++, std::move(entry)});
    // The new entry may be due before the one Run is sleeping for, so Run has to look at the queue
    // again.
    cv_.notify_all();
  }

 private:
  struct Waiting {
    TimePoint due;
    uint64_t seq;
    StorageProcessing entry;
    // Together with std::greater this puts the earliest due time on top. Entries due at the same
    // moment leave in the order they were added, so sequence number 3 goes before 4.
    bool operator>(const Waiting& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      // Checked after every wake-up, and before due entries are sent, so nothing returns to the
      // channel once the end has been seen.
      if (ctx_.Done()) {
        for (; !waiting_.empty(); waiting_.pop()) logger_.WithError(ctx_.Err()).Info("processing stopped");
        return;
      }
      if (waiting_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // Every return from a wait starts the loop over, which covers a wake-up without cause, an
      // earlier entry from Add and the end of ctx alike.
      if (const TimePoint due = waiting_.top().due; due > Clock::now()) {
        // A copy: an Add while this waits may move the queue's entries.
        cv_.wait_until(lock, due);
        continue;
      }
      // top() gives a const reference, so the entry is copied before pop removes it.
      StorageProcessing entry = waiting_.top().entry;
      waiting_.pop();
      // The channel has room for every storage's one entry.
      entries_.TrySend(std::move(entry));
    }
  }

  const Context ctx_;
  Chan<StorageProcessing>& entries_;
  const log::Logger logger_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Waiting, std::vector<Waiting>, std::greater<>> waiting_;
  uint64_t seq_ = 0;
  ContextCallback wake_;
  std::jthread thread_;
};

// Keeps a batch's heartbeats fresh until stopped.
class HealthUpdate {
 public:
  HealthUpdate(const State& s, const Context& job_ctx, const log::Logger& logger,
               const std::vector<datastore::ReplicationEvent>& events) {
    // Derived from the job context, which does not end with the manager's, so the heartbeats last
    // until the destructor cancels them.
    auto [ctx, cancel] = WithCancel(job_ctx);
    cancel_ = cancel;
    auto trigger = std::make_shared<datastore::HealthTrigger>(1);
    // Two threads: this one makes the ticks and the next one hands them to the queue. Both lambdas
    // hold copies of what they use, so neither depends on the constructor's arguments staying
    // alive.
    ticker_ = std::jthread([ctx, trigger] {
      while (!ctx.WaitFor(kHealthUpdateInterval)) trigger->TrySend(std::chrono::system_clock::now());
      // Closing the channel tells its reader that no more ticks will come.
      trigger->Close();
    });
    updater_ = std::jthread([s, ctx, trigger, logger, events] {
      if (Error err = s->queue->StartHealthUpdate(ctx, *trigger, events)) {
        std::vector<uint64_t> ids;
        for (const auto& event : events) ids.push_back(event.ID);
        logger.WithField("event_ids", IDList(ids)).WithError(err).Error("health update loop");
      }
    });
  }
  ~HealthUpdate() {
    // The cancel must precede the joins: the ticker loops until its context ends, and joining it
    // first would block for good.
    cancel_();
    ticker_.join();
    updater_.join();
  }

 private:
  CancelFunc cancel_;
  std::jthread ticker_, updater_;
};

// Runs one job: the replica path from the store, then the change.
Error processReplicationEvent(const State& s, const Context& parent, datastore::ReplicationEvent event,
                              const std::shared_ptr<rpc::ClientConn>& target) {
  // Whatever the replicator started under this context is cancelled when the job returns, on the
  // error paths too.
  auto [ctx, cancel] = WithCancel(parent);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  const auto start = Clock::now();
  // Refers into the local copy of the event, whose ReplicaPath is the only field changed below.
  const std::string& change = event.Job.Change;

  // Observed before the job runs, so jobs that fail count here as well. CreatedAt is a calendar
  // time and is therefore compared with the system clock.
  s->replDelayMetric->WithLabelValues(change).Observe(
      Seconds(std::chrono::system_clock::now() - event.CreatedAt));
  // The series stays, at 0, after the job.
  auto& in_flight = s->replInFlightMetric.Add({{"virtual_storage", event.Job.VirtualStorage},
                              {"ostrel_storage", event.Job.TargetNodeStorage},
                              {"change_type", change}});
  // Jobs with equal labels share one gauge. The guard below takes the step back on each way out,
  // so early returns cannot leave the number too high.
  in_flight.Increment();
  struct Decrement {
    ::prometheus::Gauge& g;
    ~Decrement() { g.Decrement(); }
  } decrement_at_end{in_flight};

  // For a job with a repository ID the stored path replaces whatever the event carries, so a job
  // queued earlier still uses the path that holds now.
  if (event.Job.RepositoryID != 0) {
    auto replica_path = s->repositoryStore->GetReplicaPath(ctx, event.Job.RepositoryID);
    if (!replica_path) {
      return Errorf("choose replica path: %w", Errorf("get replica path: %w", replica_path.error()));
    }
    event.Job.ReplicaPath = *replica_path;
  } else if (event.Job.ReplicaPath.empty()) {
    // A job without an ID comes from a router that keeps no repository
    // records: the replicas lie at the relative path.
    event.Job.ReplicaPath = event.Job.RelativePath;
  }

  Error err;
  if (change == datastore::UpdateRepo) {
    // Only an update reads from another node. The delete changes below need just the target, so
    // they run even when the source is not in the node set.
    const nodes::Node* source = nullptr;
    if (auto vs = s->nodes.find(event.Job.VirtualStorage); vs != s->nodes.end()) {
      if (auto node = vs->second.find(event.Job.SourceNodeStorage); node != vs->second.end()) source = &node->second;
    }
    if (source == nullptr) {
      return Errorf("no connection to source node %q/%q", event.Job.VirtualStorage, event.Job.SourceNodeStorage);
    }
    // Servers read the first "ostrel-servers" value: the job's must be the
    // only one.
    Context job_ctx = ctx;
    // The context's metadata is read-only here, so it is copied before the key is removed. Without
    // an old value the copy is skipped.
    if (const metadata::MD* md = metadata::FromOutgoingContext(ctx);
        md != nullptr && !md->Get(storages::kOstrelServersKey).empty()) {
      metadata::MD copy = *md;
      copy.Delete(storages::kOstrelServersKey);
      job_ctx = metadata::NewOutgoingContext(ctx, std::move(copy));
    }
    job_ctx = storages::InjectOstrelServers(job_ctx, source->Storage, source->Address, source->Token);
    // The target connection comes from the caller, while the source connection is the one found
    // above.
    err = s->replicator->Replicate(job_ctx, event, source->Connection, target);
  } else if (change == datastore::DeleteRepo || change == datastore::DeleteReplica) {
    err = s->replicator->Destroy(ctx, event, target);
  } else {
    return Errorf("unknown replication change type encountered: %q", change);
  }
  if (err) return err;

  // Reached only after success, so failed jobs add nothing to the latency although they were
  // counted in the delay.
  s->replLatencyMetric->WithLabelValues(change).Observe(Seconds(Clock::now() - start));
  return nullptr;
}

// Runs one job of a batch and gives its new state.
datastore::JobState handleNodeEvent(const State& s, const Context& job_ctx, const log::Logger& node_logger,
                                    const std::shared_ptr<rpc::ClientConn>& target,
                                    const datastore::ReplicationEvent& event) {
  std::string correlation_id;
  const auto& meta = event.Meta.Json();
  // Metadata without a text correlation ID is accepted, and the job then runs with an empty one.
  if (meta.is_object()) {
    if (auto it = meta.find("correlation_id"); it != meta.end() && it->is_string()) {
      correlation_id = it->get<std::string>();
    }
  }
  const Context ctx = correlation::ContextWithCorrelation(job_ctx, correlation_id);
  const log::Logger logger = node_logger.WithField("correlation_id", correlation_id);
  logger.WithField("event", EventValue(event)).Info("replication job processing started");

  if (Error err = processReplicationEvent(s, ctx, event, target)) {
    // Attempt decides what becomes of a failed job: with Attempt 2 it is set to failed, with
    // Attempt 0 to dead.
    const datastore::JobState state = event.Attempt > 0 ? datastore::JobStateFailed : datastore::JobStateDead;
    logger.WithError(err).WithField("new_state", state).Error("replication job processing finished");
    return state;
  }
  logger.WithField("new_state", datastore::JobStateCompleted).Info("replication job processing finished");
  return datastore::JobStateCompleted;
}

// Takes, runs and acknowledges one batch of the storage's jobs; how many
// jobs it took.
size_t handleNode(const State& s, const Context& job_ctx, const std::string& virtual_storage,
                  const nodes::Node& node) {
  const log::Logger logger =
      s->log.WithFields({{"virtual_storage", virtual_storage}, {"replication_job_target", node.Storage}});
  auto events = s->queue->Dequeue(job_ctx, virtual_storage, node.Storage, static_cast<int>(s->dequeueBatchSize));
  if (!events) {
    logger.WithError(events.error()).Error("failed to dequeue replication events");
    // Zero makes the worker back off, so a failing queue is asked no more often than an empty one.
    return 0;
  }
  if (events->empty()) return 0;

  std::map<datastore::JobState, std::vector<uint64_t>> by_state;
  {
    // The inner scope keeps the heartbeats going through the acknowledgements, and ends them
    // before the function returns.
    HealthUpdate heartbeat(s, job_ctx, logger, *events);
    for (const datastore::ReplicationEvent& event : *events) {
      // Jobs run one after another, and their IDs are grouped by outcome so that one Acknowledge
      // call serves all jobs of a state. With jobs 7 and 9 completed and 8 failed there are two
      // calls.
      by_state[handleNodeEvent(s, job_ctx, logger, node.Connection, event)].push_back(event.ID);
    }
    for (const auto& [state, ids] : by_state) {
      auto acknowledged = s->queue->Acknowledge(job_ctx, state, ids);
      if (!acknowledged) {
        logger.WithFields({{"state", state}, {"event_ids", IDList(ids)}})
            .WithError(acknowledged.error())
            .Error("failed to acknowledge replication events");
        // The other states are still acknowledged when one call fails.
        continue;
      }
      // The queue returns the IDs it accepted, which may be fewer than it was given. For 7, 8 and
      // 9 with an answer of 7 and 9, the log names 8.
      const std::set<uint64_t> done(acknowledged->begin(), acknowledged->end());
      std::vector<uint64_t> missing;
      for (uint64_t id : ids) {
        if (!done.contains(id)) missing.push_back(id);
      }
      if (!missing.empty()) {
        logger.WithFields({{"state", state}, {"event_ids", IDList(missing)}})
            .Error("replication events were not acknowledged");
      }
    }
  }
  // Counts jobs taken, not jobs that succeeded, so a batch of failures still resets the storage's
  // backoff.
  return events->size();
}

// Takes two contexts: ctx ends the loop and the wait for an entry, while job_ctx is for work
// already begun. A worker that is told to stop thus finishes its current batch first.
void worker(const State& s, const Context& ctx, const Context& job_ctx, const std::string& virtual_storage,
            Chan<StorageProcessing>& entries, Requeuer& requeuer) {
  const log::Logger logger = s->log.WithField("virtual_storage", virtual_storage);
  for (;;) {
    // A storage with work is put back at once, so an entry is always
    // there: the end of ctx is looked at first.
    if (ctx.Done()) {
      logger.WithError(ctx.Err()).Info("processing stopped");
      return;
    }
    auto got = entries.Recv(ctx);
    if (!got || !*got) {
      logger.WithError(ctx.Err()).Info("processing stopped");
      return;
    }
    StorageProcessing entry = std::move(**got);

    // Stays zero for a storage that is unhealthy or has no connection, which sends it into the
    // backoff just as an empty queue does.
    size_t count = 0;
    // Asked anew for each entry, so a node that recovers is served again when its next turn comes.
    const auto healthy = s->hc->HealthyNodes();
    if (auto vs = healthy.find(virtual_storage); vs != healthy.end() &&
        std::find(vs->second.begin(), vs->second.end(), entry.StorageName) != vs->second.end()) {
      const nodes::Node* node = nullptr;
      if (auto set = s->nodes.find(virtual_storage); set != s->nodes.end()) {
        if (auto it = set->second.find(entry.StorageName); it != set->second.end()) node = &it->second;
      }
      if (node != nullptr) {
        count = handleNode(s, job_ctx, virtual_storage, *node);
      } else {
        logger.WithField("storage", entry.StorageName).Error("no connection to target storage");
      }
    }

    if (count > 0) {
      entry.BackoffReset();
      // The storage goes to the back of the channel, so one with a long queue takes turns with the
      // others. The channel has room because this entry was taken out of it.
      entries.TrySend(std::move(entry));
    } else {
      // The wait is read before the entry is moved away. From here the entry belongs to the
      // requeuer until it is due.
      const Duration wait = entry.Backoff();
      requeuer.Add(std::move(entry), wait);
    }
  }
}

void processBacklog(const State& s, const Context& ctx, const BackoffFactory& factory,
                    const std::string& virtual_storage) {
  const log::Logger logger = s->log.WithField("virtual_storage", virtual_storage);
  logger.Info("processing started");
  // Jobs run to their end and are acknowledged even after ctx ends.
  const Context job_ctx = WithoutCancel(ctx);

  const std::vector<std::string>& storages = s->storageNamesByVirtualStorage.at(virtual_storage);
  // Sized for one entry per storage. An entry is in the channel, with a worker or with the
  // requeuer, never in two places, so no storage is served by two workers at once and sending back
  // finds room.
  Chan<StorageProcessing> entries(std::max<size_t>(storages.size(), 1));
  for (const std::string& storage : storages) {
    // Each storage gets its own pair, so a quiet storage does not slow down a busy one.
    auto [backoff, reset] = factory.Create();
    entries.TrySend(StorageProcessing{storage, std::move(backoff), std::move(reset)});
  }

  // Declared after the channel it refers to and before the workers that refer to it, so the locals
  // are destroyed in the reverse order of use.
  Requeuer requeuer(ctx, entries, logger);
  std::vector<std::jthread> workers;
  for (unsigned i = 0; i < s->parallelStorageProcessingWorkers; ++i) {
    workers.emplace_back([&] { worker(s, ctx, job_ctx, virtual_storage, entries, requeuer); });
  }
  // The workers hold references to this function's locals, so it must not return before they have
  // ended.
  for (auto& w : workers) w.join();
}

// The shape of the two periodic tasks: pass after every tick until ctx
// ends, the ticker re-armed after each pass.
std::shared_ptr<Chan<std::monostate>> Periodic(const Context& ctx, std::shared_ptr<helper::Ticker> ticker,
                                               std::function<void()> pass) {
  auto done = std::make_shared<Chan<std::monostate>>();
  std::thread([ctx, ticker = std::move(ticker), pass = std::move(pass), done]() mutable {
    // Armed before the first wait, so the first pass comes after a full tick and not at once.
    ticker->Reset();
    for (;;) {
      if (ctx.Done()) break;
      auto tick = ticker->C().Recv(ctx);
      if (!tick || !*tick) break;
      pass();
      ticker->Reset();
    }
    ticker->Stop();
    // Let go of everything before the caller learns that the task ended.
    ticker.reset();
    pass = nullptr;
    // The thread is detached, so this close is the caller's only way to learn that it has
    // finished.
    done->Close();
  }).detach();
  return done;
}

}  // namespace

// Both functions share one current wait and hold copies of the limits, so they may outlive the
// factory. With Start 1s and Max 5s the waits are 1, 2, 4, 5 and 5 seconds, and after a reset 1
// again. There is no lock: the pair travels with its storage's entry, which one thread holds at a
// time.
std::pair<BackoffFunc, BackoffResetFunc> ExpBackoffFactory::Create() const {
  auto current = std::make_shared<Duration>(Start);
  const Duration start = Start, max = Max;
  return {[current, max] {
            const Duration wait = *current;
            Duration next = wait * 2;
            *current = next >= max ? max : next;
            return wait;
          },
          [current, start] { *current = start; }};
}

// Like the other options, this returns a function that NewReplMgr applies after setting the
// defaults, so the given value wins. Of two options for the same field the later one counts.
ReplMgrOpt WithLatencyMetric(std::shared_ptr<metrics::HistogramVec> h) {
  return [h = std::move(h)](ReplMgr& m) { m.s_->replLatencyMetric = h; };
}
ReplMgrOpt WithDelayMetric(std::shared_ptr<metrics::HistogramVec> h) {
  return [h = std::move(h)](ReplMgr& m) { m.s_->replDelayMetric = h; };
}
ReplMgrOpt WithDequeueBatchSize(unsigned size) {
  return [size](ReplMgr& m) { m.s_->dequeueBatchSize = size; };
}
ReplMgrOpt WithParallelStorageProcessingWorkers(unsigned n) {
  return [n](ReplMgr& m) { m.s_->parallelStorageProcessingWorkers = n; };
}

ReplMgr NewReplMgr(log::Logger log, std::map<std::string, std::vector<std::string>> storageNames,
                   std::shared_ptr<datastore::ReplicationEventQueue> queue,
                   std::shared_ptr<datastore::RepositoryStore> rs, std::shared_ptr<nodes::HealthChecker> hc,
                   nodes::NodeSet nodes, std::vector<ReplMgrOpt> opts) {
  auto s = std::make_shared<ReplMgr::state>();
  s->log = log.WithField("component", "replication_manager");
  s->queue = std::move(queue);
  s->hc = std::move(hc);
  s->nodes = std::move(nodes);
  s->storageNamesByVirtualStorage = std::move(storageNames);
  // Copies rs, which must happen before the move further down leaves it empty.
  s->replicator = std::make_shared<defaultReplicator>(rs, log.WithField("component", "replicator"));
  s->replLatencyMetric = Unregistered("replication_latency");
  s->replDelayMetric = Unregistered("replication_delay");
  s->repositoryStore = std::move(rs);

  ReplMgr m(s);
  for (const ReplMgrOpt& opt : opts) opt(m);
  // Must follow the options, which may set the number of workers. One number serves all virtual
  // storages, so the smallest of them decides: with 5 configured and virtual storages of 3 and 2
  // storages, both end up with 2. More workers than storages would find no entry to take.
  for (const auto& [virtual_storage, storages] : s->storageNamesByVirtualStorage) {
    if (storages.size() < s->parallelStorageProcessingWorkers) {
      s->log.Info(Sprintf("parallel processing workers decreased from %d configured with config to %d according to "
                          "minumal amount of storages in the virtual storage %q",
                          s->parallelStorageProcessingWorkers, storages.size(), virtual_storage));
      s->parallelStorageProcessingWorkers = static_cast<unsigned>(storages.size());
    }
  }
  return m;
}

// Blocks until ctx ends and every virtual storage's loop has finished its running batches. The
// factory and ctx are used by reference and must live that long.
void ReplMgr::ProcessBacklog(const Context& ctx, const BackoffFactory& factory) const {
  const State s = s_;
  std::vector<std::jthread> loops;
  for (const auto& [virtual_storage, storages] : s->storageNamesByVirtualStorage) {
    // The name is copied into the lambda because the loop moves on while the thread runs.
    loops.emplace_back([&, virtual_storage = virtual_storage] { processBacklog(s, ctx, factory, virtual_storage); });
  }
  for (auto& loop : loops) loop.join();
}

// Runs a single job in the caller's thread, without dequeueing, heartbeats or acknowledgement; the
// job's state in the queue is left to the caller.
Error ReplMgr::ProcessReplicationEvent(const Context& ctx, const datastore::ReplicationEvent& event,
                                       const std::shared_ptr<rpc::ClientConn>& target) const {
  return processReplicationEvent(s_, ctx, event, target);
}

std::shared_ptr<Chan<std::monostate>> ReplMgr::ProcessStale(const Context& ctx, std::shared_ptr<helper::Ticker> ticker,
                                                            Duration staleAfter) const {
  // The task keeps this copy of the pointer, not the ReplMgr. A failed pass is logged and the next
  // tick tries again.
  State s = s_;
  return Periodic(ctx, std::move(ticker), [s, ctx, staleAfter] {
    auto count = s->queue->AcknowledgeStale(ctx, staleAfter);
    if (!count) {
      s->log.WithError(count.error()).Error("background periodical acknowledgement for stale replication jobs");
    } else if (*count > 0) {
      s->log.WithFields({{"component", "ProcessStale"}, {"count", *count}}).Info("stale replication jobs deleted");
    }
  });
}

std::shared_ptr<Chan<std::monostate>> ReplMgr::CleanUpLocks(const Context& ctx,
                                                            std::shared_ptr<helper::Ticker> ticker) const {
  State s = s_;
  return Periodic(ctx, std::move(ticker), [s, ctx] {
    // Runs under ctx itself, unlike the jobs, so a pass under way can be cut short when ctx ends.
    auto count = s->queue->CleanUp(ctx);
    if (!count) {
      s->log.WithError(count.error()).Error("background periodical cleanup of unused replication queue locks");
    } else if (*count > 0) {
      s->log.WithFields({{"component", "CleanUpLocks"}, {"count", *count}}).Info("unused replication locks deleted");
    }
  });
}

// Covers the in-flight gauge alone; the latency and delay histograms belong to registries of their
// own or to whoever passed them in.
std::vector<::prometheus::MetricFamily> ReplMgr::Collect() const { return s_->replInFlightMetric.Collect(); }

}  // namespace ostrel::kestrane
