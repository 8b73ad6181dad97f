// Metrics read from the router's database at scrape time.
//
// RepositoryStoreCollector counts the repositories that have no valid
// primary, QueueDepthCollector the replication jobs by virtual storage,
// target and state, and VerificationQueueDepthCollector the replicas that
// wait for verification. Each Collect runs its query under the collector's
// time-out on a context of its own, so a scrape never waits longer than that
// for the database, and a failing query is logged, never failed: the scrape
// goes on without the collector's values. They belong in a registry of their
// own, so that scraping the ordinary metrics never touches the database.
//
// The metrics library has no describe step of its own; Describe gives the
// families a collector emits, without values.
//
// Thread safety: Collect may run concurrently, also for one collector.
#ifndef OSTREL_INTERNAL_KESTRANE_DATASTORE_COLLECTORS_H_
#define OSTREL_INTERNAL_KESTRANE_DATASTORE_COLLECTORS_H_

#include <prometheus/collectable.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/log/logger.h"

namespace ostrel::kestrane::datastore {

// The number of repositories without a valid primary per virtual storage
// among virtualStorages; virtual storages with none are absent. "query:
// %w", "scan: %w".
Result<std::map<std::string, int64_t>> CountUnavailableRepositories(const Context& ctx, wxsql::Querier& db,
                                                                    const std::vector<std::string>& virtualStorages);

// ostrel_kestrane_unavailable_repositories per configured virtual storage,
// 0 for those whose repositories all have a valid primary.
class RepositoryStoreCollector final : public ::prometheus::Collectable {
 public:
  RepositoryStoreCollector(log::Logger log, std::vector<std::string> virtualStorages,
                           std::shared_ptr<wxsql::Querier> db, Duration timeout);
  std::vector<::prometheus::MetricFamily> Describe() const;
  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  log::Logger log_;
  std::shared_ptr<wxsql::Querier> db_;
  std::vector<std::string> virtualStorages_;
  Duration timeout_;
};

// ostrel_kestrane_replication_queue_depth per virtual storage, target and
// job state that has jobs.
class QueueDepthCollector final : public ::prometheus::Collectable {
 public:
  QueueDepthCollector(log::Logger log, std::shared_ptr<wxsql::Querier> db, Duration timeout);
  std::vector<::prometheus::MetricFamily> Describe() const;
  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  log::Logger log_;
  Duration timeout_;
  std::shared_ptr<wxsql::Querier> db_;
};

// ostrel_kestrane_verification_queue_depth: per virtual storage and storage
// the replicas never verified ("unverified") and those whose verification
// is older than the verification interval ("expired"). Every configured
// storage has both series from the start. A scrape that cannot read the
// counts emits no series; otherwise every known pair is set anew, so a pair
// whose replicas have all been verified since reads 0 again.
class VerificationQueueDepthCollector final : public ::prometheus::Collectable {
 public:
  VerificationQueueDepthCollector(log::Logger log, std::shared_ptr<wxsql::Querier> db, Duration timeout,
                                  Duration verificationInterval,
                                  const std::map<std::string, std::vector<std::string>>& configuredStorages);
  std::vector<::prometheus::MetricFamily> Describe() const;
  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  using pair = std::pair<std::string, std::string>;
  log::Logger log_;
  Duration timeout_;
  std::shared_ptr<wxsql::Querier> db_;
  Duration verificationInterval_;
  // Guards the family's values and known_, so that one scrape's counts are
  // applied and emitted together.
  mutable std::mutex mu_;
  mutable ::prometheus::Family<::prometheus::Gauge> verificationQueueDepth_;
  // The pairs with series: the configured ones and every one a scrape read.
  mutable std::set<pair> known_;
};

std::shared_ptr<RepositoryStoreCollector> NewRepositoryStoreCollector(log::Logger log,
                                                                      std::vector<std::string> virtualStorages,
                                                                      std::shared_ptr<wxsql::Querier> db,
                                                                      Duration timeout);
std::shared_ptr<QueueDepthCollector> NewQueueDepthCollector(log::Logger log, std::shared_ptr<wxsql::Querier> db,
                                                            Duration timeout);
std::shared_ptr<VerificationQueueDepthCollector> NewVerificationQueueDepthCollector(
    log::Logger log, std::shared_ptr<wxsql::Querier> db, Duration timeout, Duration verificationInterval,
    const std::map<std::string, std::vector<std::string>>& configuredStorages);

}  // namespace ostrel::kestrane::datastore

#endif  // OSTREL_INTERNAL_KESTRANE_DATASTORE_COLLECTORS_H_
