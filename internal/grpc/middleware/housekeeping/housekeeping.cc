/*
 * Counts writes per repository and starts background optimisation when enough have passed. Both
 * interceptors look the method up, find the target repository and branch on the operation:
 * mutators run first and then go to scheduleHousekeeping, maintenance calls run inside
 * maintenance, and the rest pass through. The active mark in repoActivity, set and read under mu,
 * lets either a maintenance call or a run hold a repository. A run works on a detached thread in
 * runHousekeeping, which clears the mark, and the count in runs lets Stop wait for such threads.
 */
#include "internal/grpc/middleware/housekeeping/housekeeping.h"

#include <algorithm>
#include <optional>
#include <span>
#include <thread>

#include "internal/dontpanic/dontpanic.h"
#include "internal/git/mvcc/cache.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/middleware/peeked_stream.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/structerr/structerr.h"
#include "internal/transaction/txinfo/txinfo.h"

namespace ostrel::middleware::housekeeping {
namespace {

namespace hk = ::ostrel::housekeeping;

const std::vector<OperationType>& allOperations() {
  // Never freed, so the reference stays valid during static destruction. The order here is also
  // the order of the operations in the log.
  static const auto* ops = new std::vector<OperationType>{
      hk::OperationRepackRefs, hk::OperationRepackObjects, hk::OperationPruneObjects, hk::OperationWriteCommitGraph,
      hk::OperationCollectMVCCGarbage};
  return *ops;
}

// Methods whose success makes every operation due.
constexpr std::string_view forceHousekeepingRPCs[] = {"/ostrel.CleanupService/RewriteHistory"};

bool contains(std::span<const std::string_view> methods, std::string_view full_method) {
  return std::ranges::find(methods, full_method) != methods.end();
}

constexpr std::string_view kRemoveRepository = "/ostrel.RepositoryService/RemoveRepository";

const hk::MVCCConfig& mvccConfig() {
  // Keeps 50 manifests, with 24 hours as the minimum age of manifests and of artifacts, at most 10
  // seconds for a lock and one second of waiting to acquire it.
  static const hk::MVCCConfig cfg{50, 24 * kHour, 24 * kHour, 10 * kSecond, kSecond};
  return cfg;
}

Error alreadyExecuting() {
  return structerr::NewAlreadyExists("housekeeping already executing for repository");
}

// Failures that say the write did not happen.
bool uncounted(const Error& err) {
  const codes::Code code = structerr::GRPCCode(err);
  // An error without a gRPC status matches none of these and therefore counts as a write.
  return code == codes::FailedPrecondition || code == codes::ResourceExhausted || code == codes::PermissionDenied;
}

}  // namespace

std::shared_ptr<Middleware> NewHousekeepingMiddleware(log::Logger logger, const protoregistry::Registry& registry,
                                                      std::shared_ptr<manager::Manager> manager,
                                                      std::map<OperationType, int64_t> thresholds,
                                                      int64_t default_interval, RepositoryFactory factory) {
  MiddlewareConfig config;
  for (const auto& [op, interval] : thresholds) config.OperationThresholds[op] = OperationThreshold{interval};
  config.DefaultThresholds = OperationThreshold{default_interval};
  // The constructor is private, which std::make_shared could not reach. Ownership by a shared_ptr
  // is required, since the interceptors call shared_from_this.
  return std::shared_ptr<Middleware>(
      new Middleware(std::move(logger), registry, std::move(manager), std::move(config), std::move(factory)));
}

Middleware::Middleware(log::Logger logger, const protoregistry::Registry& registry,
                       std::shared_ptr<manager::Manager> manager, MiddlewareConfig config, RepositoryFactory factory)
    : config(std::move(config)),
      logger(std::move(logger)),
      registry(registry),
      manager(std::move(manager)),
      localRepoFactory(std::move(factory)) {
  std::tie(shutdownCtx, shutdownCancel) = WithCancel(Context());
}

Middleware::~Middleware() { Stop(); }

void Middleware::Stop() {
  shutdownCancel();
  std::unique_lock lock(mu);
  // The wait gives up mu while it sleeps; ending threads need it to lower the count. With no run
  // left it returns at once, so the destructor can call Stop again.
  runsDone.wait(lock, [&] { return runs == 0; });
}

repoKey Middleware::getRepoKey(const ::ostrel::Repository* repo) {
  if (repo == nullptr) return {};
  // RelativePathKey makes different spellings share one entry: "a//r.git" and "a/./r.git" meet the
  // activity of "a/r.git".
  return {repo->storage_name(), storages::RelativePathKey(repo->relative_path())};
}

void Middleware::markHousekeepingActive(const repoKey& key) { repoActivity[key].active = true; }

void Middleware::markHousekeepingInactive(const repoKey& key) {
  std::lock_guard lock(mu);
  repoActivity[key].active = false;
}

bool Middleware::isActive(const repoKey& key) {
  // A lookup with find, unlike operator[], adds no entry for a repository that was merely asked
  // about.
  auto it = repoActivity.find(key);
  return it != repoActivity.end() && it->second.active;
}

template <typename F>
auto Middleware::maintenance(const repoKey& key, F&& run) -> decltype(run()) {
  {
    // Check and mark share one lock, so two calls cannot both find the repository free. The lock
    // is dropped before run, which may take long. A refused call returns before the guard exists
    // and so leaves the holder's mark alone.
    std::lock_guard lock(mu);
    if (isActive(key)) return std::unexpected(alreadyExecuting());
    markHousekeepingActive(key);
  }
  // Inactive again on every way out, a crash of the handler included.
  struct inactive {
    Middleware* m;
    const repoKey& key;
    ~inactive() { m->markHousekeepingInactive(key); }
  } guard{this, key};
  return run();
}

Result<rpc::MessagePtr> Middleware::unary(const Context& ctx, const google::protobuf::Message& req,
                                          const rpc::MethodInfo& info, const rpc::UnaryHandler& next) {
  Result<protoregistry::MethodInfo> method = registry.LookupMethod(info.full_method);
  if (!method || method->Scope != protoregistry::ScopeRepository) return next(ctx, req);
  // The target repository is only read.
  Result<::ostrel::Repository*> target = method->TargetRepo(const_cast<google::protobuf::Message&>(req));
  if (!target) {
    logger.WithError(target.error()).ErrorContext(ctx, "lookup target repository for housekeeping");
    return next(ctx, req);
  }
  const ::ostrel::Repository repo = **target;

  switch (method->Operation) {
    case protoregistry::OpMutator: {
      Result<rpc::MessagePtr> resp = next(ctx, req);
      if (!resp && uncounted(resp.error())) return resp;
      // RemoveRepository is left out whether it succeeded or failed; after a success there is no
      // repository to optimise.
      if (info.full_method != kRemoveRepository) {
        scheduleHousekeeping(ctx, repo, contains(forceHousekeepingRPCs, info.full_method));
      }
      return resp;
    }
    case protoregistry::OpMaintenance:
      return maintenance(getRepoKey(&repo), [&] { return next(ctx, req); });
    default:
      return next(ctx, req);
  }
}

Error Middleware::stream(rpc::ServerStream& stream, const rpc::MethodInfo& info, const rpc::StreamHandler& next) {
  Result<protoregistry::MethodInfo> method = registry.LookupMethod(info.full_method);
  if (!method || method->Scope != protoregistry::ScopeRepository) return next(stream);

  rpc::MessagePtr first = method->NewRequest();
  // The target is named in the first message, so it is read before the handler starts and handed
  // on through a peeked stream. A failed read is passed on the same way, as an error without a
  // message.
  if (Error err = stream.RecvMsg(*first)) {
    logger.WithError(err).ErrorContext(stream.context(), "lookup target repository for housekeeping");
    return next(*NewPeekedStream(stream.context(), nullptr, err, stream));
  }
  Result<::ostrel::Repository*> target = method->TargetRepo(*first);
  std::optional<::ostrel::Repository> repo;
  // The target points into the first message, so the repository is copied before that message is
  // given away.
  if (target) repo = **target;
  std::unique_ptr<rpc::ServerStream> peeked = NewPeekedStream(stream.context(), std::move(first), nullptr, stream);
  if (!repo) return next(*peeked);

  switch (method->Operation) {
    case protoregistry::OpMutator: {
      Error err = next(*peeked);
      if (!err) scheduleHousekeeping(stream.context(), *repo, contains(forceHousekeepingRPCs, info.full_method));
      return err;
    }
    case protoregistry::OpMaintenance: {
      // The refusal in maintenance is a std::unexpected, which needs a Result to land in; the true
      // only stands for success and is dropped below.
      Result<bool> result = maintenance(getRepoKey(&*repo), [&]() -> Result<bool> {
        if (Error err = next(*peeked)) return std::unexpected(err);
        return true;
      });
      return result ? Error() : result.error();
    }
    default:
      return next(*peeked);
  }
}

void Middleware::scheduleHousekeeping(const Context& ctx, const ::ostrel::Repository& repo, bool force) {
  const repoKey key = getRepoKey(&repo);
  std::vector<OperationType> pending;
  {
    std::lock_guard lock(mu);
    activity& act = repoActivity[key];
    act.writeCount++;
    if (act.active) return;
    for (const OperationType& op : allOperations()) {
      auto threshold = config.OperationThresholds.find(op);
      const int64_t interval =
          threshold != config.OperationThresholds.end() ? threshold->second.RPCInterval : config.DefaultThresholds.RPCInterval;
      // The comparison is strict, and an operation that has not run starts from 0. With an
      // interval of 10, write 10 gives 10 - 0, which is not enough; write 11 makes it due. Its
      // mark is then 11, so it is next due at write 22.
      if (force || act.writeCount - act.writeCountAtLastRun[op] > interval) pending.push_back(op);
    }
    if (pending.empty()) return;

    Value::List names(pending.begin(), pending.end());
    logger.WithFields({{"forced", Value(force)}, {"operations", Value(std::move(names))}})
        .InfoContext(ctx, "beginning scheduled housekeeping");
    // Recorded when the run is scheduled, not when it succeeds: a failed operation waits for a
    // full interval again.
    for (const OperationType& op : pending) act.writeCountAtLastRun[op] = act.writeCount;
    markHousekeepingActive(key);
    // Raised together with the mark and before the thread exists, so a Stop that follows already
    // waits for this run.
    runs++;
  }
  // The run does not keep the middleware alive: Stop, which destruction
  // calls, waits for it. Everything the run holds goes before it counts as
  // ended, so none of it is left to a thread running on after Stop.
  struct runTask {
    Context ctx;
    repoKey key;
    ::ostrel::Repository repo;
    std::vector<OperationType> operations;
  };
  auto task = std::make_unique<runTask>(runTask{ctx, key, repo, std::move(pending)});
  std::thread([this, task = std::move(task)]() mutable {
    runHousekeeping(task->ctx, task->key, task->repo, task->operations);
    task.reset();
    std::lock_guard lock(mu);
    // Notified with mu still held: Stop needs mu to return, so it cannot finish and let runsDone
    // be destroyed during this call.
    if (--runs == 0) runsDone.notify_all();
  }).detach();
}

void Middleware::runHousekeeping(const Context& call_ctx, const repoKey& key, const ::ostrel::Repository& message,
                                 const std::vector<OperationType>& operations) {
  // The run outlives the RPC and works on the repository itself, not on the
  // RPC's MVCC version, outside the RPC's reference transaction (which ends
  // with the RPC: a vote in it would fail); only Stop ends it.
  Context base = ::ostrel::mvcc::ContextWithoutCache(WithoutCancel(call_ctx));
  if (const metadata::MD* md = metadata::FromIncomingContext(base);
      md != nullptr && !md->Get(txinfo::kTransactionKey).empty()) {
    metadata::MD without = *md;
    without.Delete(txinfo::kTransactionKey);
    base = metadata::NewIncomingContext(base, std::move(without));
  }
  auto [ctx, cancel] = WithCancel(base);
  // With the RPC's cancellation stripped, this link is what lets Stop reach the run.
  ContextCallback link = shutdownCtx.OnDone(cancel);

  // An exception that left this function would leave the thread as well and end the process
  // through std::terminate; Try stands in between.
  dontpanic::Try(logger, [&] {
    std::shared_ptr<gitcmd::RepositoryExecutor> repo = localRepoFactory(message);
    manager::OptimizeRepositoryOption strategy = manager::WithOptimizationStrategyConstructor(
        [operations](const ::ostrel::stats::RepositoryInfo& info) -> std::shared_ptr<hk::OptimizationStrategy> {
          return hk::NewSelectiveOptimizationStrategy(operations, info);
        });
    if (Error err = manager->OptimizeRepository(ctx, *repo, {strategy})) {
      logger.WithError(err).ErrorContext(ctx, "failed scheduled housekeeping");
    }
    // The garbage collection is a separate manager call, made even when the optimisation above has
    // failed.
    if (std::find(operations.begin(), operations.end(), hk::OperationCollectMVCCGarbage) != operations.end()) {
      if (Error err = manager->RunMVCCGarbageCollection(ctx, *repo, mvccConfig())) {
        logger.WithError(err).ErrorContext(ctx, "failed collecting MVCC garbage");
      }
    }
  });

  link.Stop();
  // Cleared before the closing log line, so whoever sees that line finds the repository free for
  // the next run. The thread itself is counted as ended a little later.
  markHousekeepingInactive(key);
  logger.InfoContext(ctx, "ended scheduled housekeeping");
  cancel();
}

rpc::UnaryServerInterceptor Middleware::UnaryServerInterceptor() {
  // The interceptor shares ownership, so the middleware lives at least as long as a server that
  // holds it.
  return [self = shared_from_this()](const Context& ctx, const google::protobuf::Message& req,
                                     const rpc::MethodInfo& info, const rpc::UnaryHandler& next) {
    return self->unary(ctx, req, info, next);
  };
}

rpc::StreamServerInterceptor Middleware::StreamServerInterceptor() {
  return [self = shared_from_this()](rpc::ServerStream& stream, const rpc::MethodInfo& info,
                                     const rpc::StreamHandler& next) { return self->stream(stream, info, next); };
}

}  // namespace ostrel::middleware::housekeeping
