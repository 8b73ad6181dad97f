#include "internal/base/net.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::net {
namespace {

TEST(IPTest, AddressesAsWritten) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    bool v4, v6;
  } cases[] = {
      {"192.0.2.1", true, false},
      {"::1", false, true},
      {"::ffff:192.0.2.1", false, true},
      {"192.0.2.01", false, false},  // leading zeros
      {"192.0.2", false, false},
      {"[::1]", false, false},
      {"fe80::1%eth0", false, false},
      {"", false, false},
      {"192.0.2.1\0.5"s, false, false},
      {"::\0:1"s, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIPv4(c.text), c.v4) << c.text;
    EXPECT_EQ(IsIPv6(c.text), c.v6) << c.text;
  }
}

}  // namespace
}  // namespace ostrel::net
