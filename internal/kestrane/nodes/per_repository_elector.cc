#include "internal/kestrane/nodes/per_repository_elector.h"

#include <optional>

#include "internal/kestrane/datastore/repository_store.h"

namespace ostrel::kestrane::nodes {
namespace {

// reread locks the row only when an election is due: the primary is not a
// valid primary (NOT EXISTS, so that a null primary counts as invalid,
// where NOT IN would yield null) while some replica is. A caller that
// waited for the lock finds the primary the first caller elected valid and
// elects nothing.
constexpr char kGetPrimary[] = R"(
WITH reread AS (
  SELECT repository_id, "primary"
  FROM repositories
  WHERE repository_id = $1::bigint
    AND NOT EXISTS (
      SELECT FROM valid_primaries AS vp
      WHERE vp.repository_id = repositories.repository_id AND vp.storage = repositories."primary")
    AND EXISTS (
      SELECT FROM valid_primaries AS vp WHERE vp.repository_id = repositories.repository_id)
  FOR NO KEY UPDATE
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
