// The housekeeping middleware: counts the repository writes that arrive
// over RPC and, after enough of them, optimises the repository in the
// background, limited to the kinds of work whose own write threshold was
// crossed; it also keeps the maintenance RPCs (OptimizeRepository,
// PruneUnreachableObjects) and these background runs off one repository at
// the same time.
//
// A write counts when a mutator's handler returns (unary: unless it failed
// with FailedPrecondition, ResourceExhausted or PermissionDenied, and
// except RemoveRepository; streams: only when it succeeded). An operation
// is due once the count has grown by more than its interval since it last
// ran; a successful RewriteHistory makes every operation due. While a run
// or a maintenance RPC is under way for a repository, writes are counted
// but schedule nothing, and a second maintenance RPC fails with
// AlreadyExists "housekeeping already executing for repository".
//
// A run is a task of its own: it keeps the values of the RPC that
// triggered it but not its cancellation or MVCC cache, asks the manager to
// optimise the repository with a strategy that allows only the due
// operations, and collects MVCC garbage when that is due. Stop cancels the
// runs and waits until they have ended and released what they hold; so
// does destroying the middleware, which the runs do not keep alive.
//
// Thread safety: the interceptors serve any number of calls at once.
#ifndef OSTREL_INTERNAL_GRPC_MIDDLEWARE_HOUSEKEEPING_HOUSEKEEPING_H_
#define OSTREL_INTERNAL_GRPC_MIDDLEWARE_HOUSEKEEPING_HOUSEKEEPING_H_

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/housekeeping/housekeeping.h"
#include "internal/git/housekeeping/manager/manager.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/grpc/rpc/service.h"
#include "internal/log/logger.h"
#include "shared.pb.h"

namespace ostrel::middleware::housekeeping {

using ::ostrel::housekeeping::OperationType;

struct OperationThreshold {
  // How many counted writes must have passed since the operation last ran.
  int64_t RPCInterval = 0;
};

struct MiddlewareConfig {
  std::map<OperationType, OperationThreshold> OperationThresholds;
  // For every operation without an entry.
  OperationThreshold DefaultThresholds;
};

// Builds the handle of the repository a request names.
using RepositoryFactory = std::function<std::shared_ptr<gitcmd::RepositoryExecutor>(const ::ostrel::Repository&)>;

struct repoKey {
  std::string storage;
  std::string relativePath;
  friend auto operator<=>(const repoKey&, const repoKey&) = default;
};

struct activity {
  // Counted writes since the process started.
  int64_t writeCount = 0;
  // A background run or a maintenance RPC is under way.
  bool active = false;
  // The write count at which each operation was last scheduled.
  std::map<OperationType, int64_t> writeCountAtLastRun;
};

class Middleware : public std::enable_shared_from_this<Middleware> {
 public:
  ~Middleware();

  rpc::UnaryServerInterceptor UnaryServerInterceptor();
  rpc::StreamServerInterceptor StreamServerInterceptor();
  // Cancels every background run and waits until they have ended.
  void Stop();

 private:
  friend std::shared_ptr<Middleware> NewHousekeepingMiddleware(
      log::Logger logger, const protoregistry::Registry& registry, std::shared_ptr<manager::Manager> manager,
      std::map<OperationType, int64_t> thresholds, int64_t default_interval, RepositoryFactory factory);
  friend struct middlewareTestAccess;
  Middleware(log::Logger logger, const protoregistry::Registry& registry, std::shared_ptr<manager::Manager> manager,
             MiddlewareConfig config, RepositoryFactory factory);

  Result<rpc::MessagePtr> unary(const Context& ctx, const google::protobuf::Message& req, const rpc::MethodInfo& info,
                                const rpc::UnaryHandler& next);
  Error stream(rpc::ServerStream& stream, const rpc::MethodInfo& info, const rpc::StreamHandler& next);
  // Runs a maintenance call unless the repository is active.
  template <typename F>
  auto maintenance(const repoKey& key, F&& run) -> decltype(run());

  void scheduleHousekeeping(const Context& ctx, const ::ostrel::Repository& repo, bool force);
  void runHousekeeping(const Context& ctx, const repoKey& key, const ::ostrel::Repository& repo,
                       const std::vector<OperationType>& operations);
  // Marks the key active; under mu.
  void markHousekeepingActive(const repoKey& key);
  // Marks the key inactive; takes mu.
  void markHousekeepingInactive(const repoKey& key);
  // Whether a run or a maintenance call is under way for the key; under mu.
  bool isActive(const repoKey& key);
  static repoKey getRepoKey(const ::ostrel::Repository* repo);

  const MiddlewareConfig config;
  const log::Logger logger;
  const protoregistry::Registry& registry;
  const std::shared_ptr<manager::Manager> manager;
  const RepositoryFactory localRepoFactory;
  Context shutdownCtx;
  CancelFunc shutdownCancel;

  std::mutex mu;  // guards repoActivity and the run count
  std::map<repoKey, activity> repoActivity;
  // Background runs under way, and their end.
  int runs = 0;
  std::condition_variable runsDone;
};

// The middleware with the thresholds (operation -> interval) and the
// interval of every other operation. The server passes "repack_refs" 10,
// "collect_mvcc_garbage" 100 and 20.
std::shared_ptr<Middleware> NewHousekeepingMiddleware(log::Logger logger, const protoregistry::Registry& registry,
                                                      std::shared_ptr<manager::Manager> manager,
                                                      std::map<OperationType, int64_t> thresholds,
                                                      int64_t default_interval, RepositoryFactory factory);

}  // namespace ostrel::middleware::housekeeping

#endif  // OSTREL_INTERNAL_GRPC_MIDDLEWARE_HOUSEKEEPING_HOUSEKEEPING_H_
