// The migration handler: converts repositories, one at a time and in the
// background, to the "mvcc" reference backend.
//
// RPCs register the repository they work on (RegisterMigration) and cancel
// a migration in progress before they write (CancelMigration); the
// migration interceptor does both. The handler keeps per repository whether
// it needs no migration any more, how many attempts were made and until
// when it must not be retried; it runs every migration (migrator.h) on one
// worker task, so at most one runs in the process, limits each to one hour,
// backs off exponentially after failures (15 minutes doubling up to 6
// hours), and logs and counts the outcome of each attempt.
//
// A registration is dropped when the worker is busy or not running: the
// next RPC on the repository registers it again. Nothing is queued.
//
// Lifecycle: NewHandler -> Run (the worker waits for the parent process,
// then serves registrations) -> Close (cancels a running migration, ends
// the worker). Run may be called again after Close, so that a process whose
// upgrade was refused or failed after Close goes on migrating.
//
// Thread safety: every operation may be called from any thread.
#ifndef OSTREL_INTERNAL_OSTREL_MVCC_MIGRATION_MIGRATION_HANDLER_H_
#define OSTREL_INTERNAL_OSTREL_MVCC_MIGRATION_MIGRATION_HANDLER_H_

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/log/logger.h"
#include "internal/ostrel/mvcc/migration/metrics.h"
#include "internal/ostrel/mvcc/migration/migrator.h"
#include "internal/ostrel/mvcc/migration/repository.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::migration {

// Keeps housekeeping and a migration off one repository at a time; the
// housekeeping manager implements it.
class HousekeepingLocker {
 public:
  virtual ~HousekeepingLocker() = default;
  // Marks the repository busy for housekeeping until the returned function
  // runs, and true; nothing and false when housekeeping runs on it.
  virtual std::pair<std::function<void()>, bool> TryLockRepository(const storages::Repository& repo) = 0;
};

// Acquires exclusive access to a repository under the given context;
// releases it again.
using BlockFunc = std::function<Error(const Context& ctx)>;
using UnblockFunc = std::function<Error()>;

// What the migration interceptor needs of the handler.
class migrationRegister {
 public:
  virtual ~migrationRegister() = default;
  // Cancels the migration of the repository, when one is running.
  virtual void CancelMigration(const storages::Repository& repo) = 0;
  // Offers the repository to the worker without waiting. `ctx` is the
  // registering RPC's context; the migration keeps its values, not its
  // cancellation.
  virtual void RegisterMigration(const Context& ctx, std::shared_ptr<Repository> repo, BlockFunc block,
                                 UnblockFunc unblock) = 0;
};

struct repoKey {
  std::string storage;
  std::string relativePath;
  friend auto operator<=>(const repoKey&, const repoKey&) = default;
};

struct migratorState {
  // Needs no migration any more: migrated, already on "mvcc", or a pool.
  bool completed = false;
  // Finished attempts that counted (see Handler::handle).
  uint64_t attempts = 0;
  // No attempt starts before it.
  TimePoint coolDown;
  // Cancels the running migration; set while one runs.
  CancelFunc cancelCtx;
};

class Handler final : public migrationRegister {
 public:
  ~Handler() override;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Starts the worker, unless it runs. The worker first calls
  // waitForParent with the handler's context (a failure is logged as
  // "parent process exited with an error" under ctx), then serves
  // registrations until Close.
  void Run(const Context& ctx, std::function<Error(const Context&)> waitForParent);
  void RegisterMigration(const Context& ctx, std::shared_ptr<Repository> repo, BlockFunc block,
                         UnblockFunc unblock) override;
  void CancelMigration(const storages::Repository& repo) override;
  // Cancels the handler's context (and with it a running migration) and
  // waits until the worker has ended.
  void Close();

 private:
  friend std::shared_ptr<Handler> NewHandler(log::Logger logger, std::shared_ptr<Metrics> metrics,
                                             std::shared_ptr<HousekeepingLocker> housekeeping);
  friend struct handlerTestAccess;

  struct migrationData {
    Context ctx;
    std::shared_ptr<Repository> repo;
    BlockFunc block;
    UnblockFunc unblock;
  };

  Handler(log::Logger logger, std::shared_ptr<Metrics> metrics, std::shared_ptr<HousekeepingLocker> housekeeping)
      : logger(std::move(logger)), metrics(std::move(metrics)), housekeeping(std::move(housekeeping)) {}

  void work(const Context& ctx, const Context& run_ctx, const std::function<Error(const Context&)>& waitForParent);
  // One registration: runs the migration when the repository is due and
  // classifies its outcome.
  void handle(const Context& handler_ctx, const migrationData& data);

  const log::Logger logger;
  const std::shared_ptr<Metrics> metrics;
  const std::shared_ptr<HousekeepingLocker> housekeeping;
  // Capacity zero: a registration is taken only while the worker waits.
  Chan<migrationData> migrateCh{0};

  std::mutex runMu;  // guards the worker and its context
  CancelFunc ctxCancel;
  std::thread worker;

  std::mutex stateMu;  // guards state
  std::map<repoKey, migratorState> state;

  // The clock of cool-downs, and the migrator's step hook; for tests.
  std::function<TimePoint()> now = [] { return Clock::now(); };
  stepHook hook;
};

std::shared_ptr<Handler> NewHandler(log::Logger logger, std::shared_ptr<Metrics> metrics,
                                    std::shared_ptr<HousekeepingLocker> housekeeping);

// The cool-down after the n-th failed attempt (n >= 1): 15 minutes shifted
// left by min(n - 1, 5), at most 6 hours.
Duration coolDownDelay(uint64_t attempts);

}  // namespace ostrel::migration

#endif  // OSTREL_INTERNAL_OSTREL_MVCC_MIGRATION_MIGRATION_HANDLER_H_
