/*
 * Exercises the internal API transport end to end against fake servers on a Unix socket, plain
 * HTTP and HTTPS. Most tests build a client, send requests to a fake, then compare what the fake
 * recorded, in order of arrival, with what the client returned. Together they fix the request's
 * form (path, headers, token), how statuses and redirects are judged, and which settings make
 * construction fail. The fakes answer only what a test has set with Set, so answers have to be set
 * before the request that needs them.
 */
#include "internal/wendex/client/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvik/correlation/correlation.h"
#include "internal/base/base64.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/tls.h"
#include "internal/wendex/wendextest/fake.h"

namespace ostrel::client {
namespace {

using ::testing::HasSubstr;

// Builds a client without basic authentication, with a discarded-by-default logger and read
// timeout 0, which selects the transport's default. A failed construction is reported with its
// message, so a test that passes a bad address shows the reason here.
std::unique_ptr<WendexNetClient> NetClient(const std::string& address, std::string secret = "secret",
                                           std::string root = "", std::vector<HTTPClientOption> opts = {},
                                           std::string ca = "") {
  auto http = NewHTTPClientWithOpts(address, root, ca, "", 0, std::move(opts));
  EXPECT_TRUE(http) << http.error().Message();
  auto net = NewWendexNetClient(log::Logger(), "", "", std::move(secret), *http);
  EXPECT_TRUE(net);
  // Moves the client out of the Result; the caller becomes its only owner.
  return std::move(*net);
}

// The two requests differ in method, path form and context, so that each header can be checked
// both present and absent.
TEST(TransportTest, RequestsOverASocketCarryTheirHeaders) {
  testhelper::TempDir dir;
  const std::string socket = dir.Join("api.sock");
  wendextest::UnixSocketAPI api(socket, {});
  // The line feed at the end of the secret imitates a secret read from a file, and the slash at
  // the end of the root must not be doubled in the request path.
  auto net = NetClient("http+unix://" + socket, "secret\n", "/platform/");
  net->SetUserAgent("ostrel/test");

  Context ctx = correlation::ContextWithCorrelation(Context::Background(), "corr-1");
  ASSERT_TRUE(net->Post(ctx, "allowed", Value::Record{{"a", 1}}));
  // The address is added only after the first request, so the POST has to go out without
  // X-Forwarded-For and the GET with it.
  ctx = WithValue(ctx, OriginalRemoteIPContextKey, std::string("1.2.3.4"));
  ASSERT_TRUE(net->Get(ctx, "/api/v1/internal/check"));

  const auto got = api.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/platform/api/v1/internal/allowed");
  EXPECT_EQ(got[0].body, R"({"a":1})");
  EXPECT_EQ(got[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(got[0].headers.at("user-agent"), "ostrel/test");
  EXPECT_EQ(got[0].headers.at("x-request-id"), "corr-1");
  // Each request closes its connection, so the fake sees two separate ones here.
  EXPECT_EQ(got[0].headers.at("connection"), "close");
  EXPECT_FALSE(got[0].headers.contains("x-forwarded-for"));
  // User and password are both empty, so no basic authentication may be sent.
  EXPECT_FALSE(got[0].headers.contains("authorization"));
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].path, "/platform/api/v1/internal/check");
  EXPECT_EQ(got[1].headers.at("x-forwarded-for"), "1.2.3.4");

  // Signed with the secret without its line feed, valid for a minute.
  std::string why;
  const auto claims = wendextest::VerifyToken(got[1], "secret", &why);
  ASSERT_TRUE(claims) << why;
  EXPECT_EQ(claims->iss, "tarnlink");
  EXPECT_EQ(claims->exp - claims->iat, 60);
  // The issue time is compared with the clock of the test, with five seconds of slack for a slow
  // run.
  EXPECT_NEAR(claims->iat, std::time(nullptr), 5);
  // The exact set of claims is checked, so adding a claim to the token breaks this test.
  EXPECT_THAT(claims->claims, ::testing::UnorderedElementsAre("iss", "iat", "exp"));
  // A wrong secret must fail too; otherwise the check above would prove nothing about the
  // signature.
  EXPECT_FALSE(wendextest::VerifyToken(got[1], "other", &why));
  EXPECT_EQ(why, "signature does not match the secret");
}

// A path in an HTTP address is kept as a prefix, while the separate root argument has no effect
// outside sockets.
TEST(TransportTest, PathsAndBasicAuthentication) {
  wendextest::FakeAPI api;
  auto http = NewHTTPClientWithOpts(api.URL() + "/prefix", "/ignored", "", "", 0);
  ASSERT_TRUE(http);
  auto net = NewWendexNetClient(log::Logger(), "user", "pass", "s", *http);
  ASSERT_TRUE(net);
  // The answers are ignored on purpose: the test is about the paths that were requested, which the
  // fake records whatever it replies.
  for (const char* path : {"check", "/check", "/api/v1/internal/check", "/api/v1/internalx"}) {
    (void)(*net)->Get(Context::Background(), path);
  }
  const auto got = api.received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].path, "/prefix/api/v1/internal/check");
  EXPECT_EQ(got[1].path, "/prefix/api/v1/internal/check");
  EXPECT_EQ(got[2].path, "/prefix/api/v1/internal/check");
  // The prefix is matched as plain text, without regard to path segments, so "/api/v1/internalx"
  // counts as already prefixed and goes out unchanged.
  EXPECT_EQ(got[3].path, "/prefix/api/v1/internalx");
  EXPECT_EQ(got[0].headers.at("authorization"), "Basic " + base64::Encode("user:pass"));
}

// Runs one path through a table of answers, replacing the fake's answer before each request.
TEST(TransportTest, StatusesBecomeErrors) {
  wendextest::FakeAPI api;
  auto net = NetClient(api.URL());
  const struct {
    wendextest::Answer answer;
    std::string want;  // "" for success
  } cases[] = {
      {{200, "application/json", "{}"}, ""},
      {{300, "application/json", "{}"}, ""},
      {{429, "application/json", R"({"message":"slow down"})"}, "rate limited"},
      {{500, "application/json", R"({"message":"boom"})"}, "boom"},
      {{403, "application/json", "{}"}, ""},
      {{502, "text/html", "<html>bad gateway</html>"}, "Internal API error (502)"},
  };
  for (const auto& c : cases) {
    api.Set("/api/v1/internal/x", c.answer);
    auto resp = net->Get(Context::Background(), "/x");
    // 300 counts as success here, which the Allowed call relies on.
    if (c.answer.status < 400) {
      EXPECT_TRUE(resp) << c.answer.status;
      continue;
    }
    ASSERT_FALSE(resp) << c.answer.status;
    // The 403 answer is valid JSON without a "message", so its error text is empty, whereas the
    // HTML body of the 502 falls back to the text with the status.
    EXPECT_EQ(resp.error().Message(), c.want) << c.answer.status;
    // Only 429 may match the rate limit error; the comparison is checked in both directions.
    EXPECT_EQ(Is(resp.error(), WendexRateLimitedError()), c.answer.status == 429);
  }
}

// Nothing listens on the socket path in the fresh directory, so connecting fails; the caller gets
// the general message instead of the system's error.
TEST(TransportTest, UnreachableIsOneMessage) {
  testhelper::TempDir dir;
  auto resp = NetClient("http+unix://" + dir.Join("nobody.sock"))->Get(Context::Background(), "/check");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "Internal API unreachable");
}

// After a 302 a POST is repeated as a GET without its body; a 307 keeps method and body.
TEST(TransportTest, RedirectsAreFollowedAsHTTPClientsDo) {
  wendextest::FakeAPI api;
  api.Set("/api/v1/internal/found", {302, "text/plain", "", "/api/v1/internal/target"});
  api.Set("/api/v1/internal/temporary", {307, "text/plain", "", "/api/v1/internal/target"});
  api.Set("/api/v1/internal/target", {});
  auto net = NetClient(api.URL());
  ASSERT_TRUE(net->Post(Context::Background(), "/found", Value::Record{{"a", 1}}));
  ASSERT_TRUE(net->Post(Context::Background(), "/temporary", Value::Record{{"a", 1}}));
  const auto got = api.received();
  // Two requests with one redirect each make four: found, target, temporary, target. Indexes 1 and
  // 3 are therefore the followed ones.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].body, "");
  EXPECT_EQ(got[3].method, "POST");
  EXPECT_EQ(got[3].body, R"({"a":1})");
}

// The request's headers carry the token, basic authentication and the
// user's address: they go to the configured origin only. A redirect to
// another port is the answer, judged by the status rules; one to the same
// origin is followed.
TEST(TransportTest, RedirectsLeaveNotTheOrigin) {
  wendextest::FakeAPI api, elsewhere;
  elsewhere.Set("/api/v1/internal/target", {});
  api.Set("/api/v1/internal/away", {302, "text/plain", "", elsewhere.URL() + "/api/v1/internal/target"});
  api.Set("/api/v1/internal/home", {307, "text/plain", "", api.URL() + "/api/v1/internal/target"});
  api.Set("/api/v1/internal/target", {});
  auto http = NewHTTPClientWithOpts(api.URL(), "", "", "", 0);
  ASSERT_TRUE(http);
  auto net = NewWendexNetClient(log::Logger(), "user", "pass", "s", *http);
  ASSERT_TRUE(net);
  const Context ctx = WithValue(Context::Background(), OriginalRemoteIPContextKey, std::string("1.2.3.4"));

  auto away = (*net)->Post(ctx, "/away", Value::Record{{"a", 1}});
  // 302 lies within 200..399, so the redirect that was not followed comes back as a success
  // carrying that status, and callers have to check it themselves.
  ASSERT_TRUE(away) << away.error().Message();
  EXPECT_EQ(away->status_code, 302);
  EXPECT_TRUE(elsewhere.received().empty());

  auto home = (*net)->Post(ctx, "/home", Value::Record{{"a", 1}});
  ASSERT_TRUE(home) << home.error().Message();
  EXPECT_EQ(home->status_code, 200);
  const auto got = api.received();
  // One request for "away", which stops there, then "home" and its target, so index 2 is the
  // followed request.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].path, "/api/v1/internal/target");
  EXPECT_EQ(got[2].body, R"({"a":1})");
  EXPECT_EQ(got[2].headers.at("x-forwarded-for"), "1.2.3.4");
  // The followed request to the same origin must still carry a valid token.
  EXPECT_TRUE(wendextest::VerifyToken(got[2], "s"));

  // A loop ends after ten redirects as a failure to reach the platform.
  api.Set("/api/v1/internal/loop", {302, "text/plain", "", "/api/v1/internal/loop"});
  auto loop = (*net)->Get(ctx, "/loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(), "Internal API unreachable");
  // The first request plus ten followed redirects give 11, on top of the three recorded before.
  EXPECT_EQ(api.received().size(), 3u + 11u);
}

TEST(TransportTest, Construction) {
  EXPECT_EQ(NewHTTPClientWithOpts("HTTP://x", "", "", "", 0).error().Message(), "unknown Wendex URL prefix");
  EXPECT_EQ(NewHTTPClientWithOpts("tcp://x", "", "", "", 0).error().Message(), "unknown Wendex URL prefix");
  auto missing = NewHTTPClientWithOpts("https://x", "", "/nonexistent/ca.pem", "", 0);
  ASSERT_FALSE(missing);
  // The cause stays reachable through the wrapping, so callers can test for it without comparing
  // text.
  EXPECT_TRUE(Is(missing.error(), ErrCafileNotFound));
  EXPECT_EQ(missing.error().Message(), "cannot find cafile \"/nonexistent/ca.pem\": cafile not found");
  EXPECT_EQ(NewWendexNetClient(log::Logger(), "", "", "s", nullptr).error().Message(), "unsupported protocol");
}

// HTTPS trusts the authorities of the CA file besides the system's, and
// presents the client certificate to a platform that asks for one.
TEST(TransportTest, HTTPSWithAuthorityAndClientCertificate) {
  testhelper::TempDir dir;
  const testhelper::PemPair server = testhelper::NewKeyPair(), clientPair = testhelper::NewKeyPair("DNS:client");
  const std::string server_cert = dir.Write("server.pem", server.cert), server_key = dir.Write("server.key", server.key);
  const std::string client_cert = dir.Write("client.pem", clientPair.cert);
  const std::string client_key = dir.Write("client.key", clientPair.key);
  // The fake serves with the server pair and is given the client's certificate as the one to
  // accept.
  wendextest::FakeAPI api(server_cert, server_key, client_cert);
  api.Set("/api/v1/internal/check", {});

  config::TLS tls{.certificate_path = client_cert, .key_path = client_key};
  auto cert = tls.Certificate();
  ASSERT_TRUE(cert) << cert.error().Message();
  // The server's own certificate doubles as the CA file, so no separate authority has to be
  // created.
  auto resp = NetClient(api.URL(), "s", "", {WithClientCert(*cert)}, server_cert)->Get(Context::Background(), "/check");
  EXPECT_TRUE(resp) << resp.error().Message();

  // Without the authority, or without the certificate, no answer comes.
  auto untrusted = NetClient(api.URL(), "s", "", {WithClientCert(*cert)})->Get(Context::Background(), "/check");
  EXPECT_FALSE(untrusted);
  auto anonymous = NetClient(api.URL(), "s", "", {}, server_cert)->Get(Context::Background(), "/check");
  EXPECT_FALSE(anonymous);
  // Only the first request is recorded: both failures happen before a request reaches the fake.
  EXPECT_EQ(api.received().size(), 1u);
}

}  // namespace
}  // namespace ostrel::client
