// The replication manager: the router's worker of the replication queue.
//
// For every virtual storage a backlog loop runs a few workers that visit
// the virtual storage's storages in turn. Each storage has exactly one
// entry circulating between the workers, so no two workers of one router
// work a storage at once. A worker that finds its storage healthy takes a
// batch of the jobs that target it (Dequeue), carries them out one after
// another through the default replicator and records each outcome
// (Acknowledge), while a heartbeat task keeps the batch's jobs from looking
// abandoned. A storage that gave no work, or is not healthy, is visited
// again only after its back-off; one that gave work at once.
//
// Jobs run on a context that keeps the root context's values but not its
// cancellation: a job begun when the router stops is finished and
// acknowledged before its worker ends. A job has no deadline of its own.
//
// Two periodic tasks complete the picture: ProcessStale gives up on jobs
// whose heartbeat stopped (their router died between Dequeue and
// Acknowledge), and CleanUpLocks deletes replica lock rows no job uses.
//
// The manager is a metrics collector of the number of jobs in flight,
// "ostrel_kestrane_replication_jobs" {virtual_storage, ostrel_storage,
// change_type}; it observes job delay and latency into the histograms it is
// given, or into unregistered ones of its own.
//
// Thread safety: a ReplMgr is a handle to shared, read-only state (the
// queue, stores, node set and metrics are safe for concurrent use); copies
// share everything, and any method may be called from any thread. Tasks
// the methods start keep the state alive until they end.
#ifndef OSTREL_INTERNAL_KESTRANE_REPL_MGR_H_
#define OSTREL_INTERNAL_KESTRANE_REPL_MGR_H_

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/client.h"
#include "internal/helper/ticker.h"
#include "internal/kestrane/datastore/replication_queue.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/metrics/metrics.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/kestrane/replicator.h"
#include "internal/log/logger.h"

namespace ostrel::kestrane {

// The next wait of an idle storage, and the way back to the first one.
using BackoffFunc = std::function<Duration()>;
using BackoffResetFunc = std::function<void()>;

// The one entry of a storage that circulates between the workers.
struct StorageProcessing {
  std::string StorageName;
  BackoffFunc Backoff;
  BackoffResetFunc BackoffReset;
};

class BackoffFactory {
 public:
  virtual ~BackoffFactory() = default;
  // A fresh pair sharing one current wait. Called from the backlog loop's
  // thread; the pair is then used by one worker at a time.
  virtual std::pair<BackoffFunc, BackoffResetFunc> Create() const = 0;
};

// Waits of Start, twice that, and so on, held at Max once doubling reaches
// it: {1s, 5s} gives 1s, 2s, 4s, 5s, 5s, ... The reset goes back to Start.
class ExpBackoffFactory final : public BackoffFactory {
 public:
  ExpBackoffFactory(Duration start, Duration max) : Start(start), Max(max) {}
  std::pair<BackoffFunc, BackoffResetFunc> Create() const override;

  Duration Start;
  Duration Max;
};

class ReplMgr;
// Applied after the defaults, in the order given.
using ReplMgrOpt = std::function<void(ReplMgr&)>;

// The histograms of job latency and of the time jobs waited in the queue,
// labelled by change type.
ReplMgrOpt WithLatencyMetric(std::shared_ptr<metrics::HistogramVec> h);
ReplMgrOpt WithDelayMetric(std::shared_ptr<metrics::HistogramVec> h);
// Jobs taken at once (default 10).
ReplMgrOpt WithDequeueBatchSize(unsigned size);
// Workers per virtual storage (default 1), at most the smallest number of
// storages of any virtual storage.
ReplMgrOpt WithParallelStorageProcessingWorkers(unsigned n);

class ReplMgr final : public ::prometheus::Collectable {
 public:
  // Runs the backlog loops of every virtual storage; returns once ctx has
  // ended and every loop has stopped (jobs begun are acknowledged first).
  void ProcessBacklog(const Context& ctx, const BackoffFactory& factory) const;

  // Runs one job on ctx without the queue: no start or end is logged and
  // nothing is acknowledged.
  Error ProcessReplicationEvent(const Context& ctx, const datastore::ReplicationEvent& event,
                                const std::shared_ptr<rpc::ClientConn>& target) const;

  // Starts the stale-job task: after each tick of ticker (armed at start and
  // after every pass) it acknowledges the jobs whose heartbeat is older
  // than staleAfter. The channel is closed when the task has ended with ctx.
  std::shared_ptr<Chan<std::monostate>> ProcessStale(const Context& ctx, std::shared_ptr<helper::Ticker> ticker,
                                                     Duration staleAfter) const;
  // Starts the task that deletes unused lock rows after each tick, in the
  // same way.
  std::shared_ptr<Chan<std::monostate>> CleanUpLocks(const Context& ctx,
                                                     std::shared_ptr<helper::Ticker> ticker) const;

  // The in-flight gauge's series.
  std::vector<::prometheus::MetricFamily> Collect() const override;

  // What every copy shares; defined with the implementation.
  struct state;

 private:
  explicit ReplMgr(std::shared_ptr<state> s) : s_(std::move(s)) {}

  friend ReplMgr NewReplMgr(log::Logger, std::map<std::string, std::vector<std::string>>,
                            std::shared_ptr<datastore::ReplicationEventQueue>,
                            std::shared_ptr<datastore::RepositoryStore>, std::shared_ptr<nodes::HealthChecker>,
                            nodes::NodeSet, std::vector<ReplMgrOpt>);
  friend ReplMgrOpt WithLatencyMetric(std::shared_ptr<metrics::HistogramVec>);
  friend ReplMgrOpt WithDelayMetric(std::shared_ptr<metrics::HistogramVec>);
  friend ReplMgrOpt WithDequeueBatchSize(unsigned);
  friend ReplMgrOpt WithParallelStorageProcessingWorkers(unsigned);

  std::shared_ptr<state> s_;
};

// A manager over the configured storages of each virtual storage (in
// configuration order), the queue, the repository store (which its
// replicator uses too), the health checker and the dialled nodes.
ReplMgr NewReplMgr(log::Logger log, std::map<std::string, std::vector<std::string>> storageNames,
                   std::shared_ptr<datastore::ReplicationEventQueue> queue,
                   std::shared_ptr<datastore::RepositoryStore> rs, std::shared_ptr<nodes::HealthChecker> hc,
                   nodes::NodeSet nodes, std::vector<ReplMgrOpt> opts = {});

}  // namespace ostrel::kestrane

#endif  // OSTREL_INTERNAL_KESTRANE_REPL_MGR_H_
