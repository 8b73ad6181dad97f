/*
 * Turns the configured limits into limiters and runs gRPC calls inside them. Limits are built
 * first, and a setup closure sharing the same limit objects later fills the middleware's maps,
 * which the interceptors then read for each call. A unary handler runs directly inside the
 * limiter's callback. A stream learns its key only after its handler has started, so a separate
 * thread enters the limiter and parks in the callback, while the handler's first receive waits to
 * hear the outcome. An empty key or a missing limiter lets a call through unlimited.
 */
#include "internal/grpc/middleware/limithandler/limithandler.h"

#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <algorithm>
#include <any>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"
#include "internal/limiter/monitor.h"
#include "internal/ostrel/server/auth/auth.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::limithandler {

namespace {

// Saturates instead of wrapping: 3000000000 becomes 2147483647, where a plain cast to a 32-bit int
// would give a negative limit or queue size.
int ClampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// The limit of one block: adaptive, or fixed at the block's limit value.
std::shared_ptr<limiter::AdaptiveLimit> NewLimit(std::string name, const config::ConcurrencyLimits& block) {
  limiter::AdaptiveSetting setting;
  if (block.adaptive) {
    // The fields are set by position: initial, max, then min. Swapping the last two would still
    // compile.
    setting = {ClampToInt(block.initial_limit), ClampToInt(block.max_limit), ClampToInt(block.min_limit), 0.5};
  } else {
    setting.Initial = ClampToInt(block.Concurrency());
  }
  return limiter::NewAdaptiveLimit(std::move(name), setting);
}

// Gives a copy of the mapped pointer, or null when the key is absent. The maps used here have a
// transparent comparator (std::less<>), which is what lets a string_view be looked up without
// building a string.
template <typename M>
typename M::mapped_type Find(const M& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

// What the first receive of a limited stream waits for: its slots, the
// limiter's refusal, or the end of the call, whichever comes first.
class Admission {
 public:
  void Ready() {
    std::lock_guard lock(mu_);
    ready_ = true;
    cv_.notify_all();
  }

  void Fail(Error err) {
    std::lock_guard lock(mu_);
    // The first error is kept; later ones only wake the waiter again.
    if (!err_) err_ = std::move(err);
    cv_.notify_all();
  }

  Error Await(const Context& ctx) {
    // Registered before mu_ is taken, because the callback locks mu_ itself. Being declared before
    // the lock, it is also destroyed after the lock is released, so a callback still running can
    // finish. The callback notifies under mu_ so that the wakeup cannot fall between the waiter's
    // check of the predicate and its sleep.
    ContextCallback on_done = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return err_ || ready_ || ctx.Done(); });
    // The order decides ties: an error wins over readiness, and slots already obtained win over a
    // context that ended at the same moment.
    if (err_) return err_;
    if (ready_) return Error();
    return ctx.Err();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  Error err_;
};

class wrappedStream final : public rpc::WrappedServerStream {  // NOLINT: the name its users know.
 public:
  wrappedStream(rpc::ServerStream& stream, const rpc::MethodInfo& info,
                std::shared_ptr<const LimiterMiddleware> limiter_middleware)
      : WrappedServerStream(stream), info(info), limiterMiddleware(std::move(limiter_middleware)) {}

  // The call's handler has returned: its slots go back, and the thread that
  // held them ends before the call does.
  ~wrappedStream() override {
    // No thread exists if nothing was received, the key was empty or no limiter applied. Otherwise
    // the cancel must precede the join: the thread sleeps until its context ends, so joining first
    // would block for as long as the call's own context lives.
    if (!holder.joinable()) return;
    releaseSlots();
    holder.join();
  }

  Error RecvMsg(google::protobuf::Message& msg) override {
    // A failed receive returns before the admission step, so it does not use up the one wait; the
    // next successful receive does it.
    if (Error err = WrappedServerStream::RecvMsg(msg)) return err;
    return AfterReceive();
  }

  Error RecvFrame(grpc::ByteBuffer& frame) override {
    if (Error err = WrappedServerStream::RecvFrame(frame)) return err;
    return AfterReceive();
  }

 private:
  // Only the first successful receive waits for the call's slots.
  Error AfterReceive() {
    if (!std::exchange(initial, false)) return Error();

    const Context& ctx = context();
    std::string key = limiterMiddleware->getLockKey(ctx);
    if (key.empty()) return Error();
    std::shared_ptr<limiter::Limiter> limiter = limiterMiddleware->limiterFor(ctx, info.full_method);
    if (!limiter) return Error();

    // The slots are held by a thread of their own until the handler
    // returns (or the call's context ends before).
    auto admission = std::make_shared<Admission>();
    // A child context gives the slots two ways to end: the destructor's cancel, or the end of the
    // call's own context.
    auto [held, release] = WithCancel(ctx);
    releaseSlots = std::move(release);
    holder = std::thread([limiter = std::move(limiter), held = held, key = std::move(key), admission] {
      // The limiter counts the slots as taken while this callback runs, so blocking in it is what
      // holds them. Ready is signalled first to let the handler go on; returning after the wait
      // gives the slots back.
      Result<std::any> limited = limiter->Limit(held, key, [&]() -> Result<std::any> {
        admission->Ready();
        held.Wait();
        return std::any();
      });
      // The callback itself never fails, so an error here comes from the limiter. Without this
      // report a refused call would wait in Await until its context ended.
      if (!limited) admission->Fail(limited.error());
    });
    return admission->Await(ctx);
  }

  // A reference, so the method info must outlive the wrapper, which lives only for the duration of
  // the interceptor call.
  const rpc::MethodInfo& info;
  // The limiters' monitors live in the middleware.
  const std::shared_ptr<const LimiterMiddleware> limiterMiddleware;
  bool initial = true;
  std::thread holder;
  // Assigned just before the thread starts, so it is set whenever the holder is joinable.
  CancelFunc releaseSlots;
};

}  // namespace

std::string LimitConcurrencyByRepo(const Context& ctx) {
  const requestinfohandler::RequestInfo* info = requestinfohandler::Extract(ctx);
  if (info == nullptr || !info->Repository) return {};
  return storages::RelativePathKey(info->Repository->relative_path());
}

std::pair<PerRPCLimits, SetupFunc> WithConcurrencyLimiters(const config::Cfg& cfg) {
  PerRPCLimits limits;
  for (const config::Concurrency& c : cfg.concurrency) {
    // For an RPC "/a.B/C" the names are "perRPC/a.B/C", "perRPC/a.B/C-global" and so on.
    const std::string name = "perRPC" + c.rpc;
    limits.Authenticated[c.rpc] = NewLimit(name, c);
    if (c.global.IsSet()) limits.AuthenticatedGlobal[c.rpc] = NewLimit(name + "-global", c.global);
    if (c.unauthenticated.IsSet()) {
      // With only its global block set, the unauthenticated block's own
      // limit value is 0 or less: it bounds nothing per repository.
      limits.Unauthenticated[c.rpc] = NewLimit(name + "-unauthenticated", c.unauthenticated);
      if (c.unauthenticated.global.IsSet()) {
        limits.UnauthenticatedGlobal[c.rpc] = NewLimit(name + "-unauthenticated-global", c.unauthenticated.global);
      }
    }
  }

  // Captures a copy of the maps before they are moved into the result. The copies share the limit
  // objects, so the caller's PerRPCLimits and the limiters see the same limits. The configuration
  // passed to the setup must list the same RPCs as the one used above, or the lookup of an
  // authenticated limit yields null.
  SetupFunc setup = [limits](LimiterMiddleware& middleware, const config::Cfg& cfg) {
    auto acquiring = std::make_shared<::prometheus::Family<::prometheus::Histogram>>(
        "ostrel_concurrency_limiting_acquiring_seconds", "Histogram of time calls are rate limited (in seconds)",
        ::prometheus::Labels{});
    auto in_progress = std::make_shared<::prometheus::Family<::prometheus::Gauge>>(
        "ostrel_concurrency_limiting_in_progress", "Gauge of number of concurrent in-progress calls",
        ::prometheus::Labels{});
    auto queued = std::make_shared<::prometheus::Family<::prometheus::Gauge>>(
        "ostrel_concurrency_limiting_queued", "Gauge of number of queued calls", ::prometheus::Labels{});
    middleware.collect = [acquiring, in_progress, queued] {
      std::vector<::prometheus::MetricFamily> out = acquiring->Collect();
      for (auto* family : {in_progress.get(), queued.get()}) {
        for (auto& f : family->Collect()) out.push_back(std::move(f));
      }
      return out;
    };

    const limiter::HistogramVec acquiring_vec{acquiring.get(), cfg.prometheus.grpc_latency_buckets};
    // Needs requestsDroppedMetric to exist already, which is why New creates it before running the
    // setup. The last argument tells the four kinds of limiter apart: "true", "true-global",
    // "false" and "false-global".
    auto monitor = [&](const std::string& rpc, const std::string& authenticated) {
      return limiter::NewPerRPCPromMonitor("ostrel", rpc, *queued, *in_progress, acquiring_vec,
                                           *middleware.requestsDroppedMetric, authenticated);
    };

    for (const config::Concurrency& c : cfg.concurrency) {
      std::vector<limiter::Option> options;
      if (auto global = Find(limits.AuthenticatedGlobal, c.rpc)) {
        options.push_back(limiter::WithGlobalLimit(global, ClampToInt(c.global.max_queue_size), c.global.max_queue_wait,
                                                   monitor(c.rpc, "true-global")));
      }
      middleware.methodLimiters[c.rpc] =
          limiter::NewConcurrencyLimiter(Find(limits.Authenticated, c.rpc), ClampToInt(c.max_queue_size),
                                         c.max_queue_wait, monitor(c.rpc, "true"), std::move(options));

      if (auto unauthenticated = Find(limits.Unauthenticated, c.rpc)) {
        const config::ConcurrencyUnauthenticated& u = c.unauthenticated;
        std::vector<limiter::Option> u_options;
        if (auto global = Find(limits.UnauthenticatedGlobal, c.rpc)) {
          u_options.push_back(limiter::WithGlobalLimit(global, ClampToInt(u.global.max_queue_size),
                                                       u.global.max_queue_wait, monitor(c.rpc, "false-global")));
        }
        middleware.methodLimitersUnauthenticated[c.rpc] =
            limiter::NewConcurrencyLimiter(unauthenticated, ClampToInt(u.max_queue_size), u.max_queue_wait,
                                           monitor(c.rpc, "false"), std::move(u_options));
      }
    }

    // Replicating one repository twice at once would only make the two
    // replications fight; without an entry of its own, one at a time.
    if (!middleware.methodLimiters.contains(kReplicateRepository)) {
      middleware.methodLimiters[kReplicateRepository] =
          limiter::NewConcurrencyLimiter(limiter::NewAdaptiveLimit("staticLimit", {.Initial = 1}), 0, Duration(0),
                                         monitor(kReplicateRepository, "true"));
    }
  };
  return {std::move(limits), std::move(setup)};
}

std::shared_ptr<LimiterMiddleware> New(const config::Cfg& cfg, GetLockKey get_lock_key, const SetupFunc& setup) {
  auto middleware = std::make_shared<LimiterMiddleware>();
  if (cfg.internal_clients)
    middleware->internalClients.insert(cfg.internal_clients->begin(), cfg.internal_clients->end());
  middleware->requestsDroppedMetric = std::make_unique<::prometheus::Family<::prometheus::Counter>>(
      "ostrel_requests_dropped_total", "Number of requests dropped from the queue", ::prometheus::Labels{});
  middleware->getLockKey = std::move(get_lock_key);
  // Runs last, since it uses the counter created above. Without a setup the limiter maps stay
  // empty, so no call is limited.
  if (setup) setup(*middleware, cfg);
  return middleware;
}

std::vector<::prometheus::MetricFamily> LimiterMiddleware::Collect() const {
  std::vector<::prometheus::MetricFamily> out = requestsDroppedMetric->Collect();
  // Empty when no setup has run; then only the dropped-requests counter is reported.
  if (collect) {
    for (auto& f : collect()) out.push_back(std::move(f));
  }
  return out;
}

bool LimiterMiddleware::useUnauthenticatedLimiter(const Context& ctx) const {
  if (auth::IsAuthenticated(ctx)) return false;
  const requestinfohandler::RequestInfo* info = requestinfohandler::Extract(ctx);
  // A call without request information cannot be matched to an internal client, so it counts as
  // unauthenticated.
  return info == nullptr || !internalClients.contains(info->ClientName());
}

std::shared_ptr<limiter::Limiter> LimiterMiddleware::limiterFor(const Context& ctx,
                                                                std::string_view full_method) const {
  std::shared_ptr<limiter::Limiter> limiter = Find(methodLimiters, full_method);
  if (useUnauthenticatedLimiter(ctx)) {
    // An RPC without limits of its own for unauthenticated calls keeps its
    // authenticated limiter for them.
    if (auto unauthenticated = Find(methodLimitersUnauthenticated, full_method)) limiter = unauthenticated;
  }
  return limiter;
}

rpc::UnaryServerInterceptor LimiterMiddleware::UnaryInterceptor() {
  return
      [self = shared_from_this()](const Context& ctx, const google::protobuf::Message& req, const rpc::MethodInfo& info,
                                  const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
        const std::string key = self->getLockKey(ctx);
        if (key.empty()) return next(ctx, req);
        std::shared_ptr<limiter::Limiter> limiter = self->limiterFor(ctx, info.full_method);
        if (!limiter) return next(ctx, req);

        // Stays empty unless the handler ran, which tells a handler's own failure from a refusal
        // by the limiter.
        std::optional<Result<rpc::MessagePtr>> resp;
        Result<std::any> limited = limiter->Limit(ctx, key, [&]() -> Result<std::any> {
          resp = next(ctx, req);
          // The handler's error is also passed to the limiter as the callback's result; the caller
          // still gets it from resp.
          if (!*resp) return std::unexpected(resp->error());
          return std::any();
        });
        // Once the handler has run, its result is what the caller gets, whatever Limit returned.
        // Reading limited.error() below relies on Limit failing whenever it does not run the
        // callback.
        if (resp) return std::move(*resp);
        return std::unexpected(limited.error());
      };
}

rpc::StreamServerInterceptor LimiterMiddleware::StreamInterceptor() {
  return [self = shared_from_this()](rpc::ServerStream& stream, const rpc::MethodInfo& info,
                                     const rpc::StreamHandler& next) -> Error {
    // A local, so its destructor releases the slots and joins the thread after the handler returns
    // and before the interceptor does. The handler must be given the wrapper, as receives on the
    // bare stream would bypass the limit.
    wrappedStream wrapped(stream, info, self);
    return next(wrapped);
  };
}

}  // namespace ostrel::limithandler
