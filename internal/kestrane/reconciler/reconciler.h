// The periodic repair of replicas that replication left behind.
//
// Replicas can stay outdated or missing although writes queue replication
// jobs: a job may die after its last attempt, the verifier may drop the
// record of a vanished replica, a repository's assignments may change.
// On every tick the Reconciler runs one statement that works out, from the
// repository records and the replication queue, which replicas on healthy
// storages are outdated or missing and which replicas on storages no
// longer assigned can go, and queues "update" and "delete_replica" jobs for
// them in the form the queue's Dequeue takes; the replication manager then
// works them like any other job.
//
// Routers sharing one database exclude each other through the transaction
// advisory lock with key 1: a router that does not get it schedules
// nothing in that run. The lock is taken by a statement of its own before
// the scheduling statement, in the same transaction, so the scheduling
// statement's snapshot is younger than the lock: it sees every job that
// the previous holder queued, and no job is scheduled twice.
//
//   auto r = NewReconciler(logger, db, health, conf.StorageNames(), buckets);
//   registry.Register(*r);                              // it is a collector
//   r->Run(ctx, *helper::NewTimerTicker(5 * kMinute));  // in a task
//
// Thread safety: Run runs in one task; Collect may be called from any
// thread at any time.
#ifndef OSTREL_INTERNAL_KESTRANE_RECONCILER_RECONCILER_H_
#define OSTREL_INTERNAL_KESTRANE_RECONCILER_RECONCILER_H_

#include <prometheus/collectable.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/helper/ticker.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/log/logger.h"

namespace ostrel::kestrane::reconciler {

// The transaction advisory lock that one reconciliation holds.
inline constexpr int64_t kAdvisoryLockIDReconciliation = 1;

// One scheduled job, as logged.
struct job {
  int64_t RepositoryID = 0;
  std::string Change;
  std::string CorrelationID;
  std::string VirtualStorage;
  std::string RelativePath;
  std::optional<std::string> SourceStorage;  // none for deletions
  std::string TargetStorage;
};

class Reconciler final : public ::prometheus::Collectable {
 public:
  // storages are the configured storages by virtual storage; they are only
  // logged. buckets are the run histogram's.
  Reconciler(log::Logger log, std::shared_ptr<wxsql::DB> db, std::shared_ptr<nodes::HealthChecker> hc,
             std::map<std::string, std::vector<std::string>> storages, std::vector<double> buckets);
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // The loop: one reconciliation after each tick, the ticker re-armed when
  // it is done. A failed run goes to handleError; the loop ends with the
  // error handleError returns, or with the context's error when ctx ends.
  Error Run(const Context& ctx, helper::Ticker& ticker);

  // The run histogram.
  std::vector<::prometheus::MetricFamily> Collect() const override;

  // What a failed run means for the loop; the default logs it and goes on.
  std::function<Error(Error)> handleError;

 private:
  Error reconcile(const Context& ctx);
  // The jobs that the scheduling statement queued, with the lock held.
  Result<std::vector<job>> schedule(const Context& ctx, const std::vector<std::string>& virtual_storages,
                                    const std::vector<std::string>& storages);

  log::Logger log_;
  std::shared_ptr<wxsql::DB> db_;
  std::shared_ptr<nodes::HealthChecker> hc_;
  std::map<std::string, std::vector<std::string>> storages_;
  ::prometheus::Family<::prometheus::Histogram> reconciliationSchedulingDuration_{
      "ostrel_kestrane_reconciliation_scheduling_seconds",
      "The time spent performing a single reconciliation scheduling run.", {}};
  ::prometheus::Histogram* histogram_;
};

std::unique_ptr<Reconciler> NewReconciler(log::Logger log, std::shared_ptr<wxsql::DB> db,
                                          std::shared_ptr<nodes::HealthChecker> hc,
                                          std::map<std::string, std::vector<std::string>> storages,
                                          std::vector<double> buckets);

}  // namespace ostrel::kestrane::reconciler

#endif  // OSTREL_INTERNAL_KESTRANE_RECONCILER_RECONCILER_H_
