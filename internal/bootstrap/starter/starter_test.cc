/*
 * Checks endpoint parsing against a table of accepted and refused texts, and connection counting
 * over a real loopback socket, all in one thread.
 */
#include "internal/bootstrap/starter/starter.h"

#include <prometheus/registry.h>

#include <gtest/gtest.h>

namespace ostrel::starter {
namespace {

TEST(ParseEndpointTest, Table) {
  struct Case {
    std::string endpoint;
    Config want;
    std::string err;           // the error's text, when it fails
    bool empty_schema = false;  // whether the error matches ErrEmptySchema
  };
  const Case cases[] = {
      {"tcp://localhost:2305", {"tcp", "localhost:2305"}, ""},
      {"tls://[::1]:443", {"tls", "[::1]:443"}, ""},
      {"unix:///run/ostrel/socket", {"unix", "/run/ostrel/socket"}, ""},
      {"", {}, "empty address can't be used"},
      {"localhost:2305", {}, R"(unsupported format: "localhost:2305": empty schema can't be used)", true},
      {"://localhost:2305", {}, "empty schema can't be used", true},
      {"tcp://", {}, "empty address can't be used"},
      {"http://localhost", {}, R"(unsupported schema: "http")"},
      {"TCP://localhost:1", {}, R"(unsupported schema: "TCP")"},
      {"tcp://a://b", {}, R"(unsupported format: "tcp://a://b": empty schema can't be used)", true},
  };
  for (const Case& c : cases) {
    auto got = ParseEndpoint(c.endpoint);
    // An empty err marks a row that must parse; the error checks below are skipped, as got then
    // holds no error.
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.endpoint << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.endpoint;
      continue;
    }
    ASSERT_FALSE(got) << c.endpoint;
    EXPECT_EQ(got.error().Message(), c.err);
    // Is looks through the %w wrapping, so "localhost:2305" matches although its message starts
    // with "unsupported format".
    EXPECT_EQ(Is(got.error(), ErrEmptySchema), c.empty_schema) << c.endpoint;
  }
  EXPECT_EQ((Config{"tls", "x:1"}).family(), "tcp");
  EXPECT_EQ((Config{"unix", "/x"}).family(), "unix");
}

TEST(CountingListenerTest, CountsEveryAcceptByType) {
  ::prometheus::Registry registry;
  auto& counter = ::prometheus::BuildCounter()
                      .Name("ostrel_connections_total")
                      .Help("Total number of connections to Ostrel")
                      .Register(registry);
  // Port 0 lets the system pick a free port, which the client learns from Addr.
  auto inner = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(inner);
  // The label is "tls" over a plain TCP listener: the count goes by the schema given here, not by
  // the network.
  CountingListener listener("tls", std::move(*inner), counter);
  auto client = net::Dial("tcp", listener.Addr());
  ASSERT_TRUE(client);
  EXPECT_TRUE(listener.Accept());
  listener.Close();
  EXPECT_FALSE(listener.Accept());  // no connection, not counted
  // Adding the same labels again returns the existing counter, so this reads what the listener
  // counted: one success, and nothing for the failed accept.
  EXPECT_EQ(counter.Add({{"type", "tls"}}).Value(), 1);
}

}  // namespace
}  // namespace ostrel::starter
