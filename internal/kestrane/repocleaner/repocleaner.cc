/*
 * Drives the periodic search for repositories the database has no record of. Run registers the
 * configured storages, then calls run once at once and once per tick. Each run leases at most one
 * storage and has the walker stream its repositories. The walker filters them by age and passes
 * batches to actionCallback, which asks the state owner which paths are unrecorded and gives those
 * to the action. Errors after registration are logged and leave the loop going, so only a
 * registration error or a failed wait for a tick ends Run.
 */
#include "internal/kestrane/repocleaner/repocleaner.h"

#include <chrono>

#include "internal.ostrel.h"
#include "internal/base/io.h"

namespace ostrel::kestrane::repocleaner {
namespace {

// Repositories modified more recently may be in the middle of being
// created: the router may not have recorded them yet.
constexpr Duration kGracePeriod = 24 * kHour;

Value PathList(const std::vector<std::string>& paths) { return Value(Value::List(paths.begin(), paths.end())); }

}  // namespace

Error LogWarnAction::Perform(const Context&, const std::string& virtualStorage, const std::string& storage,
                             const std::vector<std::string>& replicaPaths) {
  for (const std::string& path : replicaPaths) {
    logger_.WithFields({{"virtual_storage", virtualStorage}, {"storage", storage}, {"relative_replica_path", path}})
        .Warn("repository is not managed by kestrane");
  }
  return nullptr;
}

Error Walker::ExecOnRepositories(const Context& ctx, const std::string& virtualStorage, const std::string& storage,
                                 const Callback& callback) const {
  std::shared_ptr<rpc::ClientConn> conn;
  if (auto vs = conns_.find(virtualStorage); vs != conns_.end()) {
    if (auto node = vs->second.find(storage); node != vs->second.end()) conn = node->second;
  }
  // An unknown virtual storage, an unknown storage and a null connection all end here, before any
  // request is made.
  if (!conn) {
    return Errorf("setup ostrel client: %w",
                  Errorf("no connection to the ostrel node %q/%q", virtualStorage, storage));
  }

  WalkReposRequest req;
  req.set_storage_name(storage);
  auto stream = InternalOstrelClient(conn).WalkRepos(ctx, req);
  if (!stream) return Errorf("unable to walk repos: %w", stream.error());

  // Fixed once per walk, so a long stream is judged against a single moment. With 24 hours of
  // grace and a walk begun at noon, a repository modified at noon the day before is still handed
  // on, one modified a second later is skipped.
  const auto cutoff = std::chrono::system_clock::now() - gracePeriod_.ToChrono();
  std::vector<std::string> batch;
  batch.reserve(batchSize_ > 0 ? static_cast<size_t>(batchSize_) : 0);
  for (;;) {
    auto resp = stream->Recv();
    if (!resp) {
      // End of stream is the normal way out. Any other error returns past the final hand-over
      // below, so a partly filled batch is not reported.
      if (!Is(resp.error(), ErrEOF)) return Errorf("failure on walking repos: %w", resp.error());
      break;
    }
    // A response without a time counts as the epoch.
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(resp->modification_time().seconds()) +
            std::chrono::nanoseconds(resp->modification_time().nanos())));
    if (modified > cutoff) continue;
    batch.push_back(std::move(*resp->mutable_relative_path()));
    // With a batch size of 16, 40 old enough repositories give calls of 16 and 16 here and one of
    // 8 after the loop. A size of zero never matches, as the batch holds at least one path here,
    // so everything goes out in that last call.
    if (batch.size() == static_cast<size_t>(batchSize_)) {
      if (Error err = callback(virtualStorage, storage, batch)) return err;
      batch.clear();
    }
  }
  if (!batch.empty()) return callback(virtualStorage, storage, batch);
  return nullptr;
}

Runner NewRunner(Cfg cfg, log::Logger logger, nodes::Connections conns, std::shared_ptr<StateOwner> stateOwner,
                 std::shared_ptr<Acquirer> acquirer, std::shared_ptr<Action> action) {
  // The walker gets its own copy of conns, so it must be built before conns is moved into the
  // runner below.
  Walker walker = NewWalker(conns, cfg.RepositoriesInBatch, kGracePeriod);
  return Runner(cfg, logger.WithField("component", "repocleaner.repository_existence"), std::move(conns),
                std::move(walker), std::move(stateOwner), std::move(acquirer), std::move(action));
}

Error Runner::Run(const Context& ctx, helper::Ticker& ticker) {
  logger_.Info("started");
  struct done {
    helper::Ticker& ticker;
    const log::Logger& logger;
    ~done() {
      ticker.Stop();
      logger.Info("completed");
    }
  } finally{ticker, logger_};

  for (const auto& [virtualStorage, storages] : conns_) {
    for (const auto& [storage, conn] : storages) {
      if (Error err = acquirer_->Populate(ctx, virtualStorage, storage)) return Errorf("populate database: %w", err);
    }
  }

  run(ctx);
  for (;;) {
    // Rearmed only after a check has finished, so checks never overlap however long a walk takes.
    ticker.Reset();
    auto tick = ticker.C().Recv(ctx);
    // The context's own error takes precedence, so callers can recognise a cancellation.
    if (!tick) return ctx.Err() ? ctx.Err() : tick.error();
    run(ctx);
  }
}

void Runner::run(const Context& ctx) {
  auto lease = acquirer_->AcquireNextStorage(ctx, cfg_.RunInterval, cfg_.LivenessInterval);
  if (!lease) {
    logger_.WithError(lease.error()).Error("unable to acquire next storage to verify");
    return;
  }
  // Releasing records the end of the check, also of a failed one.
  struct release {
    const datastore::StorageLease& lease;
    const log::Logger& logger;
    ~release() {
      if (!lease.Release) return;
      if (Error err = lease.Release()) logger.WithError(err).Error("failed to release storage acquired to verify");
    }
  } releaser{*lease, logger_};

  if (!lease->Path) {
    logger_.Debug("no storages to verify");
    return;
  }
  const datastore::ClusterPath& path = *lease->Path;
  const log::Logger logger =
      logger_.WithFields({{"virtual_storage", path.VirtualStorage}, {"storage", path.Storage}});
  // The callback returns no error, so err can only come from the walk itself: a missing connection
  // or a stream that fails to open or breaks.
  Error err = walker_.ExecOnRepositories(
      ctx, path.VirtualStorage, path.Storage,
      [&](const std::string& virtualStorage, const std::string& storage, const std::vector<std::string>& paths) {
        return actionCallback(ctx, logger, virtualStorage, storage, paths);
      });
  if (err) logger.WithError(err).Error("failed to exec action on repositories");
}

Error Runner::actionCallback(const Context& ctx, const log::Logger& logger, const std::string& virtualStorage,
                             const std::string& storage, const std::vector<std::string>& replicaPaths) {
  auto missing = stateOwner_->DoesntExist(ctx, virtualStorage, storage, replicaPaths);
  // Without an answer nothing is known about these paths, so the action is not called for this
  // batch.
  if (!missing) {
    logger.WithError(missing.error()).WithField("repositories", PathList(replicaPaths)).Error("failed to check existence");
    return nullptr;
  }
  // Also called when missing is empty, so an action has to accept an empty list.
  if (Error err = action_->Perform(ctx, virtualStorage, storage, *missing)) {
    logger.WithError(err).WithField("existence", PathList(*missing)).Error("perform action");
  }
  // One failing batch does not end the walk.
  return nullptr;
}

}  // namespace ostrel::kestrane::repocleaner
