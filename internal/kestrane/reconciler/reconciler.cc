/*
 * Queues the replication jobs that bring repository replicas back in line with their assignments
 * and generations; the copying and deleting is left to whoever takes the jobs from
 * replication_queue. Run waits for a tick and calls reconcile, which flattens the health view into
 * two parallel lists and passes them to schedule. That runs one transaction: first the advisory
 * lock, then the statement that picks and inserts the jobs, whose rows come back to be logged. A
 * pass that finds the lock taken queues nothing and is no failure. Errors of a pass go to
 * handleError, which decides whether the loop goes on.
 */
#include "internal/kestrane/reconciler/reconciler.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/base/format.h"

namespace ostrel::kestrane::reconciler {
namespace {

// How many scheduled jobs one log record lists.
constexpr size_t logBatchSize = 25;

// Tries the advisory lock $1 for the transaction.
constexpr std::string_view kTryLock = "SELECT pg_try_advisory_xact_lock($1::BIGINT)";

// The scheduling statement over the healthy storages ($2, $3), inserting
// only while the advisory lock $1 is held. Jobs that are neither completed
// nor dead count as active.
//
// deletions: replicas on healthy storages of repositories with
// assignments, on a storage not assigned, no newer than the oldest replica
// of the repository (an assigned storage without a record counting -1, so
// nothing goes while an assigned replica is missing), that no active job
// reads or writes, of repositories without an active deletion; one per
// repository.
//
// updates: for each repository and healthy assigned storage (every healthy
// storage when the repository has no assignments) whose record is missing
// or of another generation, a source chosen at random among the healthy
// replicas at the repository's generation and relative path that no active
// deletion targets; none when an active update already targets the
// storage.
constexpr std::string_view kReconcile = R"(
WITH reconciliation_lock AS (
  SELECT pg_try_advisory_xact_lock($1::BIGINT) AS acquired
),
healthy_storages AS (
  SELECT healthy.virtual_storage, healthy.storage
  FROM UNNEST($2::TEXT[], $3::TEXT[]) AS healthy (virtual_storage, storage)
),
active_jobs AS (
  SELECT (job->>'repository_id')::BIGINT AS repository_id, job->>'change' AS change,
    job->>'source_node_storage' AS source_node_storage, job->>'target_node_storage' AS target_node_storage
  FROM replication_queue
  WHERE state NOT IN ('completed', 'dead')
),
deletions AS (
  SELECT DISTINCT ON (replicas.repository_id)
    replicas.repository_id, repositories.virtual_storage, repositories.relative_path, replicas.storage
  FROM storage_repositories AS replicas
  JOIN repositories ON repositories.repository_id = replicas.repository_id
  JOIN healthy_storages
    ON healthy_storages.virtual_storage = repositories.virtual_storage
   AND healthy_storages.storage = replicas.storage
  WHERE EXISTS (
      SELECT FROM repository_assignments AS assigned WHERE assigned.repository_id = replicas.repository_id)
    AND NOT EXISTS (
      SELECT FROM repository_assignments AS assigned
      WHERE assigned.repository_id = replicas.repository_id AND assigned.storage = replicas.storage)
    AND replicas.generation <= (
      SELECT MIN(COALESCE(records.generation, -1))
      FROM (
        SELECT assigned.storage FROM repository_assignments AS assigned
        WHERE assigned.repository_id = replicas.repository_id
        UNION
        SELECT others.storage FROM storage_repositories AS others
        WHERE others.repository_id = replicas.repository_id
      ) AS storages
      LEFT JOIN storage_repositories AS records
        ON records.repository_id = replicas.repository_id AND records.storage = storages.storage)
    AND NOT EXISTS (
      SELECT FROM active_jobs
      WHERE active_jobs.repository_id = replicas.repository_id
        AND replicas.storage IN (active_jobs.source_node_storage, active_jobs.target_node_storage))
    AND NOT EXISTS (
      SELECT FROM active_jobs
      WHERE active_jobs.repository_id = replicas.repository_id AND active_jobs.change = 'delete_replica')
  ORDER BY replicas.repository_id
),
updates AS (
  SELECT DISTINCT ON (repositories.repository_id, targets.storage)
    repositories.repository_id, repositories.virtual_storage, repositories.relative_path,
    sources.storage AS source_storage, targets.storage AS target_storage
  FROM repositories
  JOIN healthy_storages AS targets ON targets.virtual_storage = repositories.virtual_storage
  LEFT JOIN storage_repositories AS target_records
    ON target_records.repository_id = repositories.repository_id AND target_records.storage = targets.storage
  JOIN storage_repositories AS sources
    ON sources.repository_id = repositories.repository_id
   AND sources.relative_path = repositories.relative_path
   AND sources.generation = repositories.generation
  JOIN healthy_storages AS healthy_sources
    ON healthy_sources.virtual_storage = repositories.virtual_storage AND healthy_sources.storage = sources.storage
  WHERE (target_records.repository_id IS NULL
         OR repositories.generation IS NULL
         OR target_records.generation <> repositories.generation)
    AND (NOT EXISTS (
           SELECT FROM repository_assignments AS assigned WHERE assigned.repository_id = repositories.repository_id)
         OR EXISTS (
           SELECT FROM repository_assignments AS assigned
           WHERE assigned.repository_id = repositories.repository_id AND assigned.storage = targets.storage))
    AND NOT EXISTS (
      SELECT FROM active_jobs
      WHERE active_jobs.repository_id = repositories.repository_id
        AND active_jobs.change = 'delete_replica'
        AND active_jobs.target_node_storage = sources.storage)
    AND NOT EXISTS (
      SELECT FROM active_jobs
      WHERE active_jobs.repository_id = repositories.repository_id
        AND active_jobs.change = 'update'
        AND active_jobs.target_node_storage = targets.storage)
  ORDER BY repositories.repository_id, targets.storage, RANDOM()
),
reconciliation_jobs AS (
  INSERT INTO replication_queue (lock_id, job, meta)
  SELECT
    jobs.virtual_storage || '|' || jobs.target_storage || '|' || jobs.relative_path,
    JSONB_BUILD_OBJECT(
      'repository_id', COALESCE(jobs.repository_id, 0),
      'virtual_storage', jobs.virtual_storage,
      'relative_path', jobs.relative_path,
      'source_node_storage', jobs.source_storage,
      'target_node_storage', jobs.target_storage,
      'change', jobs.change),
    JSONB_BUILD_OBJECT('correlation_id', ENCODE(CONVERT_TO(RANDOM()::TEXT, 'UTF8'), 'base64'))
  FROM (
    SELECT repository_id, virtual_storage, relative_path, source_storage, target_storage, 'update'::TEXT AS change
    FROM updates
    UNION ALL
    SELECT repository_id, virtual_storage, relative_path, NULL::TEXT, storage, 'delete_replica'::TEXT
    FROM deletions
  ) AS jobs
  WHERE (SELECT acquired FROM reconciliation_lock)
  RETURNING lock_id, job, meta
),
create_locks AS (
  INSERT INTO replication_queue_lock (id)
  SELECT DISTINCT lock_id FROM reconciliation_jobs
  ON CONFLICT (id) DO NOTHING
)
SELECT meta->>'correlation_id', job->>'repository_id', job->>'change', job->>'virtual_storage',
  job->>'relative_path', job->>'source_node_storage', job->>'target_node_storage'
FROM reconciliation_jobs)";

// Builds the log form of one scheduled job.
Value ToValue(const job& j) {
  Value::Record out = {
      {"repository_id", j.RepositoryID},
      {"change", j.Change},
      {"correlation_id", j.CorrelationID},
      {"virtual_storage", j.VirtualStorage},
      {"relative_path", j.RelativePath},
  };
  // Deletions are queued with a NULL source, so their record has no such key. An update has a
  // source, since the statement joins it in.
  if (j.SourceStorage) out.emplace_back("source_storage", *j.SourceStorage);
  out.emplace_back("target_storage", j.TargetStorage);
  return out;
}

// Used for the configured storages in the start message. Keys come out in the sorted order of the
// map, and a virtual storage without storages gives an empty list.
Value ToValue(const std::map<std::string, std::vector<std::string>>& storages) {
  Value::Record out;
  for (const auto& [virtual_storage, names] : storages) {
    out.emplace_back(virtual_storage, Value::List(names.begin(), names.end()));
  }
  return out;
}

}  // namespace

// histogram_ points at the one unlabelled series inside reconciliationSchedulingDuration_, so that
// member has to be constructed before it and must live as long as the pointer is used.
Reconciler::Reconciler(log::Logger log, std::shared_ptr<wxsql::DB> db, std::shared_ptr<nodes::HealthChecker> hc,
                       std::map<std::string, std::vector<std::string>> storages, std::vector<double> buckets)
    : log_(log.WithField("component", "reconciler")),
      db_(std::move(db)),
      hc_(std::move(hc)),
      storages_(std::move(storages)),
      histogram_(&reconciliationSchedulingDuration_.Add({}, std::move(buckets))) {
  // Returning an empty Error tells Run to carry on, so by default a failed pass is logged and
  // tried again at the next tick. The lambda holds its own copy of the logger and does not refer
  // to this object.
  handleError = [logger = log_](Error err) {
    logger.WithError(err).Error("automatic reconciliation failed");
    return Error();
  };
}

std::unique_ptr<Reconciler> NewReconciler(log::Logger log, std::shared_ptr<wxsql::DB> db,
                                          std::shared_ptr<nodes::HealthChecker> hc,
                                          std::map<std::string, std::vector<std::string>> storages,
                                          std::vector<double> buckets) {
  return std::make_unique<Reconciler>(std::move(log), std::move(db), std::move(hc), std::move(storages),
                                      std::move(buckets));
}

// Blocks until the context ends or handleError returns an error, and returns that error. The first
// pass comes after the first tick, not at the start.
Error Reconciler::Run(const Context& ctx, helper::Ticker& ticker) {
  log_.WithField("storages", ToValue(storages_)).Info("automatic reconciler started");
  for (;;) {
    // Set again before each wait, so the interval counts from the end of the last pass and a slow
    // pass is not followed at once by another.
    ticker.Reset();
    // A receive that yields no tick is treated as the end of the context, whose error becomes the
    // result.
    if (!ticker.C().Recv(ctx)) {
      ticker.Stop();
      log_.Info("automatic reconciler stopped");
      return ctx.Err();
    }
    if (Error err = reconcile(ctx)) {
      // Whatever the handler returns replaces the error of the pass: an empty one keeps the loop
      // running, another one ends it.
      if (Error fatal = handleError(err)) {
        ticker.Stop();
        log_.Info("automatic reconciler stopped");
        return fatal;
      }
    }
  }
}

// One pass. Returns an error when scheduling fails; a pass with nothing to do, or with the lock
// held elsewhere, counts as a success.
Error Reconciler::reconcile(const Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  // The destructor records the duration in seconds, so every way out of the pass is measured,
  // including the early returns and the failures. The steady clock keeps changes of the system
  // time out of the figure.
  struct Observe {
    ::prometheus::Histogram* histogram;
    std::chrono::steady_clock::time_point start;
    ~Observe() { histogram->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()); }
  } observe{histogram_, start};

  std::vector<std::string> virtual_storages, storages;
  for (const auto& [virtual_storage, healthy] : hc_->HealthyNodes()) {
    // An update needs a healthy source and a different healthy target, so one storage is not
    // enough. The virtual storage is left out altogether, which also holds back deletions on it.
    if (healthy.size() < 2) {
      log_.WithField("virtual_storage", virtual_storage)
          .Info("reconciliation skipped for virtual storage due to not having enough healthy storages");
      continue;
    }
    for (const std::string& storage : healthy) {
      // The two lists are paired by position when UNNEST turns them into rows, so they must grow
      // together. Healthy {vs1: [a, b], vs2: [c]} gives [vs1, vs1] and [a, b].
      virtual_storages.push_back(virtual_storage);
      storages.push_back(storage);
    }
  }
  // Without a candidate the database is not contacted at all.
  if (virtual_storages.empty()) return nullptr;

  auto jobs = schedule(ctx, virtual_storages, storages);
  if (!jobs) return jobs.error();

  // Also reached when another holder has the advisory lock, as schedule then returns an empty
  // list.
  if (jobs->empty()) {
    log_.Debug("reconciliation did not result in any scheduled jobs");
    return nullptr;
  }
  // Keeps single log records small: 60 jobs give records of 25, 25 and 10, the last one cut off by
  // std::min.
  for (size_t first = 0; first < jobs->size(); first += logBatchSize) {
    Value::List chunk;
    for (size_t i = first; i < std::min(first + logBatchSize, jobs->size()); ++i) chunk.push_back(ToValue((*jobs)[i]));
    log_.WithField("scheduled_jobs", std::move(chunk)).Info("reconciliation jobs scheduled");
  }
  return nullptr;
}

// Returns the jobs inserted by this pass. Both lists must have the same length, since UNNEST would
// fill up the shorter one with NULL.
Result<std::vector<job>> Reconciler::schedule(const Context& ctx, const std::vector<std::string>& virtual_storages,
                                              const std::vector<std::string>& storages) {
  // The advisory lock belongs to the transaction and is released when that ends, so the lock query
  // and the scheduling statement have to share it.
  auto tx = db_->BeginTx(ctx);
  if (!tx) return std::unexpected(Errorf("query: %w", tx.error()));
  // The lock first: the scheduling statement's snapshot must not predate
  // the commit of the router that held it before.
  bool acquired = false;
  // The try variant does not wait: it answers false at once when another session holds the lock.
  // Taking it in a statement of its own works because under READ COMMITTED, the PostgreSQL
  // default, each statement has its own snapshot.
  if (Error err = (*tx)->QueryRowContext(ctx, kTryLock, {kAdvisoryLockIDReconciliation}).Scan(&acquired)) {
    return std::unexpected(Errorf("query: %w", err));
  }
  if (!acquired) return std::vector<job>{};

  // The statement tries the same lock again, which succeeds because this session already holds it.
  // Example with all healthy and no active jobs: the repository is at generation 2, assigned s1
  // holds 2 and s2 holds 1, unassigned s3 holds 1. This queues an update from s1 to s2 and the
  // deletion of s3, as 1 is the lowest generation. Were s3 at 2, it would stay until s2 has caught
  // up.
  auto rows = (*tx)->QueryContext(ctx, kReconcile, {kAdvisoryLockIDReconciliation, virtual_storages, storages});
  if (!rows) return std::unexpected(Errorf("query: %w", rows.error()));
  // The rows are all here; the jobs they report are queued whatever
  // reading them gives.
  if (Error err = (*tx)->Commit()) return std::unexpected(Errorf("query: %w", err));

  std::vector<job> jobs;
  while (rows->Next()) {
    job j;
    // The order of the arguments must follow the columns of the final SELECT in kReconcile. The
    // source is NULL for a deletion, so its field has to be able to hold no value.
    if (Error err = rows->Scan(&j.CorrelationID, &j.RepositoryID, &j.Change, &j.VirtualStorage, &j.RelativePath,
                               &j.SourceStorage, &j.TargetStorage)) {
      return std::unexpected(Errorf("scan: %w", err));
    }
    jobs.push_back(std::move(j));
  }
  // Next also returns false when reading breaks off, so without this check a cut-short list would
  // pass for the full one.
  if (Error err = rows->Err()) return std::unexpected(Errorf("rows.Err: %w", err));
  return jobs;
}

std::vector<::prometheus::MetricFamily> Reconciler::Collect() const {
  return reconciliationSchedulingDuration_.Collect();
}

}  // namespace ostrel::kestrane::reconciler
