// The router's schema as an ordered list of migrations. Each migration has
// an ID (a 14-digit timestamp, an underscore and a name), the statements
// that apply it and those that undo it (possibly none), and whether either
// direction must run outside a transaction (concurrent index builds). The
// migration runner (wxsql) applies them in order of their timestamps and
// records each in the table schema_migrations.
//
// Each statement is one SQL statement: the runner sends them one at a time.
//
// Thread safety: All() is built once at first use and never changed.
#ifndef OSTREL_INTERNAL_KESTRANE_DATASTORE_MIGRATIONS_MIGRATIONS_H_
#define OSTREL_INTERNAL_KESTRANE_DATASTORE_MIGRATIONS_MIGRATIONS_H_

#include <string>
#include <vector>

namespace ostrel::kestrane::migrations {

struct Migration {
  std::string Id;
  std::vector<std::string> Up;
  std::vector<std::string> Down;
  bool DisableTransactionUp = false;
  bool DisableTransactionDown = false;
};

// allMigrations: every migration in ascending ID order.
const std::vector<Migration>& All();

}  // namespace ostrel::kestrane::migrations

#endif  // OSTREL_INTERNAL_KESTRANE_DATASTORE_MIGRATIONS_MIGRATIONS_H_
