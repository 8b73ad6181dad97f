// The schema-migration runner: applies the migrations a database does not
// record yet and records each in a bookkeeping table (`id` TEXT primary
// key, `applied_at` DATETIME), created when missing.
//
// Migrations are ordered by the number before the first underscore of
// their ID (a 14-digit timestamp, as in "20260211151213_initial_schema").
// Each runs in a transaction of its own, together with its record, unless
// it asks to run outside one; a failure stops the run and leaves the
// migrations already done applied and recorded.
//
// Thread safety: a run holds one connection of the database throughout.
#ifndef OSTREL_INTERNAL_SQLITE_MIGRATE_H_
#define OSTREL_INTERNAL_SQLITE_MIGRATE_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sqlite/sqlite.h"

namespace ostrel::sqlite {

struct Migration {
  std::string Id;
  std::vector<std::string> Up;
  std::vector<std::string> Down;
  bool DisableTransactionUp = false;
  bool DisableTransactionDown = false;
};

struct MigrateOptions {
  // The bookkeeping table.
  std::string Table = "schema_migrations";
  // Whether IDs the table records but `migrations` does not know are
  // tolerated; otherwise they stop the run before anything changes.
  bool IgnoreUnknown = false;
};

// Applies upward every migration of `migrations` that the table does not
// record; the number applied. Failures: "Unable to create migration plan
// because of %s: %s" (an unknown recorded ID), or the failing statement's
// error followed by " handling " and the migration's ID.
Result<int> MigrateUp(const Context& ctx, DB& db, std::span<const Migration> migrations,
                      const MigrateOptions& opts = {});

}  // namespace ostrel::sqlite

#endif  // OSTREL_INTERNAL_SQLITE_MIGRATE_H_
