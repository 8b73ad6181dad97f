/*
 * Decides before a handler runs whether a call may go on, either by the method's own override or
 * by checking the token in the call's context. The unary and the stream interceptor share this
 * decision, which yields the context to continue with or the error that ends the call. Token
 * checks are counted by outcome; while transitioning, a failed one is logged and the call
 * continues.
 */
#include "internal/ostrel/server/auth/auth.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <chrono>

#include "auth/auth.h"
#include "corvik/monitoring/registry.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/status/status.h"
#include "internal/log/logger.h"
#include "internal/ostrel/storage/servers.h"

namespace ostrel::auth {

namespace {

::prometheus::Family<::prometheus::Counter>& AuthCounter() {
  // Built and registered once, on first use, and never destroyed, so the reference stays valid
  // until the process ends.
  static auto* family = &::prometheus::BuildCounter()
                             .Name("ostrel_authentications_total")
                             .Help("Counts of of Ostrel request authentication attempts")
                             .Register(*monitoring::DefaultRegistry());
  return *family;
}

void Count(const Config& cfg, std::string_view status) {
  AuthCounter()
      .Add({{"enforced", cfg.transitioning ? "false" : "true"}, {"status", std::string(status)}})
      .Increment();
}

std::string_view StatusOf(const Config& cfg, codes::Code code) {
  switch (code) {
    case codes::OK:
      // While transitioning, success has its own status, because a failure would not have stopped
      // the call either.
      return cfg.transitioning ? "would be ok" : "ok";
    case codes::PermissionDenied:
      return "denied";
    case codes::Unauthenticated:
      return "unauthenticated";
    default:
      return "invalid";
  }
}

// The context the call continues with, or the error that refuses it.
Result<Context> Authenticate(const Config& cfg, const Context& ctx, const rpc::MethodInfo& info) {
  // An override replaces the token check altogether, so such calls are not counted here.
  if (info.auth_override != nullptr) return info.auth_override->AuthFuncOverride(ctx, info.full_method);

  // Calls that passed are marked, so that what they name with the tokens
  // of other servers may be trusted.
  const std::string& secret = cfg.GetToken();
  if (secret.empty()) {
    Count(cfg, "server disabled authentication");
    return storages::ContextWithVerifiedToken(ctx);
  }

  const Error err = CheckToken(ctx, secret, std::chrono::system_clock::now());
  Count(cfg, StatusOf(cfg, status::Code(err)));
  if (!err) return storages::ContextWithVerifiedToken(ctx);
  // The failure is already counted under its real status, with enforced "false". The call goes on
  // with its original context, without the verified mark.
  if (cfg.transitioning) {
    log::FromContext(ctx).WithError(err).WarnContext(ctx, "authentication failed, call allowed while transitioning");
    return ctx;
  }
  return std::unexpected(err);
}

}  // namespace

rpc::UnaryServerInterceptor UnaryServerInterceptor(const Config& cfg) {
  // The configuration is copied into the closure, which may outlive the caller's object.
  return [cfg](const Context& ctx, const google::protobuf::Message& req, const rpc::MethodInfo& info,
               const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    auto authenticated = Authenticate(cfg, ctx, info);
    if (!authenticated) return std::unexpected(authenticated.error());
    return next(*authenticated, req);
  };
}

rpc::StreamServerInterceptor StreamServerInterceptor(const Config& cfg) {
  return [cfg](rpc::ServerStream& stream, const rpc::MethodInfo& info, const rpc::StreamHandler& next) {
    auto authenticated = Authenticate(cfg, stream.context(), info);
    if (!authenticated) return authenticated.error();
    // A stream hands out its own context, so the new one has to travel in a wrapper; it lives only
    // until the handler returns.
    rpc::WrappedServerStream wrapped(stream, std::move(*authenticated));
    return next(wrapped);
  };
}

bool IsAuthenticated(const Context& ctx) {
  const metadata::MD* md = metadata::FromIncomingContext(ctx);
  if (md == nullptr) return false;
  for (const std::string& name : md->Get("username")) {
    if (!name.empty()) return true;
  }
  return false;
}

}  // namespace ostrel::auth
