// Reference write locks of repositories: one holder per repository across
// every router that shares the database.
//
// RepoReferenceWriteLockManager keeps a lease row per locked repository in
// repository_reference_write_locks. A single upsert decides who holds a
// lock, so competing routers are serialised by the database; a holder
// renews its lease while it works and deletes the row when done. A waiter
// sleeps until the row's deletion is announced on the channel
// "repository_reference_write_lock_releases" (the table's trigger sends
// it), or until the listener reconnects, and then tries again. Rows whose
// lease ended are deleted by a periodic clean-up, which wakes the waiters
// of a holder that vanished.
//
//   auto locks = NewRepoReferenceWriteLockManager(ctx, db, conf, logger);
//   auto lock = locks->Lock(call_ctx, "default", "a/b.git", txn_id);   // blocks
//   if (lock) { ...; (void)lock->Renew(call_ctx); ...; (void)lock->Unlock(); }
//
// Transaction IDs are numbered per router process, so the holder stored in
// a row is not the transaction ID itself but a 64-bit mix of it with a
// random value drawn per manager: transaction 5 of another router, or of
// this router after a restart, never re-acquires, renews or releases a lock
// that this router's transaction 5 holds.
//
// NoopWriteLockManager, used when the router runs without a database,
// grants every lock at once.
//
// Thread safety: Lock, and the Unlock and Renew of the locks it returns,
// may be called from any number of threads; a RepoLock may outlive its
// manager. Collect may run at any time.
#ifndef OSTREL_INTERNAL_KESTRANE_DATASTORE_WRITE_LOCK_H_
#define OSTREL_INTERNAL_KESTRANE_DATASTORE_WRITE_LOCK_H_

#include <prometheus/collectable.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/filepath.h"
#include "internal/kestrane/config/config.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/log/logger.h"

namespace ostrel::kestrane::datastore {

// The lock ID of a repository: "<virtual storage>|<relative path>", the
// path cleaned so that its aliases ("a//b.git", "a/./b.git") meet the same
// lock.
using LockID = std::string;
inline LockID repoLockID(const std::string& virtual_storage, const std::string& relative_path) {
  return virtual_storage + "|" + filepath::Clean(relative_path);
}

// An acquired lock.
struct RepoLock {
  std::function<Error()> Unlock;
  std::function<Error(const Context&)> Renew;
};

class WriteLockManager {
 public:
  virtual ~WriteLockManager() = default;
  // Blocks until the transaction holds the repository's lock.
  virtual Result<RepoLock> Lock(const Context& ctx, const std::string& virtual_storage,
                                const std::string& relative_path, uint64_t txn_id) = 0;
};

// Grants every lock at once; Unlock and Renew do nothing.
class NoopWriteLockManager final : public WriteLockManager {
 public:
  Result<RepoLock> Lock(const Context&, const std::string&, const std::string&, uint64_t) override {
    return RepoLock{[] { return Error(); }, [](const Context&) { return Error(); }};
  }
};

// Wakes the waiters of a lock when its release is announced, and every
// waiter when the listener (re)connects, since releases announced while it
// was away are never delivered. A wake-up channel carries no values: it is
// closed to wake its waiter, by whoever removed it from the map, once.
//
// Thread safety: every operation may be called from any thread.
class lockReleaseDispatcher final : public wxsql::ListenHandler {
 public:
  using WakeUp = std::shared_ptr<Chan<std::monostate>>;

  // A new wake-up channel for id, and the function that cancels the
  // registration (it removes that channel; it never closes it).
  std::pair<WakeUp, std::function<void()>> RegisterForLockRelease(const LockID& id);

  // Wakes the waiters of the lock named by the payload.
  void Notified(wxsql::Notification n) override;
  // Wakes every waiter.
  void Connected() override;
  void Disconnected(Error) override {}

  // How many registrations are in place.
  size_t Registered() const;

 private:
  mutable std::mutex mu_;
  std::map<LockID, std::vector<WakeUp>> waiters_;
};

// Timings of RepoReferenceWriteLockManager; tests shorten them.
struct RepoReferenceWriteLockTimings {
  // The lease a Lock or Renew gives.
  Duration renewInterval = 20 * kSecond;
  // How often rows whose lease ended are deleted.
  Duration cleanupInterval = 40 * kSecond;
};

class RepoReferenceWriteLockManager final : public WriteLockManager, public ::prometheus::Collectable {
 public:
  // Ends the background tasks (waiting for them) even when the
  // constructor's context still runs.
  ~RepoReferenceWriteLockManager() override;
  RepoReferenceWriteLockManager(const RepoReferenceWriteLockManager&) = delete;
  RepoReferenceWriteLockManager& operator=(const RepoReferenceWriteLockManager&) = delete;

  // Blocks until the transaction holds the lock ("acquire repo reference
  // write lock: %s, %w" when the database fails, "wait for lock: %w" when
  // ctx ends while waiting). The lock's Unlock releases it if the
  // transaction still holds it, on a context of its own; its Renew extends
  // the lease, failing when the transaction no longer holds the lock.
  Result<RepoLock> Lock(const Context& ctx, const std::string& virtual_storage, const std::string& relative_path,
                        uint64_t txn_id) override;

  // The acquisitions counter, the held gauge, the hold and operation
  // duration histograms, then the release listener's reconnect counter.
  std::vector<::prometheus::MetricFamily> Collect() const override;

  const lockReleaseDispatcher& Dispatcher() const;

 private:
  struct state;
  friend std::shared_ptr<RepoReferenceWriteLockManager> NewRepoReferenceWriteLockManager(
      const Context&, std::shared_ptr<wxsql::Querier>, const config::DB&, log::Logger, RepoReferenceWriteLockTimings);
  RepoReferenceWriteLockManager(const Context& ctx, std::shared_ptr<wxsql::Querier> qc, const config::DB& conf,
                                log::Logger logger, RepoReferenceWriteLockTimings timings);

  // Shared with the locks handed out, which may outlive the manager.
  std::shared_ptr<state> state_;
  CancelFunc cancel_;
  std::vector<std::jthread> tasks_;
};

// The manager over qc, with its release listener on conf's direct
// connection settings; its two background tasks (the listener and the
// clean-up of expired leases) run until ctx ends or the manager goes. Does
// not fail: the listener retries in the background.
std::shared_ptr<RepoReferenceWriteLockManager> NewRepoReferenceWriteLockManager(
    const Context& ctx, std::shared_ptr<wxsql::Querier> qc, const config::DB& conf, log::Logger logger,
    RepoReferenceWriteLockTimings timings = {});

}  // namespace ostrel::kestrane::datastore

#endif  // OSTREL_INTERNAL_KESTRANE_DATASTORE_WRITE_LOCK_H_
