/*
 * Runs the token check end to end: clients call a test service and the health service over a Unix
 * socket, and the tests compare the status, what the handler saw and the attempt counter with what
 * each configuration should give. AuthServer puts both services behind the interceptors and dials
 * connections with or without a secret. Service shows through its reply text and its call count
 * whether a call reached the handler and with what token state. The last test checks the username
 * rule on hand-made metadata, without a server.
 */
#include "internal/ostrel/server/auth/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "internal/grpc/health/health.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/testhelper/metrics.h"
#include "internal/testhelper/rpc.h"
#include "rpctest.ostrel.h"

namespace ostrel::auth {
namespace {

using rpctest::Request;
using rpctest::Response;

// Makes the handler's side visible to the tests: the reply text carries the token state, and calls
// shows whether a refused call got this far.
class Service final : public rpctest::TestServiceServer {
 public:
  Result<Response> Unary(const Context& ctx, const Request& req) override {
    ++calls;
    Response resp;
    resp.set_text(storages::HasVerifiedToken(ctx) ? "verified" : "unverified");
    return resp;
  }
  Error ServerStream(const Request& req, rpc::ServerWriter<Response>& stream) override {
    ++calls;
    return stream.Send(Response());
  }
  // Atomic because handlers may run on the server's threads while the test reads the count.
  std::atomic<int> calls{0};
};

// The test service and the health service behind the token check.
class AuthServer {
 public:
  explicit AuthServer(const Config& cfg)
      : server_(rpc::ServerOptions{.unary_interceptors = {UnaryServerInterceptor(cfg)},
                                   .stream_interceptors = {StreamServerInterceptor(cfg)}}),
        service_(std::make_shared<Service>()) {
    rpctest::RegisterTestServiceServer(server_, service_);
    grpc::health::v1::RegisterHealthServer(
        server_, std::make_shared<UnauthenticatedHealthService>(std::make_shared<health::Server>()));
    serving_ = std::make_unique<testhelper::UnixServer>(server_);
  }

  // A connection whose calls carry tokens for secret ("" for none).
  std::shared_ptr<rpc::ClientConn> Dial(const std::string& secret) {
    rpc::DialOptions opts;
    // With an empty secret no credential is added, so the call goes out without a token instead of
    // with a token made from "".
    if (!secret.empty()) opts.per_rpc_credentials.push_back(RPCCredentialsV2(secret));
    return serving_->Dial(std::move(opts));
  }
  int calls() const { return service_->calls.load(); }

 private:
  rpc::Server server_;
  std::shared_ptr<Service> service_;
  // Declared last and so destroyed first, while the server_ it was given still exists.
  std::unique_ptr<testhelper::UnixServer> serving_;
};

// The counter for one pair of labels. Counts carry over from case to case, so callers compare a
// value taken before the calls with one taken after.
double Attempts(const std::string& enforced, const std::string& status) {
  return testhelper::MetricValue("ostrel_authentications_total", {{"enforced", enforced}, {"status", status}});
}

TEST(ServerAuthTest, Outcomes) {
  struct Case {
    std::string name;
    bool transitioning;
    std::string token;    // configured
    std::string secret;   // the client's, "" for no header
    codes::Code code;
    std::string message;
    std::string counted;  // status label
    bool verified = false;  // whether the handler sees a verified token
  } cases[] = {
      {"no token configured", false, "", "", codes::OK, "", "server disabled authentication", true},
      {"valid token", false, "s3cr3t", "s3cr3t", codes::OK, "", "ok", true},
      {"no header", false, "s3cr3t", "", codes::Unauthenticated, "authentication required", "unauthenticated"},
      {"wrong secret", false, "s3cr3t", "other", codes::PermissionDenied, "permission denied: wrong hmac signature",
       "denied"},
      {"transitioning, valid token", true, "s3cr3t", "s3cr3t", codes::OK, "", "would be ok", true},
      {"transitioning, no header", true, "s3cr3t", "", codes::OK, "", "unauthenticated"},
      {"transitioning, wrong secret", true, "s3cr3t", "other", codes::OK, "", "denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.transitioning = c.transitioning;
    cfg.token = c.token;
    AuthServer server(cfg);
    rpctest::TestServiceClient client(server.Dial(c.secret));
    const std::string enforced = c.transitioning ? "false" : "true";
    const double before = Attempts(enforced, c.counted);

    auto unary = client.Unary(Context(), Request());
    // A successful call is converted from an empty Error, so the OK rows go through the same code
    // and message checks as the refused ones.
    const status::Status st = status::Convert(unary ? Error() : unary.error());
    EXPECT_EQ(st.code(), c.code);
    EXPECT_EQ(st.message(), c.message);
    if (unary) {
      EXPECT_EQ(unary->text(), c.verified ? "verified" : "unverified");
    }

    // Streams pass the same check.
    auto reader = client.ServerStream(Context(), Request());
    // Opening the stream succeeds even when the call is refused; the refusal arrives as the error
    // of the first Recv.
    ASSERT_TRUE(reader) << reader.error().Message();
    auto first = reader->Recv();
    EXPECT_EQ(status::Code(first ? Error() : first.error()), c.code);

    // One unary and one streaming call make two attempts. A refused case must leave calls() at 0,
    // an accepted one at 2.
    EXPECT_EQ(Attempts(enforced, c.counted), before + 2);
    EXPECT_EQ(server.calls(), c.code == codes::OK ? 2 : 0);
  }
}

TEST(ServerAuthTest, HealthNeedsNoToken) {
  Config cfg;
  cfg.token = "s3cr3t";
  AuthServer server(cfg);
  grpc::health::v1::HealthClient health(server.Dial(""));
  const double before = testhelper::MetricValue("ostrel_authentications_total");
  auto resp = health.Check(Context(), grpc::health::v1::HealthCheckRequest());
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status(), grpc::health::v1::HealthCheckResponse::SERVING);
  // The counter must not move, because a service judged by its own rule does not count as an
  // attempt.
  EXPECT_EQ(testhelper::MetricValue("ostrel_authentications_total"), before);

  // Every other service needs it.
  rpctest::TestServiceClient client(server.Dial(""));
  auto refused = client.Unary(Context(), Request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(status::Code(refused.error()), codes::Unauthenticated);
}

TEST(ServerAuthTest, IsAuthenticated) {
  auto with = [](std::initializer_list<std::string_view> kv) {
    return metadata::NewIncomingContext(Context(), metadata::MD::Pairs(kv));
  };
  EXPECT_FALSE(IsAuthenticated(Context()));
  EXPECT_FALSE(IsAuthenticated(with({"user_id", "1"})));
  EXPECT_FALSE(IsAuthenticated(with({"username", ""})));
  // The key appears twice, first empty and then "jane": an empty first value must not decide the
  // answer.
  EXPECT_TRUE(IsAuthenticated(with({"username", "", "username", "jane"})));
}

}  // namespace
}  // namespace ostrel::auth
