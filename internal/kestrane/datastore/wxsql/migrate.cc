/*
 * Moves a database's schema up or down through a list of migrations, with the applied IDs kept in
 * the schema_migrations table. ExecMigrations first has PlanMigration compare that table with the
 * known list, then runs the planned migrations one at a time. Each is run and recorded in one
 * transaction unless it opts out, so an upward run that stopped halfway can be repeated and skips
 * what was recorded. Plans hold pointers into the caller's list, which must outlive them.
 */
#include "internal/kestrane/datastore/wxsql/migrate.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "internal/base/format.h"

namespace ostrel::kestrane::wxsql {
namespace {

// The timestamp before the first underscore; 0 when there is none.
uint64_t Version(const std::string& id) {
  // Parsing stops at the first character that is no digit: "20200101_add_x" gives 20200101, and an
  // ID that starts with a letter gives 0.
  return std::strtoull(id.substr(0, id.find('_')).c_str(), nullptr, 10);
}

std::vector<const Migration*> Sorted(const std::vector<Migration>& known) {
  std::vector<const Migration*> out;
  out.reserve(known.size());
  for (const Migration& m : known) out.push_back(&m);
  // Compares versions as numbers, so 9 comes before 10; the stable sort keeps equal versions in
  // the order of the list.
  std::stable_sort(out.begin(), out.end(),
                   [](const Migration* a, const Migration* b) { return Version(a->Id) < Version(b->Id); });
  return out;
}

Error RunStatements(const Context& ctx, Querier& q, const std::vector<std::string>& statements) {
  for (const std::string& s : statements) {
    if (auto r = q.ExecContext(ctx, s); !r) return r.error();
  }
  return nullptr;
}

// The ID is the table's primary key, so recording a migration that is already there fails, and
// inside a transaction that undoes its statements as well.
Error Record(const Context& ctx, Querier& q, const Migration& m, MigrateDirection dir) {
  auto r = dir == MigrateDirection::kUp
               ? q.ExecContext(ctx, "INSERT INTO schema_migrations (id, applied_at) VALUES ($1, NOW())", {m.Id})
               : q.ExecContext(ctx, "DELETE FROM schema_migrations WHERE id = $1", {m.Id});
  return r ? nullptr : r.error();
}

Error RunOne(const Context& ctx, DB& db, const Migration& m, MigrateDirection dir) {
  const bool up = dir == MigrateDirection::kUp;
  const std::vector<std::string>& statements = up ? m.Up : m.Down;
  // Some statements, such as CREATE INDEX CONCURRENTLY, cannot run inside a transaction. Here each
  // one commits by itself: when one fails, the earlier ones stay applied and no record is written.
  if (up ? m.DisableTransactionUp : m.DisableTransactionDown) {
    if (Error err = RunStatements(ctx, db, statements)) return err;
    return Record(ctx, db, m, dir);
  }
  auto tx = db.BeginTx(ctx);
  if (!tx) return tx.error();
  if (Error err = RunStatements(ctx, **tx, statements)) return err;  // rolled back with tx
  if (Error err = Record(ctx, **tx, m, dir)) return err;
  return (*tx)->Commit();
}

}  // namespace

Result<std::vector<MigrationRecord>> GetMigrationRecords(const Context& ctx, DB& db) {
  // Created on first use, so a new database yields an empty list instead of an error.
  if (auto r = db.ExecContext(ctx,
                              "CREATE TABLE IF NOT EXISTS schema_migrations "
                              "(id TEXT NOT NULL PRIMARY KEY, applied_at TIMESTAMP WITH TIME ZONE)");
      !r) {
    return std::unexpected(r.error());
  }
  auto rows = db.QueryContext(
      ctx, "SELECT id, (EXTRACT(EPOCH FROM applied_at) * 1000000)::BIGINT FROM schema_migrations ORDER BY id ASC");
  if (!rows) return std::unexpected(rows.error());
  std::vector<MigrationRecord> out;
  while (rows->Next()) {
    MigrationRecord rec;
    // applied_at may be NULL, which reads as the epoch; other times arrive as whole microseconds
    // since then.
    std::optional<int64_t> micros;
    if (Error err = rows->Scan(&rec.Id, &micros)) return std::unexpected(err);
    rec.AppliedAt = std::chrono::system_clock::time_point(std::chrono::microseconds(micros.value_or(0)));
    out.push_back(std::move(rec));
  }
  return out;
}

Result<std::vector<const Migration*>> PlanMigration(const Context& ctx, DB& db, const std::vector<Migration>& known,
                                                    MigrateDirection dir, int max, bool ignore_unknown) {
  auto records = GetMigrationRecords(ctx, db);
  if (!records) return std::unexpected(records.error());
  std::set<std::string> recorded;
  std::set<std::string> known_ids;
  for (const Migration& m : known) known_ids.insert(m.Id);
  for (const MigrationRecord& rec : *records) {
    // An unknown ID usually means the database was migrated from another list, so no plan is made
    // unless the caller accepts that.
    if (!ignore_unknown && !known_ids.contains(rec.Id)) {
      return std::unexpected(Errorf("Unable to create migration plan because of %s: %s", rec.Id,
                                    "unknown migration in database"));
    }
    recorded.insert(rec.Id);
  }

  std::vector<const Migration*> plan;
  const std::vector<const Migration*> ordered = Sorted(known);
  if (dir == MigrateDirection::kUp) {
    for (const Migration* m : ordered) {
      // Gaps are filled too: with 1, 2 and 3 known and 1 and 3 recorded, the plan is 2.
      if (!recorded.contains(m->Id)) plan.push_back(m);
    }
  } else {
    // From the newest recorded migration down, every known one.
    auto newest = std::find_if(ordered.rbegin(), ordered.rend(),
                               [&](const Migration* m) { return recorded.contains(m->Id); });
    // With 1, 2 and 3 known and 1 and 2 recorded, the plan is 2, 1. With none recorded, newest is
    // rend() and the plan stays empty.
    for (auto it = newest; it != ordered.rend(); ++it) plan.push_back(*it);
  }
  // A max of zero or less means no limit. The cut comes after ordering, so it keeps the migrations
  // that are due first.
  if (max > 0 && static_cast<size_t>(max) < plan.size()) plan.resize(max);
  return plan;
}

Result<int> ExecMigrations(const Context& ctx, DB& db, const std::vector<Migration>& known, MigrateDirection dir,
                           int max, bool ignore_unknown) {
  auto plan = PlanMigration(ctx, db, known, dir, max, ignore_unknown);
  if (!plan) return std::unexpected(plan.error());
  int done = 0;
  for (const Migration* m : *plan) {
    if (Error err = RunOne(ctx, db, *m, dir)) {
      // Stops at the first failure, as later migrations may build on this one. Those already done
      // stay applied, but their number is not returned.
      return std::unexpected(Errorf("%w handling %s", err, m->Id));
    }
    ++done;
  }
  return done;
}

Result<int> MigrateSome(const Migration& m, DB& db, bool ignore_unknown) {
  const std::vector<Migration>& all = migrations::All();
  auto end = std::find_if(all.begin(), all.end(), [&](const Migration& x) { return x.Id == m.Id; });
  // Everything up to and including m, in the order of All(); when m is not in that list, the whole
  // of it. The copy lives until ExecMigrations returns, as the plan points into it.
  const std::vector<Migration> prefix(all.begin(), end == all.end() ? end : end + 1);
  return ExecMigrations(Context::Background(), db, prefix, MigrateDirection::kUp, 0, ignore_unknown);
}

}  // namespace ostrel::kestrane::wxsql
