// Bookkeeping of the repository cleaner: which storage a router walks next,
// and which replica paths found on a storage the database does not record.
//
// One row per (virtual storage, storage) in storage_cleanups carries the
// end of the last completed walk (last_run) and the heartbeat of a walk in
// progress (triggered_at). AcquireNextStorage leases the due storage whose
// last walk is oldest, and keeps the lease alive with a heartbeat task until
// the lease's release function records the walk's end. Several routers
// sharing the database get different storages, or none: the lease is taken
// by one statement that skips rows other sessions hold locked and rows with
// a fresh heartbeat.
//
// Every time is written and compared as the server's current time in UTC,
// whatever time zone a session runs in, so routers whose sessions differ in
// time zone (or one across a daylight-saving change) agree on every lease.
//
//   auto [path, release] = *cleanup.AcquireNextStorage(ctx, 24 * kHour, 30 * kSecond);
//   if (path) { ...walk path->Storage...; }
//   Error err = release();  // exactly once per call
//
// Thread safety: StorageCleanup keeps no mutable state; any number of
// threads (and router processes) may use one database. A release function
// belongs to the caller that got it.
#ifndef OSTREL_INTERNAL_KESTRANE_DATASTORE_STORAGE_CLEANUP_H_
#define OSTREL_INTERNAL_KESTRANE_DATASTORE_STORAGE_CLEANUP_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"

namespace ostrel::kestrane::datastore {

// One storage of one virtual storage.
struct ClusterPath {
  std::string VirtualStorage;
  std::string Storage;

  bool operator==(const ClusterPath&) const = default;
};

// What AcquireNextStorage hands out: the leased storage (none when no
// storage is due) and the function that ends the lease. Destroying a lease
// whose release function was never called stops its heartbeat without
// recording a run.
struct StorageLease {
  std::optional<ClusterPath> Path;
  std::function<Error()> Release;
};

class StorageCleanup {
 public:
  explicit StorageCleanup(std::shared_ptr<wxsql::Querier> db) : db_(std::move(db)) {}

  // Registers the storage; an existing row keeps its times. "exec: %w".
  Error Populate(const Context& ctx, const std::string& virtualStorage, const std::string& storage);

  // Leases the storage whose last run is oldest among those whose last run
  // ended at least `inactive` ago and whose heartbeat is at least
  // `updatePeriod` old, and refreshes the heartbeat every updatePeriod minus
  // 100 ms under ctx until released. Release stops the heartbeat, waits for
  // it, then records the run's end under ctx ("update storage_cleanups:
  // %w"). With nothing due the release function does nothing. "scan: %w"
  // when the lease cannot be taken.
  Result<StorageLease> AcquireNextStorage(const Context& ctx, Duration inactive, Duration updatePeriod);

  // The paths of replicaPaths of which no repository of virtualStorage has
  // a replica recorded on storage, each once, in the database's order.
  // Nothing is asked for an empty list. "query: %w", "scan: %w", "loop: %w",
  // "close: %w".
  Result<std::vector<std::string>> DoesntExist(const Context& ctx, const std::string& virtualStorage,
                                               const std::string& storage,
                                               const std::vector<std::string>& replicaPaths);

 private:
  std::shared_ptr<wxsql::Querier> db_;
};

inline std::shared_ptr<StorageCleanup> NewStorageCleanup(std::shared_ptr<wxsql::Querier> db) {
  return std::make_shared<StorageCleanup>(std::move(db));
}

}  // namespace ostrel::kestrane::datastore

#endif  // OSTREL_INTERNAL_KESTRANE_DATASTORE_STORAGE_CLEANUP_H_
