/*
 * Checks the ID format, the context accessors and the headers built from them, then sends real
 * requests through the instrumented transport. The last test runs an HTTP server on a thread of
 * its own that answers with the headers it received, so the response body shows what went over the
 * wire, while the local request shows that the caller's object did not change.
 */
#include "corvik/correlation/correlation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <thread>

namespace ostrel::correlation {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

uint64_t DecodeTimestamp(const std::string& id) {
  uint64_t v = 0;
  // Ten characters of five bits make 50, of which the top two are zero, leaving the 48-bit
  // timestamp.
  for (char c : id.substr(0, 10)) v = v * 32 + kCrockford.find(c);
  return v;
}

TEST(CorrelationTest, IDsAreIncreasingULIDs) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string prev;
  // A tight loop is likely to put many IDs into the same millisecond, which exercises the
  // incrementing path as well as the fresh one.
  for (int i = 0; i < 1000; ++i) {
    const std::string id = SafeRandomID();
    ASSERT_EQ(id.size(), 26u);
    ASSERT_EQ(id.find_first_not_of(kCrockford), std::string::npos) << id;
    ASSERT_LE(id[0], '7');  // 128 bits in 130: the first character holds three
    // The alphabet is in ascending ASCII order, so comparing strings of equal length compares the
    // numbers they encode.
    ASSERT_GT(id, prev);    // also within one millisecond
    prev = id;
  }
  const uint64_t ts = DecodeTimestamp(prev);
  EXPECT_GE(ts, static_cast<uint64_t>(before));
  // The minute of slack keeps a slow machine from failing the test.
  EXPECT_LE(ts, static_cast<uint64_t>(before) + 60 * 1000);
}

TEST(CorrelationTest, ReverseBase62) {
  EXPECT_EQ(EncodeReverseBase62(0), "0");
  EXPECT_EQ(EncodeReverseBase62(61), "Z");
  EXPECT_EQ(EncodeReverseBase62(62), "01");
  EXPECT_EQ(EncodeReverseBase62(63), "11");
  // 61 + 61 * 62 = 3843, the largest value that fits two digits.
  EXPECT_EQ(EncodeReverseBase62(3843), "ZZ");
}

TEST(CorrelationTest, Context) {
  EXPECT_EQ(ExtractFromContext(Context()), "");
  EXPECT_EQ(ExtractClientNameFromContext(Context()), "");
  const Context ctx = ContextWithClientName(ContextWithCorrelation(Context(), "any form of id"), "ostrel-hooks");
  EXPECT_EQ(ExtractFromContext(ctx), "any form of id");
  EXPECT_EQ(ExtractFromContextOrGenerate(ctx), "any form of id");
  EXPECT_EQ(ExtractClientNameFromContext(ctx), "ostrel-hooks");
  // Without an ID every call makes a new one.
  EXPECT_NE(ExtractFromContextOrGenerate(Context()), ExtractFromContextOrGenerate(Context()));
}

TEST(CorrelationTest, OutgoingHTTPHeaders) {
  EXPECT_THAT(OutgoingHTTPHeaders(Context(), ""), IsEmpty());
  EXPECT_THAT(OutgoingHTTPHeaders(Context(), "ostrel"), ElementsAre(Pair("X-Wendex-Client-Name", "ostrel")));
  EXPECT_THAT(OutgoingHTTPHeaders(ContextWithCorrelation(Context(), "abc"), ""),
              ElementsAre(Pair("X-Request-ID", "abc")));
}

// What reaches a server through the instrumented transport.
TEST(InstrumentedRoundTripperTest, AddsTheHeadersToACopy) {
  httplib::Server server;
  server.Get("/", [](const httplib::Request& req, httplib::Response& resp) {
    resp.set_content(req.get_header_value("X-Request-ID") + "|" + req.get_header_value("X-Wendex-Client-Name") + "|" +
                         std::to_string(req.get_header_value_count("X-Request-ID")),
                     "text/plain");
  });
  // Binding before the thread starts makes the port known at once; the loop below then waits until
  // the server is running.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  const struct {
    std::string id, client_name, want;
  } cases[] = {
      {"01HID", "ostrel-hooks", "01HID|ostrel-hooks|1"},
      {"01HID", "", "01HID||1"},
      {"", "", "||0"},
  };
  for (const auto& c : cases) {
    auto transport = NewInstrumentedRoundTripper(httpclient::NewTransport(), c.client_name);
    httpclient::Request req;
    req.ctx = c.id.empty() ? Context() : ContextWithCorrelation(Context(), c.id);
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    req.header.Set("X-Request-ID", "stale");  // replaced, not added to
    // With no ID the transport leaves this header alone, so the stale value must go for the server
    // to see none.
    if (c.id.empty()) req.header.Del("X-Request-ID");
    auto resp = transport->RoundTrip(req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, c.want);
    // The caller's request is left as it was.
    EXPECT_EQ(req.header.Get("X-Request-ID"), c.id.empty() ? "" : "stale");
    EXPECT_EQ(req.header.Get("X-Wendex-Client-Name"), "");
  }
  // Must come before join, since listen_after_bind returns only once the server ends.
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace ostrel::correlation
