/*
 * Runs repository migrations on a background thread and decides after each one whether and when
 * the repository may be tried again. Run starts the thread in work, which takes registrations from
 * the channel and passes each to handle. There the repository's state is copied from the shared
 * map, the migration runs under a cancellable context, and the updated state is written back on
 * the way out. CancelMigration reaches a running migration through the cancel function stored in
 * that map.
 */
#include "internal/ostrel/mvcc/migration/migration_handler.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/dontpanic/dontpanic.h"
#include "internal/git/mvcc/cache.h"

namespace ostrel::migration {
namespace {

constexpr Duration kMigrationTimeout = kHour;

// Registering and cancelling both go through this key; if they built it differently, a
// cancellation would miss the running migration.
repoKey repoKeyFor(const storages::Repository& repo) {
  return {repo.GetStorageName(), storages::RelativePathKey(repo.GetRelativePath())};
}

// The order matters because handle joins the context's error with the migration's own: a lock
// time-out in a cancelled migration matches both and counts as "canceled".
std::string failMetricReason(const Error& err) {
  if (Is(err, ErrCanceled)) return "canceled";
  if (Is(err, ErrBlockTimeout)) return "lock_timeout";
  if (Is(err, errHousekeepingRunning)) return "housekeeping_running";
  if (Is(err, errReftableModified)) return "reftable_modified";
  return "migration_error";
}

}  // namespace

Duration coolDownDelay(uint64_t attempts) {
  // Attempts 1 to 5 give 15, 30, 60, 120 and 240 minutes; from the sixth on the shift stays at 5,
  // giving 480 minutes, which the next line cuts to 360. Limiting the shift also keeps large
  // counts from overflowing.
  const uint64_t shift = std::min<uint64_t>(attempts > 0 ? attempts - 1 : 0, 5);
  return std::min(Duration(15 * kMinute.Nanoseconds() << shift), Duration(6 * kHour.Nanoseconds()));
}

std::shared_ptr<Handler> NewHandler(log::Logger logger, std::shared_ptr<Metrics> metrics,
                                    std::shared_ptr<HousekeepingLocker> housekeeping) {
  return std::shared_ptr<Handler>(new Handler(std::move(logger), std::move(metrics), std::move(housekeeping)));
}

// The worker uses this object, and destroying a joinable std::thread would end the process.
Handler::~Handler() { Close(); }

void Handler::Run(const Context& ctx, std::function<Error(const Context&)> waitForParent) {
  std::lock_guard lock(runMu);
  if (worker.joinable()) return;
  // Starts from a fresh context rather than ctx, so the end of the caller's context does not stop
  // the worker; only Close does.
  auto [handler_ctx, cancel] = WithCancel(Context());
  ctxCancel = cancel;
  worker = std::thread([this, handler_ctx, ctx, wait = std::move(waitForParent)] { work(handler_ctx, ctx, wait); });
}

void Handler::Close() {
  std::thread stopping;
  {
    std::lock_guard lock(runMu);
    if (ctxCancel) ctxCancel();
    // Moving the thread out leaves worker unjoinable, so a later Run can start a new one, and the
    // join below happens without holding runMu.
    stopping = std::move(worker);
  }
  if (stopping.joinable()) stopping.join();
}

void Handler::RegisterMigration(const Context& ctx, std::shared_ptr<Repository> repo, BlockFunc block,
                                UnblockFunc unblock) {
  (void)migrateCh.TrySend(migrationData{ctx, std::move(repo), std::move(block), std::move(unblock)});
}

void Handler::CancelMigration(const storages::Repository& repo) {
  CancelFunc cancel;
  {
    std::lock_guard lock(stateMu);
    auto it = state.find(repoKeyFor(repo));
    if (it == state.end() || !it->second.cancelCtx) return;
    // Copied so that it can be called without stateMu, which the worker needs to store its result.
    // The call only signals; it does not wait for the migration to stop.
    cancel = it->second.cancelCtx;
  }
  cancel();
}

void Handler::work(const Context& ctx, const Context& run_ctx,
                   const std::function<Error(const Context&)>& waitForParent) {
  if (waitForParent) {
    // An error caused by Close is not logged. After any other error the worker goes on to serve
    // registrations all the same.
    if (Error err = waitForParent(ctx); err && !ctx.Err()) {
      logger.WithError(err).WarnContext(run_ctx, "parent process exited with an error");
    }
  }
  while (!ctx.Err()) {
    Result<std::optional<migrationData>> data = migrateCh.Recv(ctx);
    if (!data || !*data) return;
    dontpanic::Try(logger, [&] { handle(ctx, **data); });
  }
}

void Handler::handle(const Context& handler_ctx, const migrationData& data) {
  if (!data.repo || !data.block || !data.unblock) return;

  // The migration outlives the RPC that registered it, works on the
  // repository itself rather than on that RPC's MVCC version, and ends
  // with the handler.
  auto [deadline_ctx, cancel_deadline] =
      WithTimeout(mvcc::ContextWithoutCache(WithoutCancel(data.ctx)), kMigrationTimeout);
  auto [ctx, cancel] = WithCancel(deadline_ctx);
  struct cancelGuard {
    CancelFunc fn;
    ~cancelGuard() { fn(); }
  } deadline_guard{cancel_deadline};
  // The migration's context descends from the RPC's, not from the handler's, so this link is what
  // lets Close stop it.
  ContextCallback link = handler_ctx.OnDone(cancel);

  const repoKey key = repoKeyFor(*data.repo);
  migratorState st;
  {
    std::lock_guard lock(stateMu);
    if (auto it = state.find(key); it != state.end()) st = it->second;
    // Published before any work begins, so that CancelMigration can reach the migration from here
    // on.
    st.cancelCtx = cancel;
    state[key] = st;
  }
  bool forget = false;
  // Runs on every way out of handle, exceptions included. It captures by reference, so changes
  // made to st and forget further down are what gets stored, and it clears the cancel function so
  // that later cancellations find nothing to stop.
  struct storeBack {
    std::function<void()> fn;
    ~storeBack() { fn(); }
  } store{[&] {
    std::lock_guard lock(stateMu);
    if (forget) {
      state.erase(key);
    } else {
      st.cancelCtx = nullptr;
      state[key] = st;
    }
  }};

  // A new repository has a zero cool-down and is due at once; one whose cool-down ends exactly now
  // is due too.
  if (st.completed || now() < st.coolDown) {
    cancel();
    return;
  }

  const auto start = Clock::now();
  migrationStats stats;
  Error err;
  auto [unlock, ok] = housekeeping ? housekeeping->TryLockRepository(*data.repo)
                                   : std::pair<std::function<void()>, bool>{nullptr, true};
  if (!ok) {
    err = errHousekeepingRunning;
  } else {
    // Frees the repository for housekeeping as soon as the migration ends, before the outcome is
    // classified. The function is null when no housekeeping locker was given.
    struct unlockGuard {
      std::function<void()> fn;
      ~unlockGuard() {
        if (fn) fn();
      }
    } housekeeping_guard{unlock};
    std::tie(stats, err) = migrate(
        ctx, logger, *data.repo, [&] { return data.block(ctx); }, data.unblock, hook);
  }
  // Must come before cancel() below, after which ctx always carries an error and every failure
  // would look cancelled.
  if (err && ctx.Err()) err = Errorf("%w: %w", ctx.Err(), err);
  cancel();

  const log::Logger repo_logger = logger.WithFields(
      {{"relative_path", Value(key.relativePath)}, {"storage_name", Value(key.storage)}});
  if (Is(err, storages::ErrRepositoryNotFound)) {
    forget = true;
    return;
  }
  // This outcome and the others that return above the attempt counter record no metrics and set no
  // cool-down; here the next registration simply tries again.
  if (Is(err, errPackedRefsModified)) return;
  if (Is(err, errAlreadyMigrated)) {
    st.completed = true;
    return;
  }
  if (Is(err, errPooledRepository)) {
    st.completed = true;
    repo_logger.WarnContext(ctx, "MVCC migration skipped: repository is part of an object pool");
    return;
  }

  st.attempts++;
  const Duration latency(Clock::now() - start);
  const log::Logger attempt_logger = repo_logger.WithFields({
      {"mvcc.migration_latency_ms", Value(latency.Milliseconds())},
      {"mvcc.migration_attempts", Value(st.attempts)},
      {"mvcc.packed_refs_bytes", Value(stats.packedRefsSize)},
      {"mvcc.loose_refs_count", Value(int64_t(stats.numLooseRefs))},
      {"mvcc.write_blocked_ms", Value(stats.writeBlocked.Milliseconds())},
  });
  auto observe_success = [&] {
    metrics->observeSuccess(latency.Seconds(), stats.writeBlocked.Seconds(), double(stats.packedRefsSize),
                            double(stats.numLooseRefs));
  };
  if (Is(err, errPostSwapCleanup)) {
    // The repository is on "mvcc" now. It is done when it is a valid
    // repository with nothing left to finish; otherwise the next attempt
    // completes the swap.
    const Context check_ctx = WithoutCancel(ctx);
    // ctx has been cancelled by now, so the check uses a context without that cancellation.
    Result<std::string> path = data.repo->Path(check_ctx);
    // If this stays false, no cool-down is set either, so the next registration can finish the
    // swap at once.
    st.completed = path && !swapInterrupted(check_ctx, *path);
    attempt_logger.WithError(err).WarnContext(ctx, "MVCC migration succeeded but post-swap cleanup failed");
    observe_success();
    return;
  }
  if (err) {
    // Counted from the end of the attempt, with the counter already raised: the first failure
    // waits 15 minutes, the second 30.
    st.coolDown = now() + coolDownDelay(st.attempts).ToChrono();
    if (Is(err, ErrCanceled)) {
      attempt_logger.WithError(err).WarnContext(ctx, "MVCC migration canceled for repository");
    } else if (Is(err, ErrBlockTimeout) || Is(err, errHousekeepingRunning) || Is(err, errReftableModified)) {
      attempt_logger.WithError(err).WarnContext(ctx, "MVCC migration postponed for busy repository");
    } else {
      attempt_logger.WithError(err).ErrorContext(ctx, "MVCC migration failed for repository");
    }
    metrics->countFailure(failMetricReason(err));
    return;
  }
  st.completed = true;
  attempt_logger.InfoContext(ctx, "MVCC migration successful for repository");
  observe_success();
}

}  // namespace ostrel::migration
