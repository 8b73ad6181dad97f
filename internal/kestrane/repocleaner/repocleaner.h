// The repository cleaner: finds repositories on the storages that the
// router's database does not record.
//
// Storage by storage, the runner takes a due storage from the database's
// bookkeeping (so routers sharing the database each walk a different one,
// each storage once per run interval), walks its repositories through the
// server's WalkRepos stream, asks the database which of the found replica
// paths it has no record of on that storage, and hands those to an action.
// The router's only action logs a warning per path; nothing is deleted.
// Repositories modified within the last day are left alone, as they may be
// in the middle of being created.
//
//   Runner runner = NewRunner(cfg, logger, conns, state, acquirer, action);
//   Error err = runner.Run(ctx, *ticker);   // until ctx ends
//
// The walk hands paths on in batches of RepositoriesInBatch, so neither the
// router's memory nor one database query grows with the storage.
//
// Thread safety: a Runner runs on one task; its walk and its callbacks run
// there one after another. LogWarnAction may be used from any thread.
#ifndef OSTREL_INTERNAL_KESTRANE_REPOCLEANER_REPOCLEANER_H_
#define OSTREL_INTERNAL_KESTRANE_REPOCLEANER_REPOCLEANER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/helper/ticker.h"
#include "internal/kestrane/datastore/storage_cleanup.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/log/logger.h"

namespace ostrel::kestrane::repocleaner {

struct Cfg {
  // How long after its last check a storage is due again.
  Duration RunInterval;
  // The heartbeat period of a taken storage.
  Duration LivenessInterval;
  // Replica paths handed to the action at once.
  int RepositoriesInBatch = 0;
};

// Which replica paths the database does not record.
class StateOwner {
 public:
  virtual ~StateOwner() = default;
  // The paths of replicaPaths of which the database holds no replica record
  // on that storage.
  virtual Result<std::vector<std::string>> DoesntExist(const Context& ctx, const std::string& virtualStorage,
                                                       const std::string& storage,
                                                       const std::vector<std::string>& replicaPaths) = 0;
};

// Which storage to check next.
class Acquirer {
 public:
  virtual ~Acquirer() = default;
  // The storage to check (none when none is due) and the function that
  // records the end of its check.
  virtual Result<datastore::StorageLease> AcquireNextStorage(const Context& ctx, Duration inactive,
                                                             Duration updatePeriod) = 0;
  // Registers the storage for cleaning; an existing entry stays as it was.
  virtual Error Populate(const Context& ctx, const std::string& virtualStorage, const std::string& storage) = 0;
};

// What is done with the unrecorded replica paths.
class Action {
 public:
  virtual ~Action() = default;
  virtual Error Perform(const Context& ctx, const std::string& virtualStorage, const std::string& storage,
                        const std::vector<std::string>& replicaPaths) = 0;
};

// The database's bookkeeping as state owner and acquirer.
class StorageCleanupState final : public StateOwner, public Acquirer {
 public:
  explicit StorageCleanupState(std::shared_ptr<datastore::StorageCleanup> cleanup) : cleanup_(std::move(cleanup)) {}
  Result<std::vector<std::string>> DoesntExist(const Context& ctx, const std::string& virtualStorage,
                                               const std::string& storage,
                                               const std::vector<std::string>& replicaPaths) override {
    return cleanup_->DoesntExist(ctx, virtualStorage, storage, replicaPaths);
  }
  Result<datastore::StorageLease> AcquireNextStorage(const Context& ctx, Duration inactive,
                                                     Duration updatePeriod) override {
    return cleanup_->AcquireNextStorage(ctx, inactive, updatePeriod);
  }
  Error Populate(const Context& ctx, const std::string& virtualStorage, const std::string& storage) override {
    return cleanup_->Populate(ctx, virtualStorage, storage);
  }

 private:
  std::shared_ptr<datastore::StorageCleanup> cleanup_;
};

// Logs "repository is not managed by kestrane" at warning level for every
// path; never fails.
class LogWarnAction final : public Action {
 public:
  explicit LogWarnAction(log::Logger logger) : logger_(std::move(logger)) {}
  Error Perform(const Context& ctx, const std::string& virtualStorage, const std::string& storage,
                const std::vector<std::string>& replicaPaths) override;

 private:
  log::Logger logger_;
};

// Walks the repositories of one storage.
class Walker {
 public:
  // Receives one batch of replica paths. The list is reused after the call
  // returns: a callback must not keep a reference to it.
  using Callback = std::function<Error(const std::string& virtualStorage, const std::string& storage,
                                       const std::vector<std::string>& replicaPaths)>;

  Walker(nodes::Connections conns, int batchSize, Duration gracePeriod)
      : conns_(std::move(conns)), gracePeriod_(gracePeriod), batchSize_(batchSize) {}

  // Streams the storage's repositories, skips those modified within the
  // grace period and hands the others' paths to callback in batches of
  // batchSize, the last one partial. A callback error ends the walk and is
  // returned unchanged. "setup ostrel client: %w" without a connection to
  // the storage, "unable to walk repos: %w" when the stream cannot be
  // opened, "failure on walking repos: %w" when it breaks.
  Error ExecOnRepositories(const Context& ctx, const std::string& virtualStorage, const std::string& storage,
                           const Callback& callback) const;

 private:
  nodes::Connections conns_;
  Duration gracePeriod_;
  int batchSize_;
};

inline Walker NewWalker(nodes::Connections conns, int batchSize, Duration gracePeriod) {
  return Walker(std::move(conns), batchSize, gracePeriod);
}

class Runner {
 public:
  // Registers every storage of conns, then checks one due storage at once
  // and one more on every tick, until ctx ends: returns ctx's error, or
  // "populate database: %w". Stops the ticker on the way out.
  Error Run(const Context& ctx, helper::Ticker& ticker);

 private:
  friend Runner NewRunner(Cfg cfg, log::Logger logger, nodes::Connections conns,
                          std::shared_ptr<StateOwner> stateOwner, std::shared_ptr<Acquirer> acquirer,
                          std::shared_ptr<Action> action);
  Runner(Cfg cfg, log::Logger logger, nodes::Connections conns, Walker walker, std::shared_ptr<StateOwner> stateOwner,
         std::shared_ptr<Acquirer> acquirer, std::shared_ptr<Action> action)
      : cfg_(cfg),
        logger_(std::move(logger)),
        conns_(std::move(conns)),
        walker_(std::move(walker)),
        stateOwner_(std::move(stateOwner)),
        acquirer_(std::move(acquirer)),
        action_(std::move(action)) {}

  // Checks one storage, when one is due; failures are logged.
  void run(const Context& ctx);
  Error actionCallback(const Context& ctx, const log::Logger& logger, const std::string& virtualStorage,
                       const std::string& storage, const std::vector<std::string>& replicaPaths);

  Cfg cfg_;
  log::Logger logger_;
  nodes::Connections conns_;
  Walker walker_;
  std::shared_ptr<StateOwner> stateOwner_;
  std::shared_ptr<Acquirer> acquirer_;
  std::shared_ptr<Action> action_;
};

// A runner logging with "component" = "repocleaner.repository_existence",
// whose walker hands on RepositoriesInBatch paths at once and leaves alone
// repositories modified within 24 hours.
Runner NewRunner(Cfg cfg, log::Logger logger, nodes::Connections conns, std::shared_ptr<StateOwner> stateOwner,
                 std::shared_ptr<Acquirer> acquirer, std::shared_ptr<Action> action);

}  // namespace ostrel::kestrane::repocleaner

#endif  // OSTREL_INTERNAL_KESTRANE_REPOCLEANER_REPOCLEANER_H_
