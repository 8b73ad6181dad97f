/*
 * Runs ParseTarget and ValidateURL over tables of addresses, one row per form or failure. Each row
 * gives either the expected result or the exact error text, and an empty err means that the call
 * must succeed. The rows share no state, so they can be added or reordered freely.
 */
#include "internal/grpc/dnsresolver/target.h"

#include <gtest/gtest.h>

namespace ostrel::dnsresolver {
namespace {

TEST(ParseTargetTest, Table) {
  using namespace std::string_literals;
  // Targets are held as std::string, and the rows with a NUL byte use the s suffix, because a
  // plain literal would be cut at the NUL.
  const struct {
    std::string target;
    std::string host, port, err;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5", "443", ""},
      {"fe80::1", "fe80::1", "443", ""},
      {"node1", "node1", "443", ""},
      {"node1:8075", "node1", "8075", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[::1]", "::1", "443", ""},
      {":8075", "localhost", "8075", ""},
      {"[]", "", "443", ""},  // split with the default port: the host stays as written
      {"", "", "", "dns resolver: missing address"},
      {"node1:", "", "", "dns resolver: missing port after port-separator colon"},
      {"[::1]:", "", "", "dns resolver: missing port after port-separator colon"},
      {"[::1", "", "", "dns resolver: address [::1:443: missing ']' in address"},
      {"a:b:c", "", "", "dns resolver: address a:b:c:443: too many colons in address"},
      {"[a]b:1", "", "", "dns resolver: address [a]b:1:443: missing port in address"},
      {"x]:1", "", "", "dns resolver: address x]:1:443: too many colons in address"},
      // An address followed by a NUL byte and more is no address.
      {"10.0.0.5\0:80"s, "10.0.0.5\0"s, "80", ""},
      {"::\0["s, "", "", "dns resolver: address ::\0[:443: too many colons in address"s},
  };
  for (const auto& c : cases) {
    auto got = ParseTarget(c.target, "443");
    if (!c.err.empty()) {
      // A fatal check, since error() may be read only when the result holds no value. It ends the
      // whole test, so later rows do not run.
      ASSERT_FALSE(got) << c.target;
      EXPECT_EQ(got.error().Message(), c.err) << c.target;
      continue;
    }
    ASSERT_TRUE(got) << c.target << ": " << got.error().Message();
    EXPECT_EQ(got->first, c.host) << c.target;
    EXPECT_EQ(got->second, c.port) << c.target;
  }
}

TEST(ValidateURLTest, Table) {
  // The "DNS" row relies on the parser lowering the scheme, as ValidateURL compares it with
  // lower-case names only.
  const struct {
    std::string address, err;
  } cases[] = {
      {"dns:///node1:8075", ""},
      {"dns+tls:node1", ""},
      {"DNS://10.0.0.53/node1", ""},
      {"dns:[::1]", ""},
      {"", "empty address"},
      {"tcp://node1:8075", "unexpected scheme: tcp"},
      {"dns:", "dns resolver: missing address"},
      {"dns://10.0.0.53/node1:", "dns resolver: missing port after port-separator colon"},
      {"dns:///%zz", R"(fail to parse address: parse "dns:///%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    const Error err = ValidateURL(c.address);
    // An Error is true when it holds a failure, so success is mapped to the empty string of the
    // table.
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.address;
  }
}

}  // namespace
}  // namespace ostrel::dnsresolver
