/*
 * Runs each repository operation as a single PostgreSQL statement through the shared querier and
 * turns its outcome into a value or one of the package's errors. The longer statements are
 * constants at the top, and the methods below bind their parameters, so the order of an argument
 * list must match the $n numbers in the SQL. In a WITH statement all parts read the same snapshot
 * and learn of each other's changes only through RETURNING; several statements depend on this. A
 * repository's life usually runs from ReserveRepositoryID to CreateRepository, then
 * IncrementGeneration for writes, and GetReplicatedGeneration followed by SetGeneration for
 * replications. A missing row is a normal answer in some methods and an error in others, so the
 * mapping is chosen per method.
 */
#include "internal/kestrane/datastore/repository_store.h"

#include <optional>
#include <string_view>

#include "internal/base/format.h"

namespace ostrel::kestrane::datastore {
namespace {

using wxsql::Args;
using wxsql::StringArray;

// Joining on generation as well as repository_id picks only the replicas that are at the
// repository's current generation, and FOR UPDATE locks the joined rows before they change. With
// the repository at 5, a and b at 5 and c at 4, a write naming all three leaves the repository, a
// and b at 6 and c at 4. updated_repository reads from updated_replicas, so the repository stays
// put when no replica moved. PostgreSQL runs it although the final SELECT never refers to it. The
// two EXISTS columns let the caller tell a missing repository from outdated replicas.
std::string_view kIncrementGeneration = R"(
WITH updated_replicas AS (
  UPDATE storage_repositories
  SET generation = storage_repositories.generation + 1
  FROM (
    SELECT repository_id, storage
    FROM repositories
    JOIN storage_repositories USING (repository_id, generation)
    WHERE repository_id = $1
      AND storage = ANY($2::text[])
    FOR UPDATE
  ) AS to_update
  WHERE storage_repositories.repository_id = to_update.repository_id
    AND storage_repositories.storage = to_update.storage
  RETURNING storage_repositories.repository_id
),
updated_repository AS (
  UPDATE repositories
  SET generation = repositories.generation + 1
  FROM (SELECT DISTINCT repository_id FROM updated_replicas) AS updated
  WHERE repositories.repository_id = updated.repository_id
)
SELECT
  EXISTS (SELECT FROM repositories WHERE repository_id = $1),
  EXISTS (SELECT FROM updated_replicas))";

// The repository's generation only ever rises here, with NULL counting as -1, while the replica's
// is set as given even if that lowers it. With the repository at 3, setting 5 brings both to 5,
// whereas setting 2 puts the replica at 2 and leaves the repository at 3. The virtual storage is
// copied from the repository row, but the relative path comes from $3, so a replica can be
// recorded under a path that differs from the repository's.
std::string_view kSetGeneration = R"(
WITH repository AS (
  UPDATE repositories
  SET generation = $4::bigint
  WHERE repository_id = $1
    AND COALESCE(repositories.generation, -1) < $4::bigint
)
INSERT INTO storage_repositories (repository_id, virtual_storage, relative_path, storage, generation)
SELECT repository_id, virtual_storage, $3::text, $2::text, $4::bigint
FROM repositories
WHERE repository_id = $1
ON CONFLICT (repository_id, storage) DO UPDATE SET
  relative_path = EXCLUDED.relative_path,
  generation = EXCLUDED.generation)";

// RETURNING hands the already raised generation to the INSERT, so the chosen storage ends up level
// with the repository, whatever it held before. With the repository and replicas a and b at 4,
// choosing c gives the repository and c 5, and a and b fall behind without being touched. The
// conflict is matched by path rather than by repository ID, so an existing record for that path
// and storage is taken over and gets this repository's ID.
std::string_view kSetAuthoritativeReplica = R"(
WITH updated_repository AS (
  UPDATE repositories
  SET generation = generation + 1
  WHERE virtual_storage = $1
    AND relative_path = $2
  RETURNING repository_id, virtual_storage, relative_path, generation
)
INSERT INTO storage_repositories (repository_id, virtual_storage, relative_path, storage, generation)
SELECT repository_id, virtual_storage, relative_path, $3::text, generation
FROM updated_repository
ON CONFLICT (virtual_storage, relative_path, storage) DO UPDATE SET
  repository_id = EXCLUDED.repository_id,
  generation = EXCLUDED.generation)";

// Outdated secondaries can get an assignment but never a replica record, so GetGeneration reports
// them as GenerationUnknown until one is written. With primary a, updated b and outdated c,
// replica rows at generation 0 are made for a and b, and assignments, if requested, for a, b and
// c. DISTINCT lets a storage appear in more than one list without inserting its row twice. When $8
// is false the CASE has no ELSE, so the primary is stored as NULL.
std::string_view kCreateRepository = R"(
WITH repository AS (
  INSERT INTO repositories (repository_id, virtual_storage, relative_path, replica_path, generation, "primary")
  VALUES ($1, $2, $3, $4, 0, CASE WHEN $8::boolean THEN $5 END)
),
assignments AS (
  INSERT INTO repository_assignments (repository_id, virtual_storage, relative_path, storage)
  SELECT $1::bigint, $2::text, $3::text, storage
  FROM (
    SELECT DISTINCT unnest(array_cat(array_prepend($5::text, $6::text[]), $7::text[])) AS storage
  ) AS assigned
  WHERE $9::boolean
)
INSERT INTO storage_repositories (repository_id, virtual_storage, relative_path, storage, generation)
SELECT $1::bigint, $2::text, $3::text, storage, 0
FROM (SELECT DISTINCT unnest(array_prepend($5::text, $6::text[])) AS storage) AS updated)";

// The join reads the snapshot from before the deletion, so the storages can still be listed for
// the repository being removed. LEFT JOIN keeps a result row for a repository without replica
// records; an inner join would return nothing and make a successful deletion look like a missing
// repository.
std::string_view kDeleteRepository = R"(
WITH repository AS (
  DELETE FROM repositories
  WHERE virtual_storage = $1
    AND relative_path = $2
  RETURNING repository_id, replica_path
)
SELECT replica_path, array_agg(storage_repositories.storage)
FROM repository
LEFT JOIN storage_repositories USING (repository_id)
GROUP BY replica_path)";

// $2 is a LIKE pattern matching the lock IDs of the virtual storage.
std::string_view kDeleteAllRepositories = R"(
WITH deleted_jobs AS (
  DELETE FROM replication_queue
  WHERE job->>'virtual_storage' = $1
  RETURNING id
),
deleted_job_locks AS (
  DELETE FROM replication_queue_job_lock
  WHERE job_id IN (SELECT id FROM deleted_jobs)
),
deleted_locks AS (
  DELETE FROM replication_queue_lock
  WHERE id LIKE $2 ESCAPE '\'
)
DELETE FROM repositories
WHERE virtual_storage = $1)";

// The repository row is locked first, and both deletions take its ID from that locked row, so
// nothing is deleted when the repository does not exist. The NOT EXISTS check still sees the
// replica removed by invalid_replica, because both read the same snapshot. It therefore has to
// exclude $2 itself, or the last replica would keep its repository alive. With replicas a and b,
// dropping a keeps the repository; with a alone, it goes too.
std::string_view kDeleteInvalidRepository = R"(
WITH repository AS (
  SELECT repository_id
  FROM repositories
  WHERE repository_id = $1
  FOR UPDATE
),
invalid_replica AS (
  DELETE FROM storage_repositories
  WHERE repository_id = (SELECT repository_id FROM repository)
    AND storage = $2
)
DELETE FROM repositories
WHERE repository_id = (SELECT repository_id FROM repository)
  AND NOT EXISTS (
    SELECT FROM storage_repositories
    WHERE repository_id = $1
      AND storage != $2
  ))";

// The filter follows.
std::string_view kConsistentStorages = R"(
SELECT replica_path, array_agg(storage)
FROM repositories
JOIN storage_repositories USING (repository_id, relative_path, generation)
)";

// A LIKE pattern matching exactly the text.
std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The backslash is escaped too, since it is the escape character named in the ESCAPE clause of
    // kDeleteAllRepositories. For example, a_b becomes a\_b.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// The two generations can be equal, since GetReplicatedGeneration also refuses a target that is
// level with the source; the text then reads, for instance, from generation 5 to 5.
std::string DowngradeAttemptedError::Message() const {
  return Sprintf("attempted downgrading storage %q from generation %d to %d", Storage, CurrentGeneration,
                 AttemptedGeneration);
}

std::shared_ptr<PostgresRepositoryStore> NewPostgresRepositoryStore(std::shared_ptr<wxsql::Querier> db,
                                                                     ConfiguredStorages configured_storages) {
  return std::make_shared<PostgresRepositoryStore>(std::move(db), std::move(configured_storages));
}

Result<int64_t> PostgresRepositoryStore::GetGeneration(const Context& ctx, int64_t repository_id,
                                                       const std::string& storage) const {
  int64_t generation = 0;
  Error err = db_->QueryRowContext(ctx,
                                   "SELECT generation FROM storage_repositories "
                                   "WHERE repository_id = $1 AND storage = $2",
                                   {repository_id, storage})
                  .Scan(&generation);
  // A missing replica record is an ordinary answer, not a failure. An unknown repository ID gives
  // the same result, so callers cannot tell the two apart here.
  if (Is(err, wxsql::ErrNoRows)) return GenerationUnknown;
  if (err) return std::unexpected(err);
  return generation;
}

Error PostgresRepositoryStore::IncrementGeneration(const Context& ctx, int64_t repository_id,
                                                   const std::string& primary,
                                                   const std::vector<std::string>& secondaries) const {
  std::vector<std::string> storages = secondaries;
  // Order and duplicates do not matter, because the list is only used with ANY, which matches each
  // replica row at most once.
  storages.push_back(primary);
  bool repository_exists = false;
  bool replicas_updated = false;
  Error err = db_->QueryRowContext(ctx, kIncrementGeneration, {repository_id, std::move(storages)})
                  .Scan(&repository_exists, &replicas_updated);
  if (err) return Errorf("scan: %w", err);
  // Existence has to be tested first: a missing repository also updates no replicas and would
  // otherwise be reported as ErrWriteToOutdatedNodes.
  if (!repository_exists) return ErrRepositoryNotFound;
  if (!replicas_updated) return ErrWriteToOutdatedNodes;
  return nullptr;
}

// The INSERT takes its row from the repositories table, so for an unknown repository ID it writes
// nothing and this still returns success.
Error PostgresRepositoryStore::SetGeneration(const Context& ctx, int64_t repository_id, const std::string& storage,
                                             const std::string& relative_path, int64_t generation) const {
  auto res = db_->ExecContext(ctx, kSetGeneration, {repository_id, storage, relative_path, generation});
  if (!res) return res.error();
  return nullptr;
}

// Both generations come from one query, so they are compared as they stood at the same moment.
// Nothing is written; the returned value is what the caller can pass to SetGeneration once the
// data has been copied.
Result<int64_t> PostgresRepositoryStore::GetReplicatedGeneration(const Context& ctx, int64_t repository_id,
                                                                 const std::string& source,
                                                                 const std::string& target) const {
  auto rows = db_->QueryContext(ctx,
                                "SELECT storage, generation FROM storage_repositories "
                                "WHERE repository_id = $1 AND storage = ANY($2::text[])",
                                {repository_id, std::vector<std::string>{source, target}});
  if (!rows) return std::unexpected(rows.error());
  int64_t source_generation = GenerationUnknown;
  int64_t target_generation = GenerationUnknown;
  while (rows->Next()) {
    std::string storage;
    int64_t generation = 0;
    if (Error err = rows->Scan(&storage, &generation)) return std::unexpected(err);
    // If source and target are the same storage, its single row is taken as the source and the
    // target stays unknown, so the call returns that storage's generation.
    if (storage == source) {
      source_generation = generation;
    } else if (storage == target) {
      target_generation = generation;
    } else {
      return std::unexpected(Errorf("unexpected storage: %s", storage));
    }
  }
  // Next also returns false when iteration breaks off, so the error is checked before a missing
  // row is taken to mean a missing record.
  if (Error err = rows->Err()) return std::unexpected(err);
  // With the source at 5, a target at 3 or without a record yields 5, while a target at 5 or 6 is
  // refused. If neither has a record, the result is GenerationUnknown. A source without a record
  // against a target at 0 is refused, since 0 is not below -1.
  if (target_generation == GenerationUnknown || target_generation < source_generation) return source_generation;
  return std::unexpected(DowngradeAttemptedError(target, target_generation, source_generation));
}

// The three inserts are one statement, so a violation in any of them leaves no partial repository
// behind. The ID is supplied by the caller, normally from ReserveRepositoryID.
Error PostgresRepositoryStore::CreateRepository(const Context& ctx, int64_t repository_id,
                                                const std::string& virtual_storage, const std::string& relative_path,
                                                const std::string& replica_path, const std::string& primary,
                                                const std::vector<std::string>& updated_secondaries,
                                                const std::vector<std::string>& outdated_secondaries,
                                                bool store_primary, bool store_assignments) const {
  auto res = db_->ExecContext(ctx, kCreateRepository,
                              {repository_id, virtual_storage, relative_path, replica_path, primary,
                               updated_secondaries, outdated_secondaries, store_primary, store_assignments});
  if (res) return nullptr;
  const Error& err = res.error();
  // A clash on this key concerns the ID alone and says nothing about the path, so it gets its own
  // message instead of ErrRepositoryAlreadyExists.
  if (wxsql::IsUniqueViolation(err, "repositories_pkey")) {
    return Errorf("repository id %d already in use", repository_id);
  }
  // The replica table's key is recognised under either of two constraint names. Other database
  // errors are passed on unchanged.
  if (wxsql::IsUniqueViolation(err, "storage_repositories_pkey") ||
      wxsql::IsUniqueViolation(err, "storage_repositories_new_pkey")) {
    return ErrRepositoryAlreadyExists;
  }
  return err;
}

Error PostgresRepositoryStore::SetAuthoritativeReplica(const Context& ctx, const std::string& virtual_storage,
                                                       const std::string& relative_path,
                                                       const std::string& storage) const {
  auto res = db_->ExecContext(ctx, kSetAuthoritativeReplica, {virtual_storage, relative_path, storage});
  if (!res) return Errorf("exec: %w", res.error());
  // The count is that of the final INSERT, where a new record and an updated one both count as one
  // row. Zero therefore means that the UPDATE found no repository at this path.
  if (res->RowsAffected() == 0) return ErrRepositoryNotFound;
  return nullptr;
}

Result<DeletedRepository> PostgresRepositoryStore::DeleteRepository(const Context& ctx,
                                                                    const std::string& virtual_storage,
                                                                    const std::string& relative_path) const {
  // replica_path may be NULL in the database; the optional accepts that, and the caller receives
  // an empty string.
  std::optional<std::string> replica_path;
  StringArray storages;
  Error err = db_->QueryRowContext(ctx, kDeleteRepository, {virtual_storage, relative_path})
                  .Scan(&replica_path, &storages);
  if (Is(err, wxsql::ErrNoRows)) return std::unexpected(ErrRepositoryNotFound);
  if (err) return std::unexpected(Errorf("scan: %w", err));
  return DeletedRepository{replica_path.value_or(""), storages.Slice()};
}

// The deleted jobs' IDs are passed on through RETURNING, which is how their rows in the job lock
// table are found. A virtual storage with no repositories or jobs is not an error.
Error PostgresRepositoryStore::DeleteAllRepositories(const Context& ctx, const std::string& virtual_storage) const {
  // Lock IDs are "<virtual storage>|<target>|<relative path>"; the name is
  // escaped so that "_" and "%" in it match only themselves.
  auto res = db_->ExecContext(ctx, kDeleteAllRepositories, {virtual_storage, EscapeLike(virtual_storage) + "|%|%"});
  if (!res) return res.error();
  return nullptr;
}

// Only the replica record goes. The repository row is not touched even if this was its last
// replica, in contrast to DeleteInvalidRepository.
Error PostgresRepositoryStore::DeleteReplica(const Context& ctx, int64_t repository_id,
                                             const std::string& storage) const {
  auto res = db_->ExecContext(ctx, "DELETE FROM storage_repositories WHERE repository_id = $1 AND storage = $2",
                              {repository_id, storage});
  if (!res) return res.error();
  if (res->RowsAffected() == 0) return ErrNoRowsAffected;
  return nullptr;
}

// The number of deleted rows is not examined, so repeating the call, or naming an unknown
// repository or storage, succeeds without changing anything.
Error PostgresRepositoryStore::DeleteInvalidRepository(const Context& ctx, int64_t repository_id,
                                                       const std::string& storage) const {
  auto res = db_->ExecContext(ctx, kDeleteInvalidRepository, {repository_id, storage});
  if (!res) return res.error();
  return nullptr;
}

Result<ConsistentStorages> PostgresRepositoryStore::getConsistentStorages(const Context& ctx, const char* filter,
                                                                          const Args& args) const {
  // The filter is pasted into the SQL text, so it must be a complete WHERE clause with its values
  // left as $n placeholders numbered from 1 to match args.
  std::string query(kConsistentStorages);
  query += filter;
  // Grouping also decides the empty case: with GROUP BY, no matching replica means no row, which
  // becomes ErrRepositoryNotFound below. A bare array_agg would return one row holding NULL
  // instead. Only the first group is read, so the filter must select a single repository.
  query += "\nGROUP BY replica_path";
  auto rows = db_->QueryContext(ctx, query, args);
  if (!rows) return std::unexpected(Errorf("query: %w", rows.error()));
  if (!rows->Next()) return std::unexpected(ErrRepositoryNotFound);
  std::optional<std::string> replica_path;
  StringArray storages;
  if (Error err = rows->Scan(&replica_path, &storages)) return std::unexpected(Errorf("query: %w", err));
  return ConsistentStorages{replica_path.value_or(""), datastructure::SetFromSlice(storages.Slice())};
}

Result<ConsistentStorages> PostgresRepositoryStore::GetConsistentStoragesByRepositoryID(const Context& ctx,
                                                                                        int64_t repository_id) const {
  return getConsistentStorages(ctx, "WHERE repositories.repository_id = $1", {repository_id});
}

Result<ConsistentStorages> PostgresRepositoryStore::GetConsistentStorages(const Context& ctx,
                                                                          const std::string& virtual_storage,
                                                                          const std::string& relative_path) const {
  // virtual_storage exists in both joined tables and is not among the USING columns, so it would
  // be ambiguous without the table name.
  return getConsistentStorages(ctx, "WHERE repositories.virtual_storage = $1 AND repositories.relative_path = $2",
                               {virtual_storage, relative_path});
}

Result<bool> PostgresRepositoryStore::RepositoryExists(const Context& ctx, const std::string& virtual_storage,
                                                       const std::string& relative_path) const {
  bool exists = false;
  Error err = db_->QueryRowContext(ctx,
                                   "SELECT true FROM repositories WHERE virtual_storage = $1 AND relative_path = $2",
                                   {virtual_storage, relative_path})
                  .Scan(&exists);
  // The query yields either a row holding true or no row at all, so absence shows up as ErrNoRows
  // rather than as a false value.
  if (Is(err, wxsql::ErrNoRows)) return false;
  if (err) return std::unexpected(err);
  return exists;
}

// nextval is evaluated only if the WHERE condition holds, so a path that already has a repository
// uses up no ID. Nothing is recorded for the path itself: two callers may each receive a different
// ID for it before either calls CreateRepository. IDs that are reserved but not used leave gaps,
// as a sequence does not take values back.
Result<int64_t> PostgresRepositoryStore::ReserveRepositoryID(const Context& ctx, const std::string& virtual_storage,
                                                             const std::string& relative_path) const {
  int64_t id = 0;
  Error err = db_->QueryRowContext(ctx,
                                   "SELECT nextval('repositories_repository_id_seq') WHERE NOT EXISTS ("
                                   "SELECT FROM repositories WHERE virtual_storage = $1 AND relative_path = $2)",
                                   {virtual_storage, relative_path})
                  .Scan(&id);
  if (Is(err, wxsql::ErrNoRows)) return std::unexpected(ErrRepositoryAlreadyExists);
  if (err) return std::unexpected(Errorf("scan: %w", err));
  return id;
}

Result<int64_t> PostgresRepositoryStore::GetRepositoryID(const Context& ctx, const std::string& virtual_storage,
                                                         const std::string& relative_path) const {
  int64_t id = 0;
  Error err = db_->QueryRowContext(
                     ctx, "SELECT repository_id FROM repositories WHERE virtual_storage = $1 AND relative_path = $2",
                     {virtual_storage, relative_path})
                  .Scan(&id);
  // The same missing row that lets ReserveRepositoryID hand out an ID is an error here.
  if (Is(err, wxsql::ErrNoRows)) return std::unexpected(ErrRepositoryNotFound);
  if (err) return std::unexpected(Errorf("scan: %w", err));
  return id;
}

// A repository whose replica path is NULL gives an empty string, while a missing repository gives
// ErrRepositoryNotFound, so an empty result does not mean that the repository is absent.
Result<std::string> PostgresRepositoryStore::GetReplicaPath(const Context& ctx, int64_t repository_id) const {
  std::optional<std::string> replica_path;
  Error err = db_->QueryRowContext(ctx, "SELECT replica_path FROM repositories WHERE repository_id = $1",
                                   {repository_id})
                  .Scan(&replica_path);
  if (Is(err, wxsql::ErrNoRows)) return std::unexpected(ErrRepositoryNotFound);
  if (err) return std::unexpected(Errorf("scan: %w", err));
  return replica_path.value_or("");
}

// Paths come back in no particular order, since the query has no ORDER BY. An unknown virtual
// storage gives an empty list, not an error.
Result<std::vector<std::string>> PostgresRepositoryStore::ListRepositoryPaths(
    const Context& ctx, const std::string& virtual_storage) const {
  auto rows =
      db_->QueryContext(ctx, "SELECT relative_path FROM repositories WHERE virtual_storage = $1", {virtual_storage});
  if (!rows) return std::unexpected(Errorf("query: %w", rows.error()));
  std::vector<std::string> paths;
  while (rows->Next()) {
    std::string path;
    if (Error err = rows->Scan(&path)) return std::unexpected(Errorf("scan: %w", err));
    paths.push_back(std::move(path));
  }
  // Without this check, a listing cut short by an error would pass for a complete one.
  if (Error err = rows->Err()) return std::unexpected(err);
  return paths;
}

// EXISTS returns a row in either case, so there is no ErrNoRows to handle. For an unknown replica
// path the inner query gives NULL, which equals no repository_id, and the answer is false. The
// inner query may match at most one repository, as PostgreSQL rejects a scalar subquery that
// returns several rows.
Result<bool> PostgresRepositoryStore::HasRepositoryAssignments(const Context& ctx,
                                                               const std::string& replica_path) const {
  bool has = false;
  Error err = db_->QueryRowContext(ctx,
                                   "SELECT EXISTS (SELECT FROM repository_assignments WHERE repository_id = ("
                                   "SELECT repository_id FROM repositories WHERE replica_path = $1))",
                                   {replica_path})
                  .Scan(&has);
  if (err) return std::unexpected(Errorf("query repository assignments: %w", err));
  return has;
}

}  // namespace ostrel::kestrane::datastore
