#include "internal/httpclient/httpclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

namespace ostrel::httpclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A server on a port of its own that the test scripts.
class TestServer {
 public:
  TestServer() {
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& resp) {
      resp.status = 201;
      resp.set_header("X-Seen-Header", req.get_header_value("X-Custom"));
      resp.set_content(req.method + " " + req.body, "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& resp) {
      resp.status = 404;
      resp.set_content("no such thing", "text/plain");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& resp) {
      resp.set_content(std::string(10000, 'x'), "text/plain");
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& resp) {
      release_.wait();
      resp.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping a server that has not started listening yet would not stop it.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~TestServer() {
    released_.set_value();
    server_.stop();
    thread_.join();
  }

  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  httplib::Server server_;
  std::promise<void> released_;
  std::shared_future<void> release_ = released_.get_future().share();
  int port_ = 0;
  std::thread thread_;
};

TEST(TransportTest, ExchangesRequestsAndResponses) {
  TestServer server;
  auto transport = NewTransport();

  Request req;
  req.method = "POST";
  req.url = server.URL("/echo");
  req.header.Set("x-custom", "one");
  req.header.Set("X-CUSTOM", "two");  // names compare without regard to case
  req.body = "payload";
  auto resp = transport->RoundTrip(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 201);
  EXPECT_EQ(resp->body, "POST payload");
  EXPECT_EQ(resp->header.Get("x-seen-header"), "two");

  // A status that is no success is still a response.
  auto missing = transport->RoundTrip(Request{.url = server.URL("/missing")});
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(missing->status_code, 404);
  EXPECT_EQ(missing->body, "no such thing");
}

TEST(TransportTest, Failures) {
  TestServer server;
  auto [expired, cancel] = WithTimeout(Context(), 200 * kMillisecond);
  const struct {
    std::string name;
    Request req;
    TransportOptions options;
    std::string want;
  } cases[] = {
      {"deadline", Request{.ctx = expired, .url = server.URL("/slow")}, {},
       "GET \"" + server.URL("/slow") + "\": context deadline exceeded"},
      {"own timeout", Request{.url = server.URL("/slow")}, {.timeout = 100 * kMillisecond}, "Timeout was reached"},
      {"long body", Request{.url = server.URL("/big")}, {.max_response_bytes = 1000},
       "response body exceeds 1000 bytes"},
      {"other protocol", Request{.url = "file:///etc/passwd"}, {}, "GET \"file:///etc/passwd\": "},
      {"credentials stay out of errors", Request{.url = "http://user:secret@127.0.0.1:1/x"}, {},
       "GET \"http://127.0.0.1:1/x\": "},
  };
  for (const auto& c : cases) {
    auto resp = NewTransport(c.options)->RoundTrip(c.req);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_THAT(resp.error().Message(), HasSubstr(c.want)) << c.name;
    EXPECT_THAT(resp.error().Message(), Not(HasSubstr("secret"))) << c.name;
  }
  cancel();
}

}  // namespace
}  // namespace ostrel::httpclient
