/*
 * Brings a database up to a given list of migrations over a single connection. MigrateUp reads the
 * recorded ids, refuses unknown ones unless told otherwise, sorts the list and hands each
 * unrecorded migration to Apply, which runs its statements and then records its id. The record
 * comes last, so a migration that fails midway is not taken for done and a later run tries it
 * again.
 */
#include "internal/sqlite/migrate.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "internal/sqlite/time.h"

namespace ostrel::sqlite {

namespace {

// The number before the first underscore of id; ids without one sort
// after every numbered one, by their text.
std::pair<uint64_t, std::string_view> OrderKey(std::string_view id) {
  const size_t underscore = id.find('_');
  const std::string_view prefix = id.substr(0, underscore);
  uint64_t number = 0;
  // Nineteen digits at most stay below 10^19 and so fit in 64 bits, without ever reaching the
  // UINT64_MAX given to unnumbered ids. Equal numbers are ordered by the whole id.
  if (prefix.empty() || prefix.size() > 19) return {UINT64_MAX, id};
  for (char c : prefix) {
    if (c < '0' || c > '9') return {UINT64_MAX, id};
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  return {number, id};
}

// The table name as an SQL identifier.
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote inside the name is doubled, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Error Apply(Conn& conn, const Migration& m, const std::string& table) {
  // Without a transaction, statements that ran before a failure keep their effect although the id
  // stays unrecorded.
  if (!m.DisableTransactionUp) {
    if (Error err = conn.Begin()) return err;
  }
  Error err;
  for (const std::string& statement : m.Up) {
    if ((err = conn.ExecScript(statement))) break;
  }
  if (!err) {
    err = conn.Exec("INSERT INTO " + table + " (id, applied_at) VALUES (?, ?)", m.Id, FormatTime(Now()));
  }
  if (!m.DisableTransactionUp) {
    if (!err) err = conn.Commit();
    // A failed commit comes here too; Rollback does nothing if the transaction has already ended.
    if (err) return Join(err, conn.Rollback());
  }
  return err;
}

}  // namespace

Result<int> MigrateUp(const Context& ctx, DB& db, std::span<const Migration> migrations, const MigrateOptions& opts) {
  Result<std::unique_ptr<Conn>> conn = db.Acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  const std::string table = QuoteIdentifier(opts.Table);
  if (Error err = (*conn)->ExecScript("CREATE TABLE IF NOT EXISTS " + table +
                                      " (id TEXT NOT NULL PRIMARY KEY, applied_at DATETIME)")) {
    return std::unexpected(err);
  }

  std::set<std::string, std::less<>> recorded;
  {
    // The enclosing block finalizes this statement before migrations run on the same connection.
    Result<Stmt> stmt = (*conn)->Prepare("SELECT id FROM " + table);
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      Result<bool> row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      recorded.insert(stmt->Text(0));
    }
  }

  std::vector<const Migration*> known;
  std::set<std::string_view> known_ids;
  for (const Migration& m : migrations) {
    known.push_back(&m);
    known_ids.insert(m.Id);
  }
  if (!opts.IgnoreUnknown) {
    for (const std::string& id : recorded) {
      if (!known_ids.contains(id)) {
        return std::unexpected(
            Errorf("Unable to create migration plan because of %s: %s", id, "unknown migration in database"));
      }
    }
  }
  std::sort(known.begin(), known.end(),
                   [](const Migration* a, const Migration* b) { return OrderKey(a->Id) < OrderKey(b->Id); });

  int applied = 0;
  for (const Migration* m : known) {
    if (recorded.contains(m->Id)) continue;
    if (Error err = Apply(**conn, *m, table)) {
      return std::unexpected(Error(WrapError(Sprintf("%s handling %s", err.Message(), m->Id), err)));
    }
    ++applied;
  }
  return applied;
}

}  // namespace ostrel::sqlite
