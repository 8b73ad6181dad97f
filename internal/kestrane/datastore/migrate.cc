/*
 * Checks the server version, reports the migration state of a database and rolls migrations back.
 * A migration operation opens its own pool through Open, makes one wxsql call and closes the pool
 * before it looks at the result, so a failed call leaves no pool open. CheckPostgresVersion
 * instead borrows the caller's pool and leaves it open.
 */
#include "internal/kestrane/datastore/migrate.h"

#include "internal/base/format.h"
#include "internal/kestrane/datastore/migrations/migrations.h"
#include "internal/kestrane/datastore/wxsql/migrate.h"

namespace ostrel::kestrane::datastore {
namespace {

Result<std::shared_ptr<wxsql::DB>> Open(const config::Config& cfg) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30 * kSecond);
  auto db = wxsql::OpenDB(ctx, cfg.db);
  // Ends the time limit before the result is checked, so both outcomes release it. The limit
  // covers the opening alone; the migration calls that follow use a context without a deadline.
  cancel();
  if (!db) return std::unexpected(Errorf("sql open: %w", db.error()));
  return db;
}

}  // namespace

Error CheckPostgresVersion(wxsql::DB& db) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5 * kSecond);
  int64_t version = 0;
  Error err = db.QueryRowContext(ctx, "SHOW server_version_num").Scan(&version);
  cancel();
  if (err) return Errorf("get postgres server version: %w", err);
  return CheckPostgresVersionNumber(version);
}

Error CheckPostgresVersionNumber(int64_t version) {
  if (version < kMinPostgresVersion) return Errorf("postgres server version too old: %d", version);
  return nullptr;
}

Result<std::vector<std::string>> MigrateDownPlan(const config::Config& cfg, int max) {
  auto db = Open(cfg);
  if (!db) return std::unexpected(db.error());
  auto plan = wxsql::PlanMigration(Context::Background(), **db, migrations::All(), wxsql::MigrateDirection::kDown,
                                   max, false);
  (*db)->Close();
  if (!plan) return std::unexpected(plan.error());
  std::vector<std::string> ids;
  for (const migrations::Migration* m : *plan) ids.push_back(m->Id);
  return ids;
}

Result<int> MigrateDown(const config::Config& cfg, int max) {
  auto db = Open(cfg);
  if (!db) return std::unexpected(db.error());
  auto done = wxsql::ExecMigrations(Context::Background(), **db, migrations::All(), wxsql::MigrateDirection::kDown,
                                    max, false);
  (*db)->Close();
  return done;
}

Result<std::map<std::string, MigrationStatusRow>> MigrateStatus(const config::Config& cfg) {
  auto db = Open(cfg);
  if (!db) return std::unexpected(db.error());
  auto records = wxsql::GetMigrationRecords(Context::Background(), **db);
  (*db)->Close();
  if (!records) return std::unexpected(records.error());
  std::map<std::string, MigrationStatusRow> rows;
  // Seeds a blank row per known migration, so one without a record still appears, with Migrated
  // false.
  for (const migrations::Migration& m : migrations::All()) rows[m.Id] = {};
  for (const wxsql::MigrationRecord& rec : *records) {
    auto [it, added] = rows.try_emplace(rec.Id);
    // An ID that was not seeded above is newly added here, which is what marks it as unknown to
    // this build.
    if (added) it->second.Unknown = true;
    it->second.Migrated = true;
    it->second.AppliedAt = rec.AppliedAt;
  }
  return rows;
}

}  // namespace ostrel::kestrane::datastore
