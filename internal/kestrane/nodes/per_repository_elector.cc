#include "internal/kestrane/nodes/per_repository_elector.h"

#include <optional>

#include "internal/kestrane/datastore/repository_store.h"

namespace ostrel::kestrane::nodes {
namespace {

// due: whether an election is due by the statement's snapshot, the primary
// not being a valid primary (NOT EXISTS, so that a null primary counts as
// invalid, where NOT IN would yield null) while some replica is. Only then
// does reread lock the row. The lock is taken through a join on due, so a
// caller that waited for it gets the row as the first caller left it (the
// row is rechecked against the join alone, not against the validity of its
// new primary): it then finds that primary valid, elects nothing and
// answers with it rather than with the stale primary of its snapshot.
constexpr char kGetPrimary[] = R"(
WITH due AS (
  SELECT repository_id
  FROM repositories
  WHERE repository_id = $1::bigint
    AND NOT EXISTS (
      SELECT FROM valid_primaries AS vp
      WHERE vp.repository_id = repositories.repository_id AND vp.storage = repositories."primary")
    AND EXISTS (
      SELECT FROM valid_primaries AS vp WHERE vp.repository_id = repositories.repository_id)
),
reread AS (
  SELECT r.repository_id, r."primary"
  FROM repositories AS r
  JOIN due ON due.repository_id = r.repository_id
  FOR NO KEY UPDATE OF r
),
election AS (
  UPDATE repositories
  SET "primary" = (
    SELECT storage FROM valid_primaries AS vp
    WHERE vp.repository_id = reread.repository_id
    ORDER BY random()
    LIMIT 1)
  FROM reread
  WHERE repositories.repository_id = reread.repository_id
    AND NOT EXISTS (
      SELECT FROM valid_primaries AS vp
      WHERE vp.repository_id = reread.repository_id AND vp.storage = reread."primary")
  RETURNING repositories."primary"
)
SELECT
  CASE WHEN EXISTS (SELECT FROM election) THEN (SELECT "primary" FROM election)
       WHEN EXISTS (SELECT FROM reread) THEN (SELECT "primary" FROM reread)
       ELSE r."primary" END,
  CASE WHEN EXISTS (SELECT FROM reread) THEN (SELECT "primary" FROM reread)
       ELSE r."primary" END
FROM repositories AS r
WHERE r.repository_id = $1::bigint
)";

}  // namespace

std::string_view GetPrimaryStatement() { return kGetPrimary; }

std::shared_ptr<PerRepositoryElector> NewPerRepositoryElector(log::Logger logger, std::shared_ptr<wxsql::Querier> db) {
  return std::make_shared<PerRepositoryElector>(std::move(logger), std::move(db));
}

Result<std::string> PerRepositoryElector::GetPrimary(const Context& ctx, const std::string& /*virtualStorage*/,
                                                     int64_t repositoryID) const {
  std::optional<std::string> current, previous;
  if (Error err = db_->QueryRowContext(ctx, kGetPrimary, {repositoryID}).Scan(&current, &previous)) {
    if (Is(err, wxsql::ErrNoRows)) return std::unexpected(datastore::ErrRepositoryNotFound);
    return std::unexpected(Errorf("scan: %w", err));
  }
  if (current != previous) {
    logger_
        .WithFields({{"repository_id", repositoryID},
                     {"current_primary", current ? Value(*current) : Value(nullptr)},
                     {"previous_primary", previous ? Value(*previous) : Value(nullptr)}})
        .InfoContext(ctx, "primary node changed");
  }
  if (!current) return std::unexpected(ErrNoPrimary);
  return *current;
}

}  // namespace ostrel::kestrane::nodes
