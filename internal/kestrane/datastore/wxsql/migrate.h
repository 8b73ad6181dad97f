// The migration runner: applies and undoes the router's schema migrations
// and records the applied ones in the table schema_migrations (id, applied_at),
// which it creates when missing.
//
// Known migrations are ordered by the number before the first underscore
// of their ID. Each migration runs in a transaction of its own together
// with its record, unless its flag for the direction says otherwise; a
// failure stops the run with "<error> handling <id>", and the migrations
// already done stay done.
//
// Thread safety: a run uses the pool it is given; two runs on one database
// at once are not coordinated.
#ifndef OSTREL_INTERNAL_KESTRANE_DATASTORE_WXSQL_MIGRATE_H_
#define OSTREL_INTERNAL_KESTRANE_DATASTORE_WXSQL_MIGRATE_H_

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kestrane/datastore/migrations/migrations.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"

namespace ostrel::kestrane::wxsql {

using migrations::Migration;

enum class MigrateDirection { kUp, kDown };

// One row of schema_migrations.
struct MigrationRecord {
  std::string Id;
  std::chrono::system_clock::time_point AppliedAt;
};

// Every record of schema_migrations in ascending id order, creating the
// table when missing.
Result<std::vector<MigrationRecord>> GetMigrationRecords(const Context& ctx, DB& db);

// The migrations a run would do, in the order it would do them: upwards
// every known migration not recorded, in ascending order; downwards the
// known recorded ones from the newest. max > 0 cuts the plan to max
// migrations. A recorded ID that known lacks fails with "Unable to create
// migration plan because of <id>: unknown migration in database" unless
// ignore_unknown is set.
Result<std::vector<const Migration*>> PlanMigration(const Context& ctx, DB& db, const std::vector<Migration>& known,
                                                    MigrateDirection dir, int max, bool ignore_unknown);

// Runs the plan; the number of migrations done.
Result<int> ExecMigrations(const Context& ctx, DB& db, const std::vector<Migration>& known, MigrateDirection dir,
                           int max, bool ignore_unknown);

// Applies every pending migration of the router's schema up to and
// including m (all of them when m is unknown); the number applied.
Result<int> MigrateSome(const Migration& m, DB& db, bool ignore_unknown);

}  // namespace ostrel::kestrane::wxsql

#endif  // OSTREL_INTERNAL_KESTRANE_DATASTORE_WXSQL_MIGRATE_H_
