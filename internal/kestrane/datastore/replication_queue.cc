/*
 * Queues replication jobs, once in PostgreSQL and once in memory. Enqueue adds a waiting job,
 * Dequeue takes jobs for one virtual storage and target and marks them in progress, and
 * Acknowledge settles them as completed, failed or dead. In PostgreSQL each path on a target has a
 * lock row: Dequeue marks it acquired and adds a job-lock row per job, StartHealthUpdate keeps
 * those rows fresh, and Acknowledge or AcknowledgeStale removes them and frees the lock. The
 * memory queue has no such locks and guards its state with one mutex.
 */
#include "internal/kestrane/datastore/replication_queue.h"

#include <algorithm>
#include <cstdint>

#include "internal/base/format.h"

namespace ostrel::kestrane::datastore {
namespace {

using SystemTime = std::chrono::system_clock::time_point;

SystemTime FromMicros(int64_t micros) { return SystemTime(std::chrono::microseconds(micros)); }

// The columns every statement returns, in the order scanEvents reads them;
// the timestamps (UTC, without time zone) as microseconds since the epoch.
std::string eventColumns(std::string_view table) {
  // The name is a table or a CTE: Enqueue passes replication_queue, Dequeue passes taken. It goes
  // into the SQL as it is, so pass fixed names only.
  const std::string t(table);
  return t + ".id, " + t + ".state::TEXT, (EXTRACT(EPOCH FROM " + t + ".created_at) * 1000000)::BIGINT, " +
         "(EXTRACT(EPOCH FROM " + t + ".updated_at) * 1000000)::BIGINT, " + t + ".lock_id, " + t + ".attempt, " + t +
         ".job::TEXT, " + t + ".meta::TEXT";
}

// One row that fails to scan or decode fails the whole call, and the events read before it are
// dropped.
Result<std::vector<ReplicationEvent>> scanEvents(wxsql::Rows& rows) {
  std::vector<ReplicationEvent> events;
  while (rows.Next()) {
    ReplicationEvent ev;
    int64_t created_at = 0;
    int64_t attempt = 0;
    // These columns may be NULL: UpdatedAt then stays unset, the lock ID becomes empty, and Job
    // and Meta keep their defaults.
    std::optional<int64_t> updated_at;
    std::optional<std::string> lock_id, job, meta;
    if (Error err = rows.Scan(&ev.ID, &ev.State, &created_at, &updated_at, &lock_id, &attempt, &job, &meta)) {
      return std::unexpected(err);
    }
    ev.CreatedAt = FromMicros(created_at);
    if (updated_at) ev.UpdatedAt = FromMicros(*updated_at);
    ev.LockID = lock_id.value_or("");
    ev.Attempt = static_cast<int>(attempt);
    if (Error err = ev.Job.Scan(job)) return std::unexpected(err);
    if (Error err = ev.Meta.Scan(meta)) return std::unexpected(err);
    events.push_back(std::move(ev));
  }
  return events;
}

// A LIKE pattern that matches value literally (escape character "\").
std::string likeLiteral(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // The backslash needs escaping too, or it would act on the character after it. Example: "vs_1"
    // becomes "vs\_1", which no longer matches "vsx1".
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Ready and in progress are refused: a job gets those states by being enqueued or taken, not by an
// acknowledgement.
bool supportedAcknowledgeState(const JobState& state) {
  return state == JobStateCompleted || state == JobStateFailed || state == JobStateDead;
}

// A missing or null key reads as empty. A value of another type makes get throw, which
// ReplicationJob::Scan turns into an error.
std::string jsonString(const nlohmann::ordered_json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return "";
  return it->get<std::string>();
}

}  // namespace

// SQL NULL keeps the current parameters, while a JSON null replaces them. value_ is set only after
// the parse and the type check, so a failed scan leaves the old parameters in place.
Error Params::Scan(const std::optional<std::string_view>& value) {
  if (!value) return nullptr;
  try {
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(*value);
    if (!doc.is_null() && !doc.is_object()) return NewError("json: cannot unmarshal " + std::string(doc.type_name()) +
                                                            " into Params");
    value_ = std::move(doc);
  } catch (const nlohmann::json::exception& e) {
    return NewError(e.what());
  }
  return nullptr;
}

Result<bool> Params::GetBool(const std::string& key) const {
  if (!value_.is_object() || !value_.contains(key)) return std::unexpected(NewError("key does not exist"));
  const auto& v = value_.at(key);
  // No conversion is tried: the string "true" and the number 1 are errors, distinct from a missing
  // key.
  if (!v.is_boolean()) return std::unexpected(Errorf("value is of unexpected type %s", v.type_name()));
  return v.get<bool>();
}

// The SQL statements read these keys by name (change, source_node_storage and others), so renaming
// one here would break their duplicate checks and grouping. ordered_json keeps insertion order, so
// jobs with equal fields give equal text; the memory queue relies on that when it compares jobs.
std::string ReplicationJob::Value() const {
  nlohmann::ordered_json doc;
  doc["repository_id"] = RepositoryID;
  doc["replica_path"] = ReplicaPath;
  doc["change"] = Change;
  doc["relative_path"] = RelativePath;
  doc["target_node_storage"] = TargetNodeStorage;
  doc["source_node_storage"] = SourceNodeStorage;
  doc["virtual_storage"] = VirtualStorage;
  doc["params"] = Params.Json();
  return doc.dump();
}

// Decodes into a local job and assigns it at the end, so an error leaves this object as it was.
// SQL NULL and JSON null change nothing. Otherwise, fields absent from the JSON take their
// defaults and not their previous values.
Error ReplicationJob::Scan(const std::optional<std::string_view>& value) {
  if (!value) return nullptr;
  try {
    const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(*value);
    if (doc.is_null()) return nullptr;
    if (!doc.is_object()) return NewError("json: cannot unmarshal " + std::string(doc.type_name()) +
                                          " into ReplicationJob");
    ReplicationJob job;
    if (auto it = doc.find("repository_id"); it != doc.end() && !it->is_null()) {
      // A whole number that fits: no float is truncated, no large unsigned
      // value wraps.
      if (!it->is_number_integer() ||
          (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
        // Example: 1.5 is refused as a float, and 9223372036854775808 because it is INT64_MAX + 1.
        return NewError("json: cannot unmarshal " + it->dump() + " into repository_id of type int64");
      }
      job.RepositoryID = it->get<int64_t>();
    }
    job.ReplicaPath = jsonString(doc, "replica_path");
    job.Change = jsonString(doc, "change");
    job.RelativePath = jsonString(doc, "relative_path");
    job.TargetNodeStorage = jsonString(doc, "target_node_storage");
    job.SourceNodeStorage = jsonString(doc, "source_node_storage");
    job.VirtualStorage = jsonString(doc, "virtual_storage");
    if (auto it = doc.find("params"); it != doc.end()) {
      // Params::Scan takes text, so the value is written out and parsed again. An array or a
      // number as params fails the whole job.
      if (Error err = job.Params.Scan(it->dump())) return err;
    }
    *this = std::move(job);
  } catch (const nlohmann::json::exception& e) {
    return NewError(e.what());
  }
  return nullptr;
}

// Must give the same text as the concatenation in the Enqueue statement, for example
// "vs|s2|a.git". The order matters as well: Dequeue finds a target's locks by the first two parts
// as a prefix.
std::string ReplicationLockID(const ReplicationJob& job) {
  return job.VirtualStorage + "|" + job.TargetNodeStorage + "|" + job.RelativePath;
}

std::string ReplicationEventExistsError::Message() const {
  return Sprintf("replication event %q -> %q -> %q -> %q already exists", state_, virtual_storage_,
                 target_node_storage_, relative_path_);
}

// ---------------------------------------------------------------------------
// PostgreSQL

PostgresReplicationEventQueue NewPostgresReplicationEventQueue(std::shared_ptr<wxsql::Querier> qc) {
  return PostgresReplicationEventQueue(std::move(qc));
}

// Only the job and the metadata of the event are sent; the returned event is read from the
// inserted row. The duplicate check leaves out the source storage and the parameters, so a waiting
// job also blocks one that differs only in those.
Result<ReplicationEvent> PostgresReplicationEventQueue::Enqueue(const Context& ctx, const ReplicationEvent& event) {
  // The lock row is upserted with a no-op update so that it yields its ID
  // whether it is new or not. Only a waiting ("ready") equal job blocks.
  static const std::string query = R"(
WITH insert_lock AS (
  INSERT INTO replication_queue_lock (id)
  VALUES ($1::TEXT || '|' || $2::TEXT || '|' || $3::TEXT)
  ON CONFLICT (id) DO UPDATE SET id = EXCLUDED.id
  RETURNING id
)
INSERT INTO replication_queue (lock_id, job, meta)
SELECT insert_lock.id, $4::JSONB, $5::JSONB
FROM insert_lock
WHERE NOT EXISTS (
  SELECT FROM replication_queue
  WHERE state = 'ready'
    AND job->>'virtual_storage' = $4::JSONB->>'virtual_storage'
    AND job->>'relative_path' = $4::JSONB->>'relative_path'
    AND job->>'target_node_storage' = $4::JSONB->>'target_node_storage'
    AND job->>'change' = $4::JSONB->>'change'
)
RETURNING )" + eventColumns("replication_queue");
  const ReplicationJob& job = event.Job;
  auto rows = qc_->QueryContext(ctx, query,
                                {job.VirtualStorage, job.TargetNodeStorage, job.RelativePath, job.Value(),
                                 event.Meta.Value()});
  if (!rows) return std::unexpected(Errorf("query: %w", rows.error()));
  auto events = scanEvents(*rows);
  if (!events) return std::unexpected(Errorf("scan: %w", events.error()));
  // The INSERT returns no row, and no error, when an equal job is already waiting. The caller gets
  // that as a ReplicationEventExistsError and so can tell it from a database failure.
  if (events->empty()) {
    return std::unexpected(Error(std::make_shared<ReplicationEventExistsError>(
        event.State, job.VirtualStorage, job.TargetNodeStorage, job.RelativePath)));
  }
  return std::move(events->front());
}

// SKIP LOCKED makes concurrent callers pass over rows another call is taking, not wait for them. A
// lock that is acquired or has job-lock rows hides all its jobs, so a later call takes none for
// that path until it is released; a single call may still take several with different changes.
// Taking a job lowers its attempts, say from 3 to 2, except for delete_replica, which keeps them.
Result<std::vector<ReplicationEvent>> PostgresReplicationEventQueue::Dequeue(const Context& ctx,
                                                                            const std::string& virtual_storage,
                                                                            const std::string& node_storage,
                                                                            int count) {
  // eligible: waiting jobs of free locks of the target, locked (both the
  // job and its lock row) by this statement alone. candidate: for each, the
  // oldest job of its (lock, change) group, oldest first. The jobs named
  // are taken, get a job-lock row each, and their locks are acquired.
  static const std::string query = R"(
WITH eligible AS (
  SELECT queue.id, queue.lock_id, queue.created_at, queue.job->>'change' AS change
  FROM replication_queue AS queue
  JOIN replication_queue_lock AS lock ON queue.lock_id = lock.id
  WHERE queue.state IN ('ready', 'failed')
    AND lock.id LIKE $1 ESCAPE '\'
    AND NOT lock.acquired
    AND NOT EXISTS (SELECT FROM replication_queue_job_lock AS job_lock WHERE job_lock.lock_id = lock.id)
  FOR UPDATE SKIP LOCKED
),
candidate AS (
  SELECT DISTINCT FIRST_VALUE(id) OVER (PARTITION BY lock_id, change ORDER BY created_at, id) AS job_id,
    lock_id, created_at
  FROM eligible
  ORDER BY created_at
  LIMIT $2
),
taken AS (
  UPDATE replication_queue AS queue
  SET state = 'in_progress',
      updated_at = NOW() AT TIME ZONE 'UTC',
      attempt = CASE WHEN queue.job->>'change' = 'delete_replica' THEN queue.attempt ELSE queue.attempt - 1 END
  WHERE queue.id IN (SELECT job_id FROM candidate)
  RETURNING queue.*
),
job_lock AS (
  INSERT INTO replication_queue_job_lock (job_id, lock_id, triggered_at)
  SELECT taken.id, taken.lock_id, NOW() AT TIME ZONE 'UTC' FROM taken
),
acquire AS (
  UPDATE replication_queue_lock SET acquired = TRUE WHERE id IN (SELECT lock_id FROM candidate)
)
SELECT )" + eventColumns("taken") + R"( FROM taken ORDER BY taken.id)";
  // Both names are escaped so that the final % is the only wildcard. Example: "vs" and "node_1"
  // give "vs|node\_1|%", which does not match locks of "nodex1".
  const std::string pattern = likeLiteral(virtual_storage) + "|" + likeLiteral(node_storage) + "|%";
  auto rows = qc_->QueryContext(ctx, query, {pattern, int64_t{count}});
  if (!rows) return std::unexpected(Errorf("query: %w", rows.error()));
  auto events = scanEvents(*rows);
  if (!events) return std::unexpected(Errorf("scan: %w", events.error()));
  return events;
}

// Jobs not in progress are skipped without an error, so the result can be shorter than ids. The
// parts of the statement share one snapshot, so held still counts the job-lock rows being removed.
// Equal counts therefore mean none is left: with two rows held and one removed, 1 differs from 2
// and the lock stays acquired. Failed jobs are updated and stay in the queue; completed and dead
// ones are deleted.
Result<std::vector<uint64_t>> PostgresReplicationEventQueue::Acknowledge(const Context& ctx, const JobState& state,
                                                                        const std::vector<uint64_t>& ids) {
  // An empty list succeeds without a query, whatever the state.
  if (ids.empty()) return std::vector<uint64_t>{};
  if (!supportedAcknowledgeState(state)) {
    return std::unexpected(Errorf("event state is not supported: %q", state));
  }
  // A completed job also removes the waiting jobs that would repeat it:
  // same lock, change and source, created before it was taken. A lock is
  // released when every job-lock row it had is removed here.
  static const std::string query = R"(
WITH existing AS (
  SELECT id, lock_id, updated_at, job
  FROM replication_queue
  WHERE id = ANY($1::BIGINT[]) AND state = 'in_progress'
  FOR UPDATE
),
deleted AS (
  DELETE FROM replication_queue AS queue
  USING existing
  WHERE ($2::REPLICATION_JOB_STATE IN ('completed', 'dead') AND queue.id = existing.id)
     OR ($2::REPLICATION_JOB_STATE = 'completed'
         AND queue.state = 'ready'
         AND queue.created_at < existing.updated_at
         AND queue.lock_id = existing.lock_id
         AND queue.job->>'change' = existing.job->>'change'
         AND COALESCE(queue.job->>'source_node_storage', '') = COALESCE(existing.job->>'source_node_storage', ''))
  RETURNING queue.id, queue.lock_id
),
updated AS (
  UPDATE replication_queue AS queue
  SET state = $2::REPLICATION_JOB_STATE, updated_at = NOW() AT TIME ZONE 'UTC'
  FROM existing
  WHERE queue.id = existing.id AND queue.id NOT IN (SELECT id FROM deleted)
  RETURNING queue.id, queue.lock_id
),
removed_job_lock AS (
  DELETE FROM replication_queue_job_lock AS job_lock
  USING (SELECT id, lock_id FROM deleted UNION SELECT id, lock_id FROM updated) AS done
  WHERE job_lock.job_id = done.id AND job_lock.lock_id = done.lock_id
  RETURNING job_lock.lock_id
),
release AS (
  UPDATE replication_queue_lock
  SET acquired = FALSE
  WHERE id IN (
    SELECT removed.lock_id
    FROM (SELECT lock_id, COUNT(*) AS amount FROM removed_job_lock GROUP BY lock_id) AS removed
    JOIN (
      SELECT lock_id, COUNT(*) AS amount
      FROM replication_queue_job_lock
      WHERE lock_id IN (SELECT lock_id FROM removed_job_lock)
      GROUP BY lock_id
    ) AS held ON held.lock_id = removed.lock_id
    WHERE removed.amount = held.amount
  )
)
SELECT id FROM existing)";
  // The statement expects BIGINT[], which is signed.
  std::vector<int64_t> signed_ids(ids.begin(), ids.end());
  auto rows = qc_->QueryContext(ctx, query, {std::move(signed_ids), state});
  if (!rows) return std::unexpected(Errorf("query: %w", rows.error()));
  // The IDs come from existing, so waiting duplicates deleted along with a completed job are not
  // reported.
  std::vector<uint64_t> acknowledged;
  while (rows->Next()) {
    uint64_t id = 0;
    if (Error err = rows->Scan(&id)) return std::unexpected(Errorf("scan: %w", err));
    acknowledged.push_back(id);
  }
  return acknowledged;
}

// Blocks its caller and, on each tick, renews triggered_at for the events' job-lock rows, so that
// AcknowledgeStale does not take the jobs for abandoned. It ends without an error when the trigger
// closes, the context ends or no row is left to renew; any other database error is returned.
Error PostgresReplicationEventQueue::StartHealthUpdate(const Context& ctx, HealthTrigger& trigger,
                                                       const std::vector<ReplicationEvent>& events) {
  if (events.empty()) return nullptr;
  std::vector<int64_t> job_ids;
  std::vector<std::string> lock_ids;
  for (const ReplicationEvent& ev : events) {
    // The two arrays run in parallel: UNNEST pairs them by position into (job_id, lock_id), so
    // both must grow together.
    job_ids.push_back(static_cast<int64_t>(ev.ID));
    lock_ids.push_back(ev.LockID);
  }
  static const std::string query = R"(
UPDATE replication_queue_job_lock
SET triggered_at = NOW() AT TIME ZONE 'UTC'
WHERE (job_id, lock_id) IN (SELECT UNNEST($1::BIGINT[]), UNNEST($2::TEXT[])))";
  for (;;) {
    auto tick = trigger.Recv(ctx);
    if (!tick || !*tick) return nullptr;  // the context ended or the trigger closed
    auto res = qc_->ExecContext(ctx, query, {job_ids, lock_ids});
    if (!res) {
      const Error& err = res.error();
      // A cancellation may arrive during the update and not in Recv; it is an ordinary stop there
      // too, so it is not reported.
      if (wxsql::IsQueryCancelled(err) || Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded)) return nullptr;
      return err;
    }
    // Every job was acknowledged or given up meanwhile.
    if (res->RowsAffected() == 0) return nullptr;
  }
}

// Gives up jobs whose job-lock row was not renewed within stale_after. Those with attempts left
// become failed, and Dequeue can take them again; those at 0 are deleted. Example: a job taken
// with 3 attempts has 2 and is retried, one taken with 1 has 0 and goes. Locks are released by the
// same comparison of counts as in Acknowledge.
Result<int64_t> PostgresReplicationEventQueue::AcknowledgeStale(const Context& ctx, Duration stale_after) {
  static const std::string query = R"(
WITH stale_job_lock AS (
  DELETE FROM replication_queue_job_lock
  WHERE triggered_at < NOW() AT TIME ZONE 'UTC' - INTERVAL '1 MILLISECOND' * $1::BIGINT
  RETURNING job_id, lock_id
),
update_job AS (
  UPDATE replication_queue SET state = 'failed'
  WHERE id IN (SELECT job_id FROM stale_job_lock) AND attempt >= 1
),
delete_job AS (
  DELETE FROM replication_queue
  WHERE id IN (SELECT job_id FROM stale_job_lock) AND attempt = 0
)
UPDATE replication_queue_lock
SET acquired = FALSE
WHERE id IN (
  SELECT removed.lock_id
  FROM (SELECT lock_id, COUNT(*) AS amount FROM stale_job_lock GROUP BY lock_id) AS removed
  JOIN (
    SELECT lock_id, COUNT(*) AS amount
    FROM replication_queue_job_lock
    WHERE lock_id IN (SELECT lock_id FROM stale_job_lock)
    GROUP BY lock_id
  ) AS held ON held.lock_id = removed.lock_id
  WHERE removed.amount = held.amount
))";
  // The interval is sent as whole milliseconds, so 30 seconds becomes 30000.
  auto res = qc_->ExecContext(ctx, query, {stale_after.Milliseconds()});
  if (!res) return std::unexpected(Errorf("exec acknowledge stale: %w", res.error()));
  // Counts the lock rows released by the outer UPDATE, not the jobs failed or deleted.
  return res->RowsAffected();
}

// Removes lock rows that are not acquired and have neither a job-lock row nor a queued job;
// Enqueue creates a row again when it is next needed. One call deletes at most 1000, so a result
// of 1000 means more may remain.
Result<int64_t> PostgresReplicationEventQueue::CleanUp(const Context& ctx) {
  // NOT EXISTS rather than NOT IN: a queue row without a lock ID must not
  // keep every lock row alive.
  static const std::string query = R"(
DELETE FROM replication_queue_lock
WHERE id IN (
  SELECT lock.id
  FROM replication_queue_lock AS lock
  WHERE NOT lock.acquired
    AND NOT EXISTS (SELECT FROM replication_queue_job_lock AS job_lock WHERE job_lock.lock_id = lock.id)
    AND NOT EXISTS (SELECT FROM replication_queue AS queue WHERE queue.lock_id = lock.id)
  ORDER BY lock.id
  LIMIT 1000
))";
  auto res = qc_->ExecContext(ctx, query);
  if (!res) return std::unexpected(Errorf("exec replication locks cleanup: %w", res.error()));
  return res->RowsAffected();
}

// ---------------------------------------------------------------------------
// Memory

std::unique_ptr<ReplicationEventQueue> NewMemoryReplicationEventQueue(const config::Config&) {
  return std::make_unique<memoryReplicationEventQueue>();
}

namespace {
// Cut to microseconds, the precision of PostgreSQL timestamps, so both queues give times of the
// same resolution.
SystemTime nowUTC() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }
}  // namespace

// Overwrites the ID, state, attempts, creation time and lock ID of the caller's event. Unlike the
// PostgreSQL queue it does not look for duplicates, so equal jobs can wait side by side; Dequeue
// and Acknowledge deal with them.
Result<ReplicationEvent> memoryReplicationEventQueue::Enqueue(const Context&, const ReplicationEvent& event) {
  std::lock_guard lock(mu_);
  ReplicationEvent ev = event;
  // Each Dequeue uses one attempt: 3 becomes 2, 1 and then 0, and after the third taking a failure
  // can only be acknowledged as dead.
  ev.Attempt = 3;
  ev.State = JobStateReady;
  ev.CreatedAt = nowUTC();
  ev.LockID = ReplicationLockID(ev.Job);
  ev.ID = ++seq_;
  // Appending keeps the queue in creation order; Dequeue relies on this to take the oldest first,
  // and Acknowledge to stop its search early.
  queued_.push_back(ev);
  return ev;
}

Result<std::vector<ReplicationEvent>> memoryReplicationEventQueue::Dequeue(const Context&,
                                                                          const std::string& virtual_storage,
                                                                          const std::string& node_storage,
                                                                          int count) {
  std::lock_guard lock(mu_);
  std::vector<ReplicationEvent> result;
  std::set<std::string> taken;  // the JSON of the jobs taken in this call
  for (ReplicationEvent& ev : queued_) {
    if (ev.Job.VirtualStorage != virtual_storage || ev.Job.TargetNodeStorage != node_storage) continue;
    if (ev.State != JobStateReady && ev.State != JobStateFailed) continue;
    std::string encoded = ev.Job.Value();
    // An equal job met later in the same call is passed over and stays waiting, so one call does
    // not hand out the same work twice.
    if (!taken.insert(std::move(encoded)).second) continue;
    ev.Attempt--;
    ev.State = JobStateInProgress;
    ev.UpdatedAt = nowUTC();
    // Remembers that the job was handed out; Acknowledge ignores IDs that are not in this set. A
    // failed job's ID stays in it.
    dequeued_.insert(ev.ID);
    result.push_back(ev);
    if (static_cast<int>(result.size()) >= count) break;
  }
  return result;
}

Result<std::vector<uint64_t>> memoryReplicationEventQueue::Acknowledge(const Context&, const JobState& state,
                                                                      const std::vector<uint64_t>& ids) {
  if (ids.empty()) return std::vector<uint64_t>{};
  if (!supportedAcknowledgeState(state)) {
    return std::unexpected(Errorf("event state is not supported: %q", state));
  }
  std::lock_guard lock(mu_);
  std::vector<uint64_t> result;
  for (uint64_t id : ids) {
    if (!dequeued_.contains(id)) continue;
    auto it = std::find_if(queued_.begin(), queued_.end(), [id](const ReplicationEvent& ev) { return ev.ID == id; });
    if (it == queued_.end()) continue;
    // The ID was handed out once but the job is no longer running, for example because it was
    // already acknowledged as failed. That is an error, unlike an unknown ID, which is skipped.
    if (it->State != JobStateInProgress) {
      return std::unexpected(Errorf("event not in progress, can't be acknowledged: %d [%s]", id, it->State));
    }
    // Dequeue does not look at the attempts, so a job left as failed at 0 would be taken again and
    // drop to -1.
    if (it->Attempt <= 0 && state == JobStateFailed) {
      return std::unexpected(NewError("job acknowledged as failed with no attempts left, should be 'dead'"));
    }
    // Saved before UpdatedAt is overwritten: the search for duplicates needs the time the job was
    // taken, not the time it was acknowledged.
    const std::optional<SystemTime> taken_at = it->UpdatedAt;
    it->State = state;
    it->UpdatedAt = nowUTC();
    result.push_back(id);
    if (state == JobStateCompleted) {
      const std::string encoded = it->Job.Value();
      // Later jobs that would repeat this one, up to the first created
      // after it was taken.
      auto next = it + 1;
      while (next != queued_.end()) {
        // Jobs created later still follow in the queue, so the search can end here. They may cover
        // changes made after this job began, and so must stay.
        if (taken_at && next->CreatedAt > *taken_at) break;
        if (next->Job.Value() == encoded) {
          dequeued_.erase(next->ID);
          // erase returns the element after the removed one, so next advances only in the other
          // branch.
          next = queued_.erase(next);
        } else {
          ++next;
        }
      }
      // Erasing from queued_ can invalidate iterators, so the job is found again by its ID. It is
      // still there, since the search began after it.
      it = std::find_if(queued_.begin(), queued_.end(), [id](const ReplicationEvent& ev) { return ev.ID == id; });
    }
    // A failed job stays in the queue, where Dequeue can pick it up again.
    if (state == JobStateCompleted || state == JobStateDead) {
      dequeued_.erase(id);
      queued_.erase(it);
    }
  }
  return result;
}

}  // namespace ostrel::kestrane::datastore
