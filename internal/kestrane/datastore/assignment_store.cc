/*
 * Reads and changes which storages hold a repository, with the choice of storages made inside
 * PostgreSQL and the argument checks made here. Both public methods first look the virtual storage
 * up in the configured map, and the list found there becomes the filter or the candidate set
 * passed to the query. A factor change then locks the repository row, runs one statement that
 * inserts or deletes assignments, and commits before it reports the result. Refused arguments
 * leave through the small error builders, which mark them as the caller's mistake, while database
 * failures are wrapped as plain errors.
 */
#include "internal/kestrane/datastore/assignment_store.h"

#include <string_view>

#include "internal/base/format.h"

namespace ostrel::kestrane::datastore {
namespace {

// $1 virtual storage, $2 relative path, $3 factor, $4 candidate storages.
// The repository row is locked so that changes of one repository's factor
// serialise; exactly the missing number of assignments is added (the
// primary first) and exactly the excess removed (never the primary).
constexpr std::string_view kSetReplicationFactor = R"(
WITH repository AS (
  SELECT repository_id, virtual_storage, relative_path, "primary"
  FROM repositories
  WHERE virtual_storage = $1
    AND relative_path = $2
  FOR UPDATE
),
existing_assignments AS (
  SELECT storage
  FROM repository
  JOIN repository_assignments USING (virtual_storage, relative_path)
  WHERE storage = ANY($4::text[])
),
created_assignments AS (
  INSERT INTO repository_assignments (virtual_storage, relative_path, storage, repository_id)
  SELECT virtual_storage, relative_path, candidate, repository_id
  FROM repository
  CROSS JOIN unnest($4::text[]) AS candidate
  WHERE candidate NOT IN (SELECT storage FROM existing_assignments)
  ORDER BY candidate = repository."primary" DESC NULLS LAST, random()
  LIMIT (SELECT GREATEST(COUNT(*), $3::bigint) - COUNT(*) FROM existing_assignments)
  RETURNING storage
),
removed_assignments AS (
  DELETE FROM repository_assignments
  USING repository
  WHERE repository_assignments.virtual_storage = repository.virtual_storage
    AND repository_assignments.relative_path = repository.relative_path
    AND storage IN (
      SELECT storage
      FROM existing_assignments
      WHERE storage != (SELECT "primary" FROM repository)
      ORDER BY random()
      LIMIT (SELECT COUNT(*) - LEAST(COUNT(*), $3::bigint) FROM existing_assignments)
    )
  RETURNING storage
)
SELECT storage
FROM existing_assignments
WHERE storage NOT IN (SELECT storage FROM removed_assignments)
UNION
SELECT storage
FROM created_assignments
ORDER BY storage)";

// Wraps an error so that callers can pick it out with As<InvalidArgumentError>, while its message
// stays exactly that of the inner error.
Error InvalidArgument(Error err) { return InvalidArgumentError(std::move(err)); }

Error newVirtualStorageNotFoundError(const std::string& virtual_storage) {
  return InvalidArgument(Errorf("virtual storage %q not found", virtual_storage));
}

Error newUnattainableReplicationFactorError(int attempted, size_t maximum) {
  return InvalidArgument(Errorf("attempted to set replication factor %d but virtual storage only contains %d storages",
                                attempted, maximum));
}

Error newMinimumReplicationFactorError(int replication_factor) {
  return InvalidArgument(Errorf("attempted to set replication factor %d but minimum is 1", replication_factor));
}

// Built only after the change statement has returned no storage, since no separate existence check
// is made.
Error newRepositoryNotFoundError(const std::string& virtual_storage, const std::string& relative_path) {
  return InvalidArgument(Errorf("repository %q/%q not found", virtual_storage, relative_path));
}

}  // namespace

// The store is returned by value; it takes over the handle and the map, so nothing of the caller's
// has to outlive it apart from what the shared pointer keeps alive.
AssignmentStore NewAssignmentStore(std::shared_ptr<wxsql::Querier> db, ConfiguredStorages configured_storages) {
  return AssignmentStore(std::move(db), std::move(configured_storages));
}

// Looks assignments up by repository id, unlike SetReplicationFactor, which goes by relative path.
// The query has no ORDER BY, so callers that need a fixed order must sort the result.
Result<std::vector<std::string>> AssignmentStore::GetHostAssignments(const Context& ctx,
                                                                     const std::string& virtual_storage,
                                                                     int64_t repository_id) const {
  auto configured = configured_storages_.find(virtual_storage);
  if (configured == configured_storages_.end()) {
    return std::unexpected(newVirtualStorageNotFoundError(virtual_storage));
  }
  // The configured list is passed as an array so that the database drops assignments to storages
  // that are no longer configured.
  auto rows = db_->QueryContext(ctx,
                                "SELECT storage FROM repository_assignments "
                                "WHERE repository_id = $1 AND storage = ANY($2::text[])",
                                {repository_id, configured->second});
  if (!rows) return std::unexpected(Errorf("query: %w", rows.error()));
  std::vector<std::string> storages;
  while (rows->Next()) {
    std::string storage;
    if (Error err = rows->Scan(&storage)) return std::unexpected(Errorf("scan: %w", err));
    storages.push_back(std::move(storage));
  }
  if (Error err = rows->Err()) return std::unexpected(Errorf("iterating rows: %w", err));
  // No row left after the filter means no usable assignment, so the whole configured list is
  // returned in its configured order. An id without a repository ends here too and is not an
  // error.
  if (storages.empty()) return configured->second;
  return storages;
}

Result<std::vector<std::string>> AssignmentStore::SetReplicationFactor(const Context& ctx,
                                                                       const std::string& virtual_storage,
                                                                       const std::string& relative_path,
                                                                       int replication_factor) const {
  auto candidates = configured_storages_.find(virtual_storage);
  if (candidates == configured_storages_.end()) {
    return std::unexpected(newVirtualStorageNotFoundError(virtual_storage));
  }
  // This check has to precede the cast below: a negative factor turned into size_t becomes huge
  // and would be refused with the wrong message.
  if (replication_factor < 1) return std::unexpected(newMinimumReplicationFactorError(replication_factor));
  // Each candidate can be assigned once, so with three configured storages a factor of 3 is
  // accepted and 4 is refused before the database is touched.
  if (static_cast<size_t>(replication_factor) > candidates->second.size()) {
    return std::unexpected(newUnattainableReplicationFactorError(replication_factor, candidates->second.size()));
  }
  // A statement reads with the snapshot taken when it starts, before it
  // waits for the repository's lock: a change that waited for a concurrent
  // one would build on assignments that are gone and miss new ones. So the
  // lock is taken by a statement of its own in the change's transaction,
  // and the change reads what the previous holder committed.
  std::unique_ptr<wxsql::Tx> tx;
  wxsql::Querier* q = db_.get();
  // Only a pool gets a transaction of its own here. With another kind of querier tx stays null,
  // both statements run directly on that querier, and no commit is made by this method.
  if (auto* pool = dynamic_cast<wxsql::DB*>(db_.get())) {
    auto began = pool->BeginTx(ctx);
    if (!began) return std::unexpected(Errorf("query: %w", began.error()));
    tx = std::move(*began);
    q = tx.get();
  }
  // Selects no columns, as only the row lock matters. A missing repository locks nothing and is no
  // error at this point; the empty result further down reports it.
  auto locked = q->ExecContext(ctx,
                               "SELECT FROM repositories WHERE virtual_storage = $1 AND relative_path = $2 FOR UPDATE",
                               {virtual_storage, relative_path});
  if (!locked) return std::unexpected(Errorf("query: %w", locked.error()));
  // With one existing assignment and factor 3 the insert limit is max(1,3) - 1 = 2 and the delete
  // limit 1 - min(1,3) = 0. With three existing and factor 1 they are 0 and 2, so at most one of
  // the two steps changes rows.
  auto rows =
      q->QueryContext(ctx, kSetReplicationFactor, {virtual_storage, relative_path, replication_factor, candidates->second});
  if (!rows) return std::unexpected(Errorf("query: %w", rows.error()));
  std::vector<std::string> storages;
  while (rows->Next()) {
    std::string storage;
    if (Error err = rows->Scan(&storage)) return std::unexpected(Errorf("scan: %w", err));
    storages.push_back(std::move(storage));
  }
  // Every step of the statement finds nothing for a missing repository.
  if (storages.empty()) return std::unexpected(newRepositoryNotFoundError(virtual_storage, relative_path));
  if (Error err = rows->Err()) return std::unexpected(err);
  // The storages are handed out only once the change is committed; if the commit fails, the caller
  // gets the error instead of a list that may not be stored.
  if (tx) {
    if (Error err = tx->Commit()) return std::unexpected(Errorf("query: %w", err));
  }
  return storages;
}

}  // namespace ostrel::kestrane::datastore
