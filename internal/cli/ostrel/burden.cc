/*
 * Wraps RPC handlers so that a tracked call is registered before its handler starts and
 * deregistered once it returns. Both interceptors ask Tracked first and, on false, pass the call
 * on with its own context. Otherwise the handler receives the context made by RegisterRPC, which
 * links the commands it starts to the entry.
 */
#include "internal/cli/ostrel/burden.h"

#include "internal/featureflag/featureflag.h"

namespace ostrel::cli {
namespace {

// Whether the call is an accessor to track; logs a failed lookup (except
// for the health service, which the registry does not know).
bool Tracked(const Context& ctx, const protoregistry::Registry& registry, const log::Logger& logger,
             const std::string& full_method, std::string_view what) {
  // Tested first, so a call with the flag off costs no lookup and logs no warning.
  if (featureflag::BurdenMonitorTrackCommands.IsDisabled(ctx)) return false;
  auto info = registry.LookupMethod(full_method);
  if (!info) {
    if (full_method.find("grpc.health.v1.Health") == std::string::npos) {
      logger.WithError(info.error()).Warn(std::string(what) + ": unable to lookup method info");
    }
    return false;
  }
  return info->Operation == protoregistry::OpAccessor;
}

}  // namespace

rpc::UnaryServerInterceptor BurdenMonitorUnaryInterceptor(std::shared_ptr<burdenmonitor::BurdenMonitor> monitor,
                                                          log::Logger logger,
                                                          const protoregistry::Registry& registry) {
  // The monitor is co-owned, but the registry is captured by reference and must outlive the
  // interceptor.
  return [monitor = std::move(monitor), logger = std::move(logger), &registry](
             const Context& ctx, const google::protobuf::Message& req, const rpc::MethodInfo& info,
             const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    if (!Tracked(ctx, registry, logger, info.full_method, "burden monitor unary interceptor")) return next(ctx, req);
    auto [tracked_ctx, entry] = monitor->RegisterRPC(ctx, info.full_method);
    // Deregisters on success, on error and on an exception alike. The guard refers to the ID
    // inside entry, so it must be declared after entry: locals are destroyed in reverse order.
    struct Deregister {
      burdenmonitor::BurdenMonitor& monitor;
      const std::string& id;
      ~Deregister() { monitor.DeregisterRPC(id); }
    } deregister{*monitor, entry->ID};
    return next(tracked_ctx, req);
  };
}

rpc::StreamServerInterceptor BurdenMonitorStreamInterceptor(std::shared_ptr<burdenmonitor::BurdenMonitor> monitor,
                                                            log::Logger logger,
                                                            const protoregistry::Registry& registry) {
  return [monitor = std::move(monitor), logger = std::move(logger), &registry](
             rpc::ServerStream& stream, const rpc::MethodInfo& info, const rpc::StreamHandler& next) -> Error {
    if (!Tracked(stream.context(), registry, logger, info.full_method, "burden monitor stream interceptor")) {
      return next(stream);
    }
    auto [tracked_ctx, entry] = monitor->RegisterRPC(stream.context(), info.full_method);
    struct Deregister {
      burdenmonitor::BurdenMonitor& monitor;
      const std::string& id;
      ~Deregister() { monitor.DeregisterRPC(id); }
    } deregister{*monitor, entry->ID};
    // A stream handler reads its context from the stream, so the tracked context has to travel in
    // a wrapper. Passing the plain stream would leave the handler's commands out of the entry.
    rpc::WrappedServerStream wrapped(stream, tracked_ctx);
    return next(wrapped);
  };
}

}  // namespace ostrel::cli
