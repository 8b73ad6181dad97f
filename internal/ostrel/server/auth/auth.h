// The server's token check: the interceptors that apply CheckToken to every
// call, count the outcomes and, while authentication is transitioning, let
// failed calls through.
//
// A service whose implementation has its own authentication rule
// (rpc::AuthFuncOverrider) is judged by that rule instead; the standard
// health service, wrapped in UnauthenticatedHealthService, needs no token.
//
// Thread safety: the interceptors hold a copy of the auth section and may
// serve any number of calls at once.
#ifndef OSTREL_INTERNAL_OSTREL_SERVER_AUTH_AUTH_H_
#define OSTREL_INTERNAL_OSTREL_SERVER_AUTH_AUTH_H_

#include <memory>

#include "grpc/health/v1/health.ostrel.h"
#include "internal/base/context.h"
#include "internal/grpc/rpc/service.h"
#include "internal/ostrel/config/auth/auth.h"

namespace ostrel::auth {

rpc::UnaryServerInterceptor UnaryServerInterceptor(const Config& cfg);
rpc::StreamServerInterceptor StreamServerInterceptor(const Config& cfg);

// Whether the call was made for a named user: its metadata holds a
// non-empty "username". Unrelated to the token.
bool IsAuthenticated(const Context& ctx);

// The standard health service with a rule of its own that accepts every
// call; Check and Watch go to the wrapped service unchanged.
class UnauthenticatedHealthService final : public grpc::health::v1::HealthServer, public rpc::AuthFuncOverrider {
 public:
  explicit UnauthenticatedHealthService(std::shared_ptr<grpc::health::v1::HealthServer> inner)
      : inner_(std::move(inner)) {}

  Result<Context> AuthFuncOverride(const Context& ctx, std::string_view full_method) const override { return ctx; }

  Result<grpc::health::v1::HealthCheckResponse> Check(const Context& ctx,
                                                      const grpc::health::v1::HealthCheckRequest& req) override {
    return inner_->Check(ctx, req);
  }
  Error Watch(const grpc::health::v1::HealthCheckRequest& req,
              rpc::ServerWriter<grpc::health::v1::HealthCheckResponse>& stream) override {
    return inner_->Watch(req, stream);
  }

 private:
  std::shared_ptr<grpc::health::v1::HealthServer> inner_;
};

}  // namespace ostrel::auth

#endif  // OSTREL_INTERNAL_OSTREL_SERVER_AUTH_AUTH_H_
