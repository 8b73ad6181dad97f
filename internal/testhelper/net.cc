#include "internal/testhelper/net.h"

#include <fstream>
#include <random>

#include "internal/base/format.h"
#include "internal/base/net.h"

namespace ostrel::testhelper {

Result<std::string> FreeLoopbackAddress() {
  constexpr int kFirst = 10000;
  int low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  if (low - kFirst >= 1000) {
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> port(kFirst, low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string address = Sprintf("127.0.0.1:%d", port(random));
      if (net::Listen("tcp", address)) return address;
    }
  }
  auto listener = net::Listen("tcp", "127.0.0.1:0");
  if (!listener) return std::unexpected(listener.error());
  return (*listener)->Addr();
}

}  // namespace ostrel::testhelper
