/*
 * Holds a cache lease around RPCs that may change a repository, and counts and logs what goes
 * wrong by method. Both interceptors skip ignored methods, look the method up, count its type and
 * pass the call on unless shouldInvalidate holds. The unary one has the request at hand and takes
 * the lease before the handler; the stream one learns the repository at the first receive, where
 * streamPeeker runs its callback. Calls with an unknown method or an unreadable target run without
 * a lease, while a lease that fails to start refuses the call unless the error is a
 * RepoStatePathError.
 */
#include "internal/grpc/middleware/cache/cache.h"

#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <functional>
#include <shared_mutex>

#include "corvik/monitoring/registry.h"
#include "internal/grpc/rpc/codec.h"
#include "internal/structerr/structerr.h"

namespace ostrel::cache {

namespace {

struct Metrics {
  ::prometheus::Counter& rpcTotal;
  ::prometheus::Family<::prometheus::Counter>& optypeTotal;
  ::prometheus::Family<::prometheus::Counter>& errorTotal;
};

// Registers the metrics once, on the first call, and never frees them, so the references stay
// usable until the process ends. The RPC counter has no labels and is created here; the other two
// stay families whose counters are made per label when used.
Metrics& GetMetrics() {
  static auto* metrics = [] {
    ::prometheus::Registry& registry = *monitoring::DefaultRegistry();
    return new Metrics{
        ::prometheus::BuildCounter()
            .Name("ostrel_cacheinvalidator_rpc_total")
            .Help("Total number of RPCs encountered by cache invalidator")
            .Register(registry)
            .Add({}),
        ::prometheus::BuildCounter()
            .Name("ostrel_cacheinvalidator_optype_total")
            .Help("Total number of operation types encountered by cache invalidator")
            .Register(registry),
        ::prometheus::BuildCounter()
            .Name("ostrel_cacheinvalidator_error_total")
            .Help("Total number of cache invalidation errors by method")
            .Register(registry),
    };
  }();
  return *metrics;
}

// Counts and logs one invalidation problem of a method.
using methodErrLogger = std::function<void(const Context&, const Error&)>;

// The returned function owns copies of the logger and the method name, so it does not depend on
// the string behind full_method.
methodErrLogger MethodErrLogger(const log::Logger& logger, std::string_view full_method) {
  return [logger = logger.WithField("full_method_name", std::string(full_method)), method = std::string(full_method)](
             const Context& ctx, const Error& err) {
    countMethodErr(method);
    logger.ErrorContext(ctx, err.Message());
  };
}

// Whether a call may run without the lease that failed to start: only when
// the cache keeps nothing for the repository.
bool RunsWithoutLease(const Error& lease_err) { return As<RepoStatePathError>(lease_err) != nullptr; }

Error Refusal(const Error& lease_err) { return structerr::NewUnavailable("disk cache invalidation: %w", lease_err); }

Result<std::unique_ptr<LeaseEnder>> StartLease(Invalidator& invalidator, const Context& ctx, const Repository* target) {
  // A request without its target repository counts as naming an empty one.
  static const Repository* const kNone = new Repository();
  return invalidator.StartLease(ctx, storages::RepositoryMessage(target != nullptr ? *target : *kNone));
}

// Ends the lease, if one was taken, on every way out of the handler.
struct LeaseEnding {
  // Both references must outlive this object, which therefore belongs in the scope of the call.
  const Context& ctx;
  const methodErrLogger& log_err;
  std::unique_ptr<LeaseEnder> lease;
  ~LeaseEnding() {
    if (!lease) return;
    // A failure to end the lease is only logged; the handler's result stands.
    if (Error err = lease->EndLease(ctx)) log_err(ctx, err);
  }
};

// What a stream call knows about its lease: written by the first receive,
// read once the handler has returned.
struct LeaseRecord {
  std::shared_mutex mu;
  std::unique_ptr<LeaseEnder> lease;  // guarded by mu
};

// Passes every stream operation through, and runs the callback once, on
// the first receive, with the received request (none when the receive
// failed, with its error). A callback's error refuses the call: that
// receive and every later one return it.
class streamPeeker final : public rpc::WrappedServerStream {  // NOLINT: the name its users know.
 public:
  using Callback = std::function<Error(const Context&, const google::protobuf::Message*, const Error&)>;

  // frame_request is an empty message of the method's request type, used only as the target for
  // decoding in RecvFrame.
  streamPeeker(rpc::ServerStream& stream, std::unique_ptr<google::protobuf::Message> frame_request,
               Callback recv_msg_callback)
      : WrappedServerStream(stream),
        frame_request_(std::move(frame_request)),
        recvMsgCallback(std::move(recv_msg_callback)) {}

  Error RecvMsg(google::protobuf::Message& msg) override {
    if (refusal_) return refusal_;
    Error err = WrappedServerStream::RecvMsg(msg);
    // The flag is cleared whatever the receive returned, so a failed first receive also uses up
    // the single callback.
    if (std::exchange(initial_, false)) {
      // The assignment is intended: an empty Error tests false, and the result of the receive
      // itself is then returned.
      if ((refusal_ = recvMsgCallback(context(), err ? nullptr : &msg, err))) return refusal_;
    }
    return err;
  }

  // A handler that reads undecoded frames: the first one is decoded as the
  // method's request to find the repository.
  Error RecvFrame(grpc::ByteBuffer& frame) override {
    if (refusal_) return refusal_;
    Error err = WrappedServerStream::RecvFrame(frame);
    if (std::exchange(initial_, false)) {
      // Kept apart from err: a frame that does not decode is reported to the callback, but the
      // handler still receives it without an error.
      Error peek_err = err;
      if (!peek_err) {
        // Decoding works on a copy so that the handler gets the frame whole.
        grpc::ByteBuffer copy(frame);
        peek_err = rpc::Decode(&copy, *frame_request_);
      }
      if ((refusal_ = recvMsgCallback(context(), peek_err ? nullptr : frame_request_.get(), peek_err))) {
        return refusal_;
      }
    }
    return err;
  }

 private:
  std::unique_ptr<google::protobuf::Message> frame_request_;
  Callback recvMsgCallback;
  bool initial_ = true;
  Error refusal_;
};

}  // namespace

// A null method, from a failed lookup, is counted as "unknown", as is an operation outside the
// three cases.
void countRPCType(const protoregistry::MethodInfo* method) {
  Metrics& m = GetMetrics();
  m.rpcTotal.Increment();
  std::string type = "unknown";
  if (method != nullptr) {
    switch (method->Operation) {
      case protoregistry::OpAccessor:
        type = "accessor";
        break;
      case protoregistry::OpMutator:
        type = "mutator";
        break;
      case protoregistry::OpMaintenance:
        type = "maintenance";
        break;
      default:
        break;
    }
  }
  // Add returns the existing counter when the labels were used before, so each type keeps one
  // running count.
  m.optypeTotal.Add({{"type", type}}).Increment();
}

void countMethodErr(std::string_view full_method) {
  GetMetrics().errorTotal.Add({{"method", std::string(full_method)}}).Increment();
}

bool shouldIgnore(const protoregistry::Registry& registry, std::string_view full_method) {
  // The prefix has 12 characters, so nothing shorter could match.
  return (full_method.size() > 11 && full_method.starts_with("/grpc.health")) ||
         registry.IsInterceptedMethod(full_method);
}

// Excludes accessors and maintenance instead of asking for mutators, so a repository method with
// any other operation value is treated as a change.
bool shouldInvalidate(const protoregistry::MethodInfo& method) {
  return method.Scope == protoregistry::ScopeRepository && method.Operation != protoregistry::OpAccessor &&
         method.Operation != protoregistry::OpMaintenance;
}

// The registry is captured by reference and must outlive the interceptor; the invalidator is kept
// alive by the shared pointer.
rpc::UnaryServerInterceptor UnaryInvalidator(std::shared_ptr<Invalidator> invalidator,
                                             const protoregistry::Registry& registry, log::Logger logger) {
  return [invalidator, &registry, logger](const Context& ctx, const google::protobuf::Message& req,
                                          const rpc::MethodInfo& info,
                                          const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    if (shouldIgnore(registry, info.full_method)) return next(ctx, req);
    const methodErrLogger log_err = MethodErrLogger(logger, info.full_method);
    Result<protoregistry::MethodInfo> method = registry.LookupMethod(info.full_method);
    // Runs before the lookup error is handled, so methods that are not registered are counted too.
    countRPCType(method ? &*method : nullptr);
    if (!method) {
      log_err(ctx, method.error());
      return next(ctx, req);
    }
    if (!shouldInvalidate(*method)) return next(ctx, req);

    // TargetRepo hands out a pointer for writing but only reads here.
    Result<Repository*> target = method->TargetRepo(const_cast<google::protobuf::Message&>(req));
    if (!target) {
      log_err(ctx, target.error());
      return next(ctx, req);
    }
    Result<std::unique_ptr<LeaseEnder>> lease = StartLease(*invalidator, ctx, *target);
    if (!lease) {
      log_err(ctx, lease.error());
      // The handler has not run at this point, so a refused call has changed nothing through it.
      if (!RunsWithoutLease(lease.error())) return std::unexpected(Refusal(lease.error()));
      return next(ctx, req);
    }
    // The result of next is complete before this object is destroyed, so the lease covers the
    // whole handler.
    LeaseEnding ending{ctx, log_err, std::move(*lease)};
    return next(ctx, req);
  };
}

// Follows the unary path up to the lease, which has to wait for the first message. As with the
// unary one, registry must outlive the interceptor.
rpc::StreamServerInterceptor StreamInvalidator(std::shared_ptr<Invalidator> invalidator,
                                               const protoregistry::Registry& registry, log::Logger logger) {
  return [invalidator, &registry, logger](rpc::ServerStream& stream, const rpc::MethodInfo& info,
                                          const rpc::StreamHandler& next) -> Error {
    if (shouldIgnore(registry, info.full_method)) return next(stream);
    const methodErrLogger log_err = MethodErrLogger(logger, info.full_method);
    Result<protoregistry::MethodInfo> method = registry.LookupMethod(info.full_method);
    countRPCType(method ? &*method : nullptr);
    if (!method) {
      log_err(stream.context(), method.error());
      return next(stream);
    }
    if (!shouldInvalidate(*method)) return next(stream);

    // Declared before peeker and end, which refer to it, so it is destroyed after them.
    LeaseRecord record;
    streamPeeker peeker(stream, method->NewRequest(),
                        [&](const Context& ctx, const google::protobuf::Message* msg, const Error& recv_err) -> Error {
                          // No refusal is returned here: the handler sees the outcome of its own
                          // receive, and the call goes on without a lease.
                          if (recv_err) {
                            log_err(ctx, recv_err);
                            return Error();
                          }
                          Result<Repository*> target = method->TargetRepo(const_cast<google::protobuf::Message&>(*msg));
                          if (!target) {
                            log_err(ctx, target.error());
                            return Error();
                          }
                          // Held while the lease starts, so that End, should the handler return
                          // meanwhile, waits and then finds the lease.
                          std::unique_lock lock(record.mu);
                          Result<std::unique_ptr<LeaseEnder>> lease = StartLease(*invalidator, ctx, *target);
                          if (!lease) {
                            log_err(ctx, lease.error());
                            // A refusal is remembered by the peeker, so the handler cannot get
                            // past it by receiving again.
                            return RunsWithoutLease(lease.error()) ? Error() : Refusal(lease.error());
                          }
                          record.lease = std::move(*lease);
                          return Error();
                        });

    // Ends the lease, if the first receive took one, however the handler
    // leaves.
    struct End {
      LeaseRecord& record;
      const Context& ctx;
      const methodErrLogger& log_err;
      ~End() {
        std::shared_lock lock(record.mu);
        // Empty when the handler never received anything or when no lease could be taken.
        if (!record.lease) return;
        if (Error err = record.lease->EndLease(ctx)) log_err(ctx, err);
      }
    } end{record, stream.context(), log_err};
    return next(peeker);
  };
}

}  // namespace ostrel::cache
