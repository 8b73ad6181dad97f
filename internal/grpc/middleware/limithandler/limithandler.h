// The concurrency-limit interceptors: how many calls of one RPC may run at
// once against one repository, how many more may wait, and for how long.
//
// The `[[concurrency]]` entries of the configuration give each RPC
// (by full method name) an authenticated limiter, optionally a global stage
// bounding all its calls together, and optionally limiters of their own for
// unauthenticated callers. Without an entry, an RPC is not limited, except
// "/ostrel.RepositoryService/ReplicateRepository": one call per relative
// path at a time. The counting, queueing and dropping are the limiter's
// (internal/limiter); this component chooses the limiter and the key of
// each call and exports the metrics.
//
// A call is keyed by the relative path of its target repository, from the
// call's request information (so the request-information interceptor must
// run before these): equal relative paths on different storages share
// their slots, and a call that names no repository is never limited. An
// unauthenticated call (no "username") uses the RPC's unauthenticated
// limiter when it has one, unless its client name is one of
// `internal_clients`.
//
// A unary call holds its slots while its handler runs. A stream is limited
// from its first received request (which names the repository) until its
// handler returns: the first receive waits for the slots, and a call that is
// dropped sees the limiter's error (ResourceExhausted with a LimitError
// detail) there. Each limited stream keeps one extra thread holding its
// slots until its handler returns.
//
// Thread safety: the middleware's maps and sets are filled while it is set
// up and only read afterwards; the interceptors may serve any number of
// calls at once.
#ifndef OSTREL_INTERNAL_GRPC_MIDDLEWARE_LIMITHANDLER_LIMITHANDLER_H_
#define OSTREL_INTERNAL_GRPC_MIDDLEWARE_LIMITHANDLER_LIMITHANDLER_H_

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/grpc/rpc/service.h"
#include "internal/limiter/adaptive_limit.h"
#include "internal/limiter/limiter.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::limithandler {

inline constexpr char kReplicateRepository[] = "/ostrel.RepositoryService/ReplicateRepository";

// The key a call's slots are counted under; empty: the call is not limited.
using GetLockKey = std::function<std::string(const Context&)>;

// The relative path of the call's target repository as the request
// information holds it; empty without request information or repository.
std::string LimitConcurrencyByRepo(const Context& ctx);

using LimitMap = std::map<std::string, std::shared_ptr<limiter::AdaptiveLimit>, std::less<>>;

// The limits of every configured RPC, by full method name. The adaptive
// ones are for the adaptive limit calculator, whose changes reach the
// limiters through the limits' update hooks.
struct PerRPCLimits {
  LimitMap Authenticated;          // "perRPC<rpc>"
  LimitMap AuthenticatedGlobal;    // "perRPC<rpc>-global"
  LimitMap Unauthenticated;        // "perRPC<rpc>-unauthenticated"
  LimitMap UnauthenticatedGlobal;  // "perRPC<rpc>-unauthenticated-global"
};

class LimiterMiddleware;

// Builds the limiters of a new middleware from the limits and the
// configuration.
using SetupFunc = std::function<void(LimiterMiddleware&, const config::Cfg&)>;

// The limits of cfg's `[[concurrency]]` entries, and the setup function
// that builds the middleware's limiters over them.
std::pair<PerRPCLimits, SetupFunc> WithConcurrencyLimiters(const config::Cfg& cfg);

class LimiterMiddleware final : public ::prometheus::Collectable,
                                public std::enable_shared_from_this<LimiterMiddleware> {
 public:
  rpc::UnaryServerInterceptor UnaryInterceptor();
  rpc::StreamServerInterceptor StreamInterceptor();

  // "ostrel_requests_dropped_total", then the setup's metrics: the
  // acquisition-time histogram, the in-progress and the queued gauges.
  std::vector<::prometheus::MetricFamily> Collect() const override;

  // The limiter of a call to full_method made with ctx, or null.
  std::shared_ptr<limiter::Limiter> limiterFor(const Context& ctx, std::string_view full_method) const;
  // Not authenticated, and not made by one of the internal clients.
  bool useUnauthenticatedLimiter(const Context& ctx) const;

  // Filled by New and the setup function; read-only afterwards.
  std::map<std::string, std::shared_ptr<limiter::Limiter>, std::less<>> methodLimiters;
  std::map<std::string, std::shared_ptr<limiter::Limiter>, std::less<>> methodLimitersUnauthenticated;
  std::set<std::string, std::less<>> internalClients;
  GetLockKey getLockKey;
  std::unique_ptr<::prometheus::Family<::prometheus::Counter>> requestsDroppedMetric;
  // Reports the setup's metrics (and keeps them alive: the limiters'
  // monitors refer to them).
  std::function<std::vector<::prometheus::MetricFamily>()> collect;
};

// A middleware with cfg's internal clients, the dropped-requests counter
// and getLockKey, whose limiters setup builds.
std::shared_ptr<LimiterMiddleware> New(const config::Cfg& cfg, GetLockKey get_lock_key, const SetupFunc& setup);

}  // namespace ostrel::limithandler

#endif  // OSTREL_INTERNAL_GRPC_MIDDLEWARE_LIMITHANDLER_LIMITHANDLER_H_
