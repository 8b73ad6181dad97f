/*
 * Turns database counts into Prometheus gauge families, one collector per metric. Each Collect
 * queries under a time-out and builds labelled gauges from the rows; if the query itself fails, it
 * logs the error and returns no family. The collectors for unavailable repositories and queue
 * depth build a new family on every scrape and keep no values. The verification collector instead
 * holds a long-lived family and a set of known label pairs, which it updates under a mutex.
 * Describe works from the same names and help texts without touching the database.
 */
#include "internal/kestrane/datastore/collectors.h"

#include "internal/base/format.h"

namespace ostrel::kestrane::datastore {
namespace {

// Each name and help text is shared by Describe and the code that emits the values, so the two
// can't drift apart.
constexpr char kUnavailableName[] = "ostrel_kestrane_unavailable_repositories";
constexpr char kUnavailableHelp[] = "Number of repositories that have no healthy, up to date replicas.";
constexpr char kQueueDepthName[] = "ostrel_kestrane_replication_queue_depth";
constexpr char kQueueDepthHelp[] = "Number of jobs in the replication queue";
constexpr char kVerificationName[] = "ostrel_kestrane_verification_queue_depth";
constexpr char kVerificationHelp[] = "Number of replicas pending verification.";

::prometheus::MetricFamily GaugeFamily(const char* name, const char* help) {
  ::prometheus::MetricFamily family;
  family.name = name;
  family.help = help;
  family.type = ::prometheus::MetricType::Gauge;
  return family;
}

// Appends one gauge to the family. The labels are taken by value so that their strings can be
// moved into the metric.
void AddGauge(::prometheus::MetricFamily& family, std::vector<std::pair<std::string, std::string>> labels,
              double value) {
  ::prometheus::ClientMetric metric;
  for (auto& [name, v] : labels) metric.label.push_back({std::move(name), std::move(v)});
  metric.gauge.value = value;
  family.metric.push_back(std::move(metric));
}

}  // namespace

// A repository counts when the valid_primaries relation has no entry for its id. Grouping produces
// no row for a virtual storage without such repositories, so callers must read a missing key as 0.
Result<std::map<std::string, int64_t>> CountUnavailableRepositories(const Context& ctx, wxsql::Querier& db,
                                                                    const std::vector<std::string>& virtualStorages) {
  auto rows = db.QueryContext(ctx, R"(
SELECT virtual_storage, COUNT(*)
FROM repositories
WHERE virtual_storage = ANY($1::TEXT[])
  AND NOT EXISTS (SELECT FROM valid_primaries WHERE valid_primaries.repository_id = repositories.repository_id)
GROUP BY virtual_storage)",
                              {virtualStorages});
  if (!rows) return std::unexpected(Errorf("query: %w", rows.error()));
  std::map<std::string, int64_t> counts;
  while (rows->Next()) {
    std::string virtualStorage;
    int64_t count = 0;
    if (Error err = rows->Scan(&virtualStorage, &count)) return std::unexpected(Errorf("scan: %w", err));
    // The query groups by virtual storage, so each name comes up once and no count is overwritten.
    counts[virtualStorage] = count;
  }
  // Next also stops when reading fails, so a partial map is ruled out by checking the error before
  // the counts are returned.
  if (Error err = rows->Err()) return std::unexpected(err);
  return counts;
}

// ---------------------------------------------------------------------------

RepositoryStoreCollector::RepositoryStoreCollector(log::Logger log, std::vector<std::string> virtualStorages,
                                                   std::shared_ptr<wxsql::Querier> db, Duration timeout)
    : log_(log.WithField("component", "RepositoryStoreCollector")),
      db_(std::move(db)),
      virtualStorages_(std::move(virtualStorages)),
      timeout_(timeout) {}

std::vector<::prometheus::MetricFamily> RepositoryStoreCollector::Describe() const {
  return {GaugeFamily(kUnavailableName, kUnavailableHelp)};
}

// Builds the family afresh from one call of CountUnavailableRepositories. The Collectable
// interface passes no context, so the time-out starts from a background one.
std::vector<::prometheus::MetricFamily> RepositoryStoreCollector::Collect() const {
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout_);
  auto counts = CountUnavailableRepositories(ctx, *db_, virtualStorages_);
  // The rows have been read into the map by now, so the context can be released before the outcome
  // is examined.
  cancel();
  if (!counts) {
    log_.WithError(counts.error()).Error("failed collecting unavailable repository count metric");
    // An empty result leaves the metric out of this scrape; zeros here would claim that every
    // repository is available.
    return {};
  }
  auto family = GaugeFamily(kUnavailableName, kUnavailableHelp);
  // Walks the configured names rather than the returned counts, so each of them gets a series. If
  // the query returns only "a" with 2 while "a" and "b" are configured, the gauges read 2 and 0.
  for (const std::string& vs : virtualStorages_) {
    auto it = counts->find(vs);
    AddGauge(family, {{"virtual_storage", vs}}, it == counts->end() ? 0 : double(it->second));
  }
  return {family};
}

// ---------------------------------------------------------------------------

QueueDepthCollector::QueueDepthCollector(log::Logger log, std::shared_ptr<wxsql::Querier> db, Duration timeout)
    : log_(log.WithField("component", "queue_depth_collector")), timeout_(timeout), db_(std::move(db)) {}

std::vector<::prometheus::MetricFamily> QueueDepthCollector::Describe() const {
  return {GaugeFamily(kQueueDepthName, kQueueDepthHelp)};
}

// Emits one series per row, so a combination of virtual storage, target and state disappears from
// the metric when its last job leaves the queue. This differs from the other two collectors, which
// report zeros for configured names.
std::vector<::prometheus::MetricFamily> QueueDepthCollector::Collect() const {
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout_);
  // The virtual storage and the target come from the job's JSON, where ->> yields text; the state
  // is cast to text so that it can be scanned into a string and used as a label.
  auto rows = db_->QueryContext(ctx, R"(
SELECT job->>'virtual_storage', job->>'target_node_storage', state::TEXT, COUNT(*)
FROM replication_queue
GROUP BY job->>'virtual_storage', job->>'target_node_storage', state)");
  cancel();
  if (!rows) {
    log_.WithError(rows.error()).Error("failed to query queue depth metrics");
    return {};
  }
  auto family = GaugeFamily(kQueueDepthName, kQueueDepthHelp);
  while (rows->Next()) {
    std::string virtualStorage, target, state;
    // Scanned as a double because that is the type of a gauge's value.
    double count = 0;
    if (Error err = rows->Scan(&virtualStorage, &target, &state, &count)) {
      log_.WithError(err).Error("failed to scan row for queue depth metrics");
      return {family};
    }
    AddGauge(family, {{"virtual_storage", virtualStorage}, {"target_node", target}, {"state", state}}, count);
  }
  // The loop ends both at the last row and on a read failure; only this check tells them apart.
  if (Error err = rows->Err()) log_.WithError(err).Error("failed to iterate over rows for queue depth metrics");
  return {family};
}

// ---------------------------------------------------------------------------

VerificationQueueDepthCollector::VerificationQueueDepthCollector(
    log::Logger log, std::shared_ptr<wxsql::Querier> db, Duration timeout, Duration verificationInterval,
    const std::map<std::string, std::vector<std::string>>& configuredStorages)
    : log_(log.WithField("component", "verification_queue_depth_collector")),
      timeout_(timeout),
      db_(std::move(db)),
      verificationInterval_(verificationInterval),
      verificationQueueDepth_(kVerificationName, kVerificationHelp, {}) {
  // Creates both series of every configured pair at 0, so they exist before the first scrape. No
  // lock is taken, as no other thread can reach the object yet. The map is only read here and need
  // not outlive the constructor.
  for (const auto& [vs, storages] : configuredStorages) {
    for (const std::string& storage : storages) {
      known_.insert({vs, storage});
      verificationQueueDepth_.Add({{"virtual_storage", vs}, {"storage", storage}, {"status", "unverified"}}).Set(0);
      verificationQueueDepth_.Add({{"virtual_storage", vs}, {"storage", storage}, {"status", "expired"}}).Set(0);
    }
  }
}

std::vector<::prometheus::MetricFamily> VerificationQueueDepthCollector::Describe() const {
  return {GaugeFamily(kVerificationName, kVerificationHelp)};
}

// Works in two phases: the rows are first read into a local vector without the lock, then applied
// to the shared family under it. A slow database therefore doesn't make one scrape hold the mutex
// while another waits.
std::vector<::prometheus::MetricFamily> VerificationQueueDepthCollector::Collect() const {
  // One row of the query: a virtual storage and storage, with both of its counts.
  struct count {
    pair at;
    double unverified = 0, expired = 0;
  };
  std::vector<count> counts;
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout_);
    // The WHERE clause keeps replicas that were never verified or whose verification is older than
    // the interval, so among the kept rows a non-null verified_at means expired. The interval is
    // passed in microseconds to match the SQL unit: one second becomes 1000000, which puts the
    // limit at NOW() minus one second. A replica verified within the interval is in neither count.
    auto rows = db_->QueryContext(ctx, R"(
SELECT repositories.virtual_storage, storage_repositories.storage,
  COUNT(*) FILTER (WHERE verified_at IS NULL),
  COUNT(*) FILTER (WHERE verified_at IS NOT NULL)
FROM repositories
JOIN storage_repositories ON storage_repositories.repository_id = repositories.repository_id
WHERE verified_at IS NULL OR verified_at < NOW() - INTERVAL '1 MICROSECOND' * $1::BIGINT
GROUP BY repositories.virtual_storage, storage_repositories.storage)",
                                  {verificationInterval_.Microseconds()});
    cancel();
    if (!rows) {
      log_.WithError(rows.error()).Error("failed to query verification queue depth metric");
      // Returns before the shared family is touched, so its gauges keep the values of the last
      // applied scrape but are not emitted.
      return {};
    }
    while (rows->Next()) {
      count c;
      if (Error err = rows->Scan(&c.at.first, &c.at.second, &c.unverified, &c.expired)) {
        log_.WithError(err).Error("failed to scan verification queue depth row");
        return {};
      }
      counts.push_back(std::move(c));
    }
    if (Error err = rows->Err()) log_.WithError(err).Error("failed read verification queue depth rows");
  }

  // Held until the family has been collected below. Otherwise another scrape could reset the
  // gauges in between, and this one would emit zeros or a mix of both results.
  std::lock_guard lock(mu_);
  // A pair the query no longer returns has no replica waiting: it reads 0,
  // not the backlog of an earlier scrape.
  for (const auto& [vs, storage] : known_) {
    // Add returns the existing gauge when the labels are already known, so this resets the series
    // and creates no second one.
    verificationQueueDepth_.Add({{"virtual_storage", vs}, {"storage", storage}, {"status", "unverified"}}).Set(0);
    verificationQueueDepth_.Add({{"virtual_storage", vs}, {"storage", storage}, {"status", "expired"}}).Set(0);
  }
  for (const count& c : counts) {
    // A pair outside the configuration is remembered from its first appearance, so that later
    // scrapes reset it too. If it reads 5 now and its row is gone next time, the loop above brings
    // it to 0. Inserting a pair that is already known changes nothing.
    known_.insert(c.at);
    const auto& [vs, storage] = c.at;
    verificationQueueDepth_.Add({{"virtual_storage", vs}, {"storage", storage}, {"status", "unverified"}})
        .Set(c.unverified);
    verificationQueueDepth_.Add({{"virtual_storage", vs}, {"storage", storage}, {"status", "expired"}}).Set(c.expired);
  }
  // Emits every series of the family, including the pairs that were just reset to 0 and got no new
  // count.
  return verificationQueueDepth_.Collect();
}

// ---------------------------------------------------------------------------

std::shared_ptr<RepositoryStoreCollector> NewRepositoryStoreCollector(log::Logger log,
                                                                      std::vector<std::string> virtualStorages,
                                                                      std::shared_ptr<wxsql::Querier> db,
                                                                      Duration timeout) {
  // The library's exposer keeps only a weak pointer to a registered collectable, so the caller
  // must hold on to this shared pointer for as long as the metric is to appear.
  return std::make_shared<RepositoryStoreCollector>(std::move(log), std::move(virtualStorages), std::move(db),
                                                    timeout);
}

std::shared_ptr<QueueDepthCollector> NewQueueDepthCollector(log::Logger log, std::shared_ptr<wxsql::Querier> db,
                                                            Duration timeout) {
  return std::make_shared<QueueDepthCollector>(std::move(log), std::move(db), timeout);
}

std::shared_ptr<VerificationQueueDepthCollector> NewVerificationQueueDepthCollector(
    log::Logger log, std::shared_ptr<wxsql::Querier> db, Duration timeout, Duration verificationInterval,
    const std::map<std::string, std::vector<std::string>>& configuredStorages) {
  // The storage map is passed by reference and used only while the collector is being built;
  // storages configured later get a series only once a scrape finds replicas waiting on them.
  return std::make_shared<VerificationQueueDepthCollector>(std::move(log), std::move(db), timeout,
                                                           verificationInterval, configuredStorages);
}

}  // namespace ostrel::kestrane::datastore
