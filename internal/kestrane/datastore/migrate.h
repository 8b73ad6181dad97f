// The database operations behind the router's start-up check and its
// administrative migration subcommands: the server-version check, and the
// status and rollback of the schema migrations. Each migration operation
// opens a pool of its own under a 30-second limit and closes it before
// returning.
//
// Thread safety: the functions share nothing; each may run on any thread.
#ifndef OSTREL_INTERNAL_KESTRANE_DATASTORE_MIGRATE_H_
#define OSTREL_INTERNAL_KESTRANE_DATASTORE_MIGRATE_H_

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/kestrane/config/config.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"

namespace ostrel::kestrane::datastore {

// The oldest server version the router's statements run on.
inline constexpr int64_t kMinPostgresVersion = 14140;

// Fails with "get postgres server version: %w" when the version cannot be
// read (within 5 seconds) and "postgres server version too old: %d" below
// kMinPostgresVersion (14140, as the router has always compared: every
// real server number is larger).
Error CheckPostgresVersion(wxsql::DB& db);
// The version rule alone: "postgres server version too old: %d" below
// kMinPostgresVersion (14140, as the router has always compared: every
// real server number is larger).
Error CheckPostgresVersionNumber(int64_t version);

// The IDs of the migrations a rollback of at most max migrations would
// undo, in undo order; changes nothing.
Result<std::vector<std::string>> MigrateDownPlan(const config::Config& cfg, int max);
// Undoes at most max of the most recently applied migrations; how many.
Result<int> MigrateDown(const config::Config& cfg, int max);

struct MigrationStatusRow {
  bool Migrated = false;
  bool Unknown = false;  // recorded, but not a migration of this build
  std::chrono::system_clock::time_point AppliedAt;
};

// Every migration of this build and every recorded one, by ID.
Result<std::map<std::string, MigrationStatusRow>> MigrateStatus(const config::Config& cfg);

}  // namespace ostrel::kestrane::datastore

#endif  // OSTREL_INTERNAL_KESTRANE_DATASTORE_MIGRATE_H_
