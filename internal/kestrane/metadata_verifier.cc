/*
 * Checks recorded replicas against their servers in leased batches and writes the findings back to
 * the database. A pass goes through run: pickJobs leases the rows that are due, one task per job
 * asks the storage through verify, and updateMetadata records the whole batch in one statement
 * before the completion counters move. A second loop clears leases whose results were never
 * recorded. It is needed because pickJobs takes only rows without a lease, so even a lease that is
 * over keeps its replica from being checked until releaseExpiredLeases sets it to NULL.
 */
#include "internal/kestrane/metadata_verifier.h"

#include <algorithm>
#include <map>
#include <utility>

#include "internal/base/defer.h"
#include "internal/base/format.h"
#include "internal/base/task_group.h"
#include "repository.ostrel.h"

namespace ostrel::kestrane {
namespace {

// Picks and leases up to $4 replicas on the healthy storages ($1, $2) whose
// last verification is older than $3 milliseconds, never verified ones
// first; the lease lasts $5 milliseconds. Rows that another router's
// statement has locked are skipped, and a row another router leased since
// this statement began is re-checked against the conditions once it is
// locked, so no replica is leased twice.
constexpr std::string_view kPickJobs = R"(
WITH to_verify AS (
  SELECT storage_repositories.repository_id, storage_repositories.storage,
    repositories.replica_path, repositories.virtual_storage, repositories.relative_path
  FROM storage_repositories
  JOIN repositories ON repositories.repository_id = storage_repositories.repository_id
  JOIN UNNEST($1::TEXT[], $2::TEXT[]) AS healthy_storages (virtual_storage, storage)
    ON healthy_storages.virtual_storage = repositories.virtual_storage
   AND healthy_storages.storage = storage_repositories.storage
  WHERE (storage_repositories.verified_at IS NULL
         OR storage_repositories.verified_at < NOW() - $3::BIGINT * INTERVAL '1 millisecond')
    AND storage_repositories.verification_leased_until IS NULL
  ORDER BY storage_repositories.verified_at NULLS FIRST
  LIMIT $4::BIGINT
  FOR NO KEY UPDATE OF storage_repositories SKIP LOCKED
),
leased AS (
  UPDATE storage_repositories
  SET verification_leased_until = NOW() + $5::BIGINT * INTERVAL '1 millisecond'
  FROM to_verify
  WHERE storage_repositories.repository_id = to_verify.repository_id
    AND storage_repositories.storage = to_verify.storage
)
SELECT repository_id, replica_path, virtual_storage, relative_path, storage FROM to_verify)";

// Records the checks ($1 repository IDs, $2 storages, $3 whether the check
// succeeded, $4 whether the replica exists) of the repositories that still
// exist: every lease ends, a successful check sets verified_at, and with
// $5 the records of missing replicas go. The repositories' rows are locked
// in ID order, so that two routers recording replicas of the same
// repositories cannot deadlock. The update leaves out the records the
// deletion removes: one statement must not change a row twice.
constexpr std::string_view kUpdateMetadata = R"(
WITH results AS (
  SELECT results.repository_id, results.storage, results.successful, results.replica_exists
  FROM UNNEST($1::BIGINT[], $2::TEXT[], $3::BOOLEAN[], $4::BOOLEAN[])
    AS results (repository_id, storage, successful, replica_exists)
  JOIN repositories ON repositories.repository_id = results.repository_id
  ORDER BY results.repository_id
  FOR UPDATE OF repositories
),
release_leases AS (
  UPDATE storage_repositories
  SET verification_leased_until = NULL,
      verified_at = CASE WHEN results.successful THEN NOW() ELSE storage_repositories.verified_at END
  FROM results
  WHERE storage_repositories.repository_id = results.repository_id
    AND storage_repositories.storage = results.storage
    AND NOT ($5::BOOLEAN AND results.successful AND NOT results.replica_exists)
)
DELETE FROM storage_repositories
USING results
WHERE storage_repositories.repository_id = results.repository_id
  AND storage_repositories.storage = results.storage
  AND $5::BOOLEAN AND results.successful AND NOT results.replica_exists)";

// Ends up to $2 leases that have been over for more than $1 microseconds.
constexpr std::string_view kReleaseExpiredLeases = R"(
WITH stale AS (
  SELECT storage_repositories.repository_id, storage_repositories.storage,
    repositories.virtual_storage, repositories.relative_path
  FROM storage_repositories
  JOIN repositories ON repositories.repository_id = storage_repositories.repository_id
  WHERE storage_repositories.verification_leased_until < NOW() - $1::BIGINT * INTERVAL '1 microsecond'
  LIMIT $2::BIGINT
  FOR NO KEY UPDATE OF storage_repositories SKIP LOCKED
),
released AS (
  UPDATE storage_repositories
  SET verification_leased_until = NULL
  FROM stale
  WHERE storage_repositories.repository_id = stale.repository_id
    AND storage_repositories.storage = stale.storage
  RETURNING stale.virtual_storage, stale.relative_path, stale.storage
)
SELECT virtual_storage, relative_path, storage FROM released)";

// Storages by relative path by virtual storage, as logged.
using logRecord = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// Turns the nested maps into nested log records, keeping the maps' sorted key order on the way: a
// replica of "a.git" on "ostrel-1" comes out as vs, then a.git, then a list holding ostrel-1.
Value ToValue(const logRecord& record) {
  Value::Record out;
  for (const auto& [virtual_storage, paths] : record) {
    Value::Record by_path;
    for (const auto& [path, storages] : paths) {
      by_path.emplace_back(path, Value::List(storages.begin(), storages.end()));
    }
    out.emplace_back(virtual_storage, std::move(by_path));
  }
  return out;
}

}  // namespace

MetadataVerifier::MetadataVerifier(log::Logger log, std::shared_ptr<wxsql::Querier> db, nodes::Connections conns,
                                   std::shared_ptr<nodes::HealthChecker> healthChecker, Duration verificationInterval,
                                   bool performDeletions)
    : log_(std::move(log)),
      db_(std::move(db)),
      conns_(std::move(conns)),
      healthChecker_(std::move(healthChecker)),
      verificationInterval_(verificationInterval),
      performDeletions_(performDeletions) {
  // Reads the member conns_, since the parameter conns has been moved from by now. Family::Add
  // creates the counter of a label set or returns the one already there, so these calls create the
  // series at 0 and the later Add(...).Increment() calls reach the same counters. Three storages
  // give three dequeued series and nine completed ones. The result names must stay the same as the
  // outcomes in run, or a series would first appear when it is first counted.
  for (const auto& [virtual_storage, storages] : conns_) {
    for (const auto& [storage, _] : storages) {
      dequeuedJobsTotal_.Add({{"virtual_storage", virtual_storage}, {"storage", storage}});
      for (const char* result : {"valid", "invalid", "error"}) {
        completedJobsTotal_.Add({{"virtual_storage", virtual_storage}, {"storage", storage}, {"result", result}});
      }
    }
  }
  staleLeasesReleasedTotal_.Add({});
}

std::unique_ptr<MetadataVerifier> NewMetadataVerifier(log::Logger log, std::shared_ptr<wxsql::Querier> db,
                                                      nodes::Connections conns,
                                                      std::shared_ptr<nodes::HealthChecker> healthChecker,
                                                      Duration verificationInterval, bool performDeletions) {
  return std::make_unique<MetadataVerifier>(std::move(log), std::move(db), std::move(conns), std::move(healthChecker),
                                            verificationInterval, performDeletions);
}

Error MetadataVerifier::Run(const Context& ctx, helper::Ticker& ticker) {
  for (;;) {
    // Arming the ticker only here, after the previous batch has ended, keeps batches from
    // overlapping however long one takes, and makes the first batch wait for a tick as well.
    // TickedLoop takes this call as the end of a pass, so work moved behind it would escape the
    // tests' waiting.
    ticker.Reset();
    if (!ticker.C().Recv(ctx)) {
      ticker.Stop();
      return ctx.Err();
    }
    if (Error err = run(ctx)) log_.WithError(err).Error("failed a background verification run");
  }
}

Error MetadataVerifier::RunExpiredLeaseReleaser(const Context& ctx, helper::Ticker& ticker) {
  for (;;) {
    ticker.Reset();
    // Recv gives false when ctx ends, which is the only way out of the loop; an error from a pass
    // never leaves it.
    if (!ticker.C().Recv(ctx)) {
      ticker.Stop();
      return ctx.Err();
    }
    if (Error err = releaseExpiredLeases(ctx)) log_.WithError(err).Error("failed releasing expired leases");
  }
}

Error MetadataVerifier::run(const Context& parent) {
  // The whole batch, checks and recording, must end within its leases.
  auto [ctx, cancel] = WithTimeout(parent, leaseDuration_);
  // The timeout starts before the pick query sets the leases, so these 30 seconds are up before
  // the leases are. Once the deadline has passed, neither a check nor the recording can go on
  // under a lease that another router may release.
  DeferStack defer;
  defer.Push(cancel);

  auto jobs = pickJobs(ctx);
  if (!jobs) return Errorf("pick jobs: %w", jobs.error());

  // Sized before the tasks start, so that each task writes only its own element and needs no lock.
  // Growing the vector while they run would move the elements under them.
  std::vector<verificationResult> results(jobs->size());
  {
    TaskGroup group;
    for (size_t i = 0; i < jobs->size(); ++i) {
      // The tasks hold ctx, jobs and results by reference, which works because the group is waited
      // for before this block ends. The index is copied, since the loop goes on changing it.
      group.Go([this, &ctx, &jobs, &results, i] {
        const verificationJob& job = (*jobs)[i];
        dequeuedJobsTotal_.Add({{"virtual_storage", job.virtualStorage}, {"storage", job.storage}}).Increment();
        verificationResult& result = results[i];
        result.job = job;
        auto exists = verify(ctx, job);
        if (exists) {
          result.exists = *exists;
        } else {
          result.error = exists.error();
        }
        // A failed check is kept in its own result instead of being returned, so one unreachable
        // server costs only its own replicas their check and the rest of the batch is still
        // recorded.
        return Error();
      });
    }
    (void)group.Wait();
  }

  // Recording comes before the completion counters: if it fails, the jobs have been counted as
  // dequeued but not as completed, and their leases stay until the releaser ends them.
  if (Error err = updateMetadata(ctx, results)) return Errorf("update metadata: %w", err);

  for (const verificationResult& result : results) {
    // The error is looked at first because exists stays false when a check fails; the other way
    // round, an unreachable server would be counted as "invalid".
    const char* outcome = result.error ? "error" : result.exists ? "valid" : "invalid";
    completedJobsTotal_
        .Add({{"virtual_storage", result.job.virtualStorage}, {"storage", result.job.storage}, {"result", outcome}})
        .Increment();
  }
  return nullptr;
}

// Flattens the healthy storages into two arrays of equal length that the query pairs up again by
// position: "vs" with ostrel-1 and ostrel-2 becomes [vs, vs] and [ostrel-1, ostrel-2]. With no
// healthy storage the join matches nothing and the batch is empty.
Result<std::vector<verificationJob>> MetadataVerifier::pickJobs(const Context& ctx) {
  std::vector<std::string> virtual_storages, storages;
  for (const auto& [virtual_storage, healthy] : healthChecker_->HealthyNodes()) {
    for (const std::string& storage : healthy) {
      virtual_storages.push_back(virtual_storage);
      storages.push_back(storage);
    }
  }

  // The values bind to $1 to $5 by position. The query counts in milliseconds, so the 30-second
  // lease goes in as 30000.
  auto rows = db_->QueryContext(ctx, kPickJobs,
                                {std::move(virtual_storages), std::move(storages),
                                 verificationInterval_.Milliseconds(), int64_t{batchSize_},
                                 leaseDuration_.Milliseconds()});
  if (!rows) return std::unexpected(Errorf("query: %w", rows.error()));

  std::vector<verificationJob> jobs;
  while (rows->Next()) {
    verificationJob job;
    if (Error err = rows->Scan(&job.repositoryID, &job.replicaPath, &job.virtualStorage, &job.relativePath,
                               &job.storage)) {
      return std::unexpected(Errorf("scan: %w", err));
    }
    jobs.push_back(std::move(job));
  }
  // Next also returns false when reading breaks off, so without this check a cut-off result would
  // pass for a complete batch.
  if (Error err = rows->Err()) return std::unexpected(Errorf("rows: %w", err));
  return jobs;
}

// Asks the storage's own server whether the replica exists. An error means "unknown" and must not
// be turned into false, because false lets updateMetadata delete the record.
Result<bool> MetadataVerifier::verify(const Context& ctx, const verificationJob& job) const {
  std::shared_ptr<rpc::ClientConn> conn;
  if (auto vs = conns_.find(job.virtualStorage); vs != conns_.end()) {
    if (auto it = vs->second.find(job.storage); it != vs->second.end()) conn = it->second;
  }
  if (!conn) return std::unexpected(Errorf("no connection to %q/%q", job.virtualStorage, job.storage));

  RepositoryExistsRequest req;
  req.mutable_repository()->set_storage_name(job.storage);
  // The server is asked for the replica path, where this replica lies on the storage; the relative
  // path serves only the logs here.
  req.mutable_repository()->set_relative_path(job.replicaPath);
  auto resp = RepositoryServiceClient(conn).RepositoryExists(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  return resp->exists();
}

// Builds four arrays in which position i describes one result. A present replica goes in as
// successful and existing, and gets a new verified_at. A missing one is successful but not
// existing, and loses its record if deletions are on; otherwise it counts as verified and is next
// due after the interval. A failed check is neither: its lease ends but verified_at stays as it
// was, so the replica is due again at once.
Error MetadataVerifier::updateMetadata(const Context& ctx, const std::vector<verificationResult>& results) {
  std::vector<int64_t> repository_ids;
  std::vector<std::string> storages;
  std::vector<bool> successful, exists;
  logRecord missing;
  for (const verificationResult& result : results) {
    const verificationJob& job = result.job;
    repository_ids.push_back(job.repositoryID);
    storages.push_back(job.storage);
    successful.push_back(!result.error);
    exists.push_back(result.exists);

    if (result.error) {
      log_.WithFields({{"repository_id", job.repositoryID},
                       {"replica_path", job.replicaPath},
                       {"virtual_storage", job.virtualStorage},
                       {"storage", job.storage},
                       {"relative_path", job.relativePath},
                       {"error", result.error}})
          .Error("failed to verify replica's existence");
    } else if (!result.exists) {
      missing[job.virtualStorage][job.relativePath].push_back(job.storage);
    }
  }

  if (!missing.empty()) {
    for (auto& [_, paths] : missing) {
      // Sorted so that the log entry does not depend on the order in which the query returned the
      // replicas.
      for (auto& [_, names] : paths) std::sort(names.begin(), names.end());
    }
    // Logged before the statement runs and also with deletions off; the perform_deletions field
    // tells the two cases apart.
    log_.WithFields({{"perform_deletions", performDeletions_}, {"replicas", ToValue(missing)}})
        .Info("removing metadata records of non-existent replicas");
  }

  auto res = db_->ExecContext(ctx, kUpdateMetadata,
                              {std::move(repository_ids), std::move(storages), std::move(successful),
                               std::move(exists), performDeletions_});
  if (!res) return Errorf("query: %w", res.error());
  return nullptr;
}

Error MetadataVerifier::releaseExpiredLeases(const Context& ctx) {
  for (;;) {
    // The lease duration serves here as a grace period on top of the lease itself. A lease taken
    // at 12:00:00 is over at 12:00:30 and is released only after 12:01:00, long after the context
    // of the run that took it has ended. This query counts in microseconds, unlike the one in
    // pickJobs.
    auto rows = db_->QueryContext(ctx, kReleaseExpiredLeases, {leaseDuration_.Microseconds(), int64_t{batchSize_}});
    if (!rows) return Errorf("query execution: %w", rows.error());

    logRecord released;
    int64_t count = 0;
    while (rows->Next()) {
      std::string virtual_storage, relative_path, storage;
      if (Error err = rows->Scan(&virtual_storage, &relative_path, &storage)) return Errorf("scan: %w", err);
      released[virtual_storage][relative_path].push_back(std::move(storage));
      ++count;
    }
    if (Error err = rows->Err()) return Errorf("rows: %w", err);

    if (count > 0) {
      staleLeasesReleasedTotal_.Add({}).Increment(static_cast<double>(count));
      log_.WithField("leases_released", ToValue(released)).Info("released stale verification leases");
    }
    // A batch that is not full means no more stale leases could be taken. With 60 of them the
    // rounds release 25, 25 and 10; with exactly 50, a third round finds none, logs nothing and
    // ends the loop.
    if (count < batchSize_) return nullptr;
  }
}

std::vector<::prometheus::MetricFamily> MetadataVerifier::Collect() const {
  std::vector<::prometheus::MetricFamily> out;
  // The pointers to the common base let one loop gather the three families in this fixed order.
  // The families and their counters synchronize themselves, so no lock is needed here while the
  // loops are counting.
  for (const ::prometheus::Collectable* family :
       std::initializer_list<const ::prometheus::Collectable*>{&dequeuedJobsTotal_, &completedJobsTotal_,
                                                               &staleLeasesReleasedTotal_}) {
    for (auto& mf : family->Collect()) out.push_back(std::move(mf));
  }
  return out;
}

}  // namespace ostrel::kestrane
