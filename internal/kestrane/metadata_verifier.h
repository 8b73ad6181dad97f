// The background check that every recorded replica still exists on its
// server.
//
// A replica record can outlive its replica: someone removed the directory,
// a disk was replaced. MetadataVerifier asks the replicas' servers, a batch
// at a time, whether each recorded replica exists, and deletes the records
// of those that are gone (unless deletions are switched off), so that reads
// no longer go there and the reconciler schedules their repair. A replica
// is checked again once its last check is older than the verification
// interval.
//
// Routers sharing one database divide the work through leases kept in the
// replica records: picking a replica leases it for 30 seconds, recording
// its result ends the lease. Picking skips leased records and rows other
// routers have locked, so two routers never check the same replica at once.
// A lease that a stopped router left behind is released by the lease
// releaser of any router once it has been over for 30 seconds.
//
//   MetadataVerifier verifier(logger, db, conns, health, 168 * kHour, true);
//   registry.Register(verifier);                 // it is a collector
//   verifier.Run(ctx, *helper::NewTimerTicker(2 * kSecond));  // in a task
//   verifier.RunExpiredLeaseReleaser(ctx, *helper::NewTimerTicker(10 * kSecond));
//
// Thread safety: Run and RunExpiredLeaseReleaser each run in one task (one
// of each at a time); Collect may be called from any thread at any time.
#ifndef OSTREL_INTERNAL_KESTRANE_METADATA_VERIFIER_H_
#define OSTREL_INTERNAL_KESTRANE_METADATA_VERIFIER_H_

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/helper/ticker.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/log/logger.h"

namespace ostrel::kestrane {

// One replica to check.
struct verificationJob {
  int64_t repositoryID = 0;
  std::string virtualStorage;
  std::string relativePath;
  std::string storage;
  std::string replicaPath;
};

// The outcome of one check: whether the server reported the replica
// present, or why it could not be asked.
struct verificationResult {
  verificationJob job;
  bool exists = false;
  Error error;
};

class MetadataVerifier final : public ::prometheus::Collectable {
 public:
  // A verifier of the replicas on the storages of conns, checking only
  // those on storages that healthChecker reports healthy. Every series of
  // its metrics exists from the start, at 0, for every storage of conns.
  MetadataVerifier(log::Logger log, std::shared_ptr<wxsql::Querier> db, nodes::Connections conns,
                   std::shared_ptr<nodes::HealthChecker> healthChecker, Duration verificationInterval,
                   bool performDeletions);
  MetadataVerifier(const MetadataVerifier&) = delete;
  MetadataVerifier& operator=(const MetadataVerifier&) = delete;

  // The verification loop: one batch after each tick, the ticker re-armed
  // when the batch is done. A failed batch is logged and the loop goes on.
  // Returns the context's error when ctx ends.
  Error Run(const Context& ctx, helper::Ticker& ticker);

  // The loop that releases the leases other routers left behind, in the
  // same way.
  Error RunExpiredLeaseReleaser(const Context& ctx, helper::Ticker& ticker);

  // The dequeued and completed job counters, then the released leases
  // counter.
  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  Error run(const Context& ctx);
  Result<std::vector<verificationJob>> pickJobs(const Context& ctx);
  Result<bool> verify(const Context& ctx, const verificationJob& job) const;
  Error updateMetadata(const Context& ctx, const std::vector<verificationResult>& results);
  Error releaseExpiredLeases(const Context& ctx);

  log::Logger log_;
  std::shared_ptr<wxsql::Querier> db_;
  nodes::Connections conns_;
  int batchSize_ = 25;
  Duration leaseDuration_ = 30 * kSecond;
  std::shared_ptr<nodes::HealthChecker> healthChecker_;
  Duration verificationInterval_;
  bool performDeletions_;

  ::prometheus::Family<::prometheus::Counter> dequeuedJobsTotal_{
      "ostrel_kestrane_verification_jobs_dequeued_total", "Number of verification jobs dequeud.", {}};
  ::prometheus::Family<::prometheus::Counter> completedJobsTotal_{
      "ostrel_kestrane_verification_jobs_completed_total", "Number of verification jobs completed and their result",
      {}};
  ::prometheus::Family<::prometheus::Counter> staleLeasesReleasedTotal_{
      "ostrel_kestrane_stale_verification_leases_released_total", "Number of stale verification leases released.",
      {}};
};

// The verifier as the router's start-up builds it.
std::unique_ptr<MetadataVerifier> NewMetadataVerifier(log::Logger log, std::shared_ptr<wxsql::Querier> db,
                                                      nodes::Connections conns,
                                                      std::shared_ptr<nodes::HealthChecker> healthChecker,
                                                      Duration verificationInterval, bool performDeletions);

}  // namespace ostrel::kestrane

#endif  // OSTREL_INTERNAL_KESTRANE_METADATA_VERIFIER_H_
