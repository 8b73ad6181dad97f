/*
 * Probes loopback ports by binding them, and runs a listener that accepts connections without
 * answering. The accept loop lasts until Accept fails, which the destructor brings about by
 * closing the listener before it joins the thread.
 */
#include "internal/testhelper/net.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "internal/base/format.h"
#include "internal/base/net.h"

namespace ostrel::testhelper {

Result<std::string> FreeLoopbackAddress() {
  constexpr int kFirst = 10000;
  int low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  // A range starting at 32768 gives draws from 10000 to 32767. When the file cannot be read, low
  // stays 0 and the kernel picks the port below.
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

SilentServer::SilentServer() {
  auto listener = net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(listener) << listener.error().Message();
  if (!listener) return;
  listener_ = std::move(*listener);
  thread_ = std::thread([this] {
    while (auto fd = listener_->Accept()) {
      held_.push_back(std::move(*fd));
      accepted_.TrySend(true);
    }
  });
}

SilentServer::~SilentServer() {
  if (!listener_) return;
  listener_->Close();
  thread_.join();
}

int SilentServer::Port() const {
  const std::string addr = listener_ ? listener_->Addr() : ":0";
  // Without a listener the text is ":0", so the port is 0.
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

bool SilentServer::Accepted(const Context& ctx) {
  auto got = accepted_.Recv(ctx);
  return got && *got;
}

}  // namespace ostrel::testhelper
