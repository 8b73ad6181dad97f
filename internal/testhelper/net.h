// Loopback addresses for the servers that tests start.
#ifndef OSTREL_INTERNAL_TESTHELPER_NET_H_
#define OSTREL_INTERNAL_TESTHELPER_NET_H_

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net.h"

namespace ostrel::testhelper {

// "127.0.0.1:<port>" of a port that is free when asked (a server binds it a
// moment later, and again when restarted). It comes from below the kernel's
// range of ephemeral ports where there is room: a port of that range, once
// let go, may become the source port of any connection made meanwhile on
// the machine (by a test running beside this one, say), and the server's
// bind would fail. Another test may still pick the same port at the same
// moment: a server that finds its port taken is best started again on
// another.
Result<std::string> FreeLoopbackAddress();

// A TCP server on loopback that takes every connection and never says a
// word; the connections stay open until it goes away. Its accepting thread
// alone touches the connections it holds.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int Port() const;
  // Whether a connection was taken before ctx ended.
  bool Accepted(const Context& ctx);

 private:
  std::unique_ptr<net::Listener> listener_;
  Chan<bool> accepted_{16};
  std::vector<net::Fd> held_;  // touched by the accepting thread only
  std::thread thread_;
};

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_NET_H_
