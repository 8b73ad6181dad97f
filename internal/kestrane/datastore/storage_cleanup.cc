#include "internal/kestrane/datastore/storage_cleanup.h"

#include <thread>
#include <utility>

#include "internal/helper/ticker.h"

namespace ostrel::kestrane::datastore {
namespace {

// The heartbeat fires this much before the lease would lapse.
constexpr Duration kHeartbeatLead = 100 * kMillisecond;

// The heartbeat task of one lease. Stopping it never blocks; destroying it
// stops it and waits for it, so no heartbeat outlives its lease.
struct heartbeat {
  CancelFunc stop;
  std::jthread task;

  void StopAndWait() {
    stop();
    if (task.joinable()) task.join();
  }
  ~heartbeat() { StopAndWait(); }
};

}  // namespace

Error StorageCleanup::Populate(const Context& ctx, const std::string& virtualStorage, const std::string& storage) {
  auto res = db_->ExecContext(ctx,
                              "INSERT INTO storage_cleanups (virtual_storage, storage) VALUES ($1, $2) "
                              "ON CONFLICT (virtual_storage, storage) DO NOTHING",
                              {virtualStorage, storage});
  if (!res) return Errorf("exec: %w", res.error());
  return nullptr;
}

Result<StorageLease> StorageCleanup::AcquireNextStorage(const Context& ctx, Duration inactive, Duration updatePeriod) {
  // Times are UTC on both sides of every comparison: a session's own time
  // zone would shift them by its offset.
  ClusterPath path;
  Error err = db_->QueryRowContext(ctx, R"(
UPDATE storage_cleanups
SET triggered_at = NOW() AT TIME ZONE 'UTC'
WHERE (virtual_storage, storage) IN (
  SELECT virtual_storage, storage
  FROM storage_cleanups
  WHERE COALESCE(last_run, TIMESTAMP 'epoch') <= NOW() AT TIME ZONE 'UTC' - INTERVAL '1 MILLISECOND' * $1::BIGINT
    AND COALESCE(triggered_at, TIMESTAMP 'epoch') <= NOW() AT TIME ZONE 'UTC' - INTERVAL '1 MILLISECOND' * $2::BIGINT
  ORDER BY last_run NULLS FIRST, virtual_storage, storage
  LIMIT 1
  FOR UPDATE SKIP LOCKED
)
RETURNING virtual_storage, storage)",
                                   {inactive.Milliseconds(), updatePeriod.Milliseconds()})
                  .Scan(&path.VirtualStorage, &path.Storage);
  if (Is(err, wxsql::ErrNoRows)) return StorageLease{std::nullopt, [] { return Error(); }};
  if (err) return std::unexpected(Errorf("scan: %w", err));

  auto [stopCtx, stop] = WithCancel(ctx);
  auto beat = std::make_shared<heartbeat>();
  beat->stop = stop;
  beat->task = std::jthread([db = db_, ctx, stopCtx, path, interval = updatePeriod - kHeartbeatLead] {
    auto ticker = helper::NewTimerTicker(interval);
    for (;;) {
      ticker->Reset();
      auto tick = ticker->C().Recv(stopCtx);
      if (!tick || !*tick) break;
      auto res = db->ExecContext(ctx,
                                 "UPDATE storage_cleanups SET triggered_at = NOW() AT TIME ZONE 'UTC' "
                                 "WHERE virtual_storage = $1 AND storage = $2",
                                 {path.VirtualStorage, path.Storage});
      // A failed heartbeat lets the lease lapse; the release still records
      // the run.
      if (!res) break;
    }
    ticker->Stop();
  });

  auto release = [db = db_, ctx, path, beat] {
    // The final update must not be followed by a heartbeat.
    beat->StopAndWait();
    auto res = db->ExecContext(ctx,
                               "UPDATE storage_cleanups SET last_run = NOW() AT TIME ZONE 'UTC', triggered_at = NULL "
                               "WHERE virtual_storage = $1 AND storage = $2",
                               {path.VirtualStorage, path.Storage});
    if (!res) return Errorf("update storage_cleanups: %w", res.error());
    return Error();
  };
  return StorageLease{path, std::move(release)};
}

Result<std::vector<std::string>> StorageCleanup::DoesntExist(const Context& ctx, const std::string& virtualStorage,
                                                             const std::string& storage,
                                                             const std::vector<std::string>& replicaPaths) {
  std::vector<std::string> missing;
  if (replicaPaths.empty()) return missing;
  auto rows = db_->QueryContext(ctx, R"(
SELECT UNNEST($3::TEXT[]) AS replica_path
EXCEPT
SELECT repositories.replica_path
FROM repositories
JOIN storage_repositories ON storage_repositories.repository_id = repositories.repository_id
WHERE repositories.virtual_storage = $1
  AND storage_repositories.storage = $2
  AND repositories.replica_path = ANY($3::TEXT[]))",
                                {virtualStorage, storage, replicaPaths});
  if (!rows) return std::unexpected(Errorf("query: %w", rows.error()));
  while (rows->Next()) {
    std::string path;
    if (Error err = rows->Scan(&path)) {
      rows->Close();
      return std::unexpected(Errorf("scan: %w", err));
    }
    missing.push_back(std::move(path));
  }
  if (Error err = rows->Err()) return std::unexpected(Errorf("loop: %w", err));
  // Closing a fully received result cannot fail; "close: %w" has no cause
  // here.
  rows->Close();
  return missing;
}

}  // namespace ostrel::kestrane::datastore
