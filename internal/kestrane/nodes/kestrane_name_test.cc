/*
 * Checks that GenerateKestraneName joins the machine's host name with the first listener set, in
 * the order listen_addr, socket_path, tls_listen_addr.
 */
#include "internal/kestrane/nodes/kestrane_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace ostrel::kestrane::nodes {
namespace {

TEST(GenerateKestraneNameTest, HostNameAndListener) {
  // The last byte is held back from gethostname and stays zero, so the string is terminated.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  struct Case {
    std::string listen_addr, socket_path, tls_listen_addr, want;
  };
  // The two TLS cases differ only in port, 3305 and 3306, and must yield different names.
  for (const Case& c : {
           Case{"127.0.0.1:2305", "/run/kestrane.sock", "127.0.0.1:3305", std::string(host) + ":127.0.0.1:2305"},
           Case{"", "/run/kestrane.sock", "127.0.0.1:3305", std::string(host) + ":/run/kestrane.sock"},
           Case{"", "", "127.0.0.1:3305", std::string(host) + ":127.0.0.1:3305"},
           Case{"", "", "127.0.0.1:3306", std::string(host) + ":127.0.0.1:3306"},
           Case{"", "", "", std::string(host) + ":"},
       }) {
    config::Config conf;
    conf.listen_addr = c.listen_addr;
    conf.socket_path = c.socket_path;
    conf.tls_listen_addr = c.tls_listen_addr;
    EXPECT_EQ(GenerateKestraneName(log::Logger(), conf), c.want);
  }
}

}  // namespace
}  // namespace ostrel::kestrane::nodes
