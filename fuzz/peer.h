// A hostile peer for targets that parse a connection: the fuzzer's bytes
// arrive on one end of a socket pair, followed by the end of the stream,
// while whatever the code under test answers is read and thrown away, so
// that neither side can block the other.
#ifndef OSTREL_FUZZ_PEER_H_
#define OSTREL_FUZZ_PEER_H_

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/net.h"

namespace ostrel::fuzz {

class Peer {
 public:
  // Starts sending bytes; the returned descriptor is the end the code under
  // test reads from.
  explicit Peer(std::string bytes) : bytes_(std::move(bytes)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    ours_ = fds[0];
    theirs_ = net::Fd(fds[1]);
    writer_ = std::thread([this] {
      std::string_view rest = bytes_;
      while (!rest.empty()) {
        const ssize_t n = ::send(ours_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::shutdown(ours_, SHUT_WR);
    });
    drainer_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(ours_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
      }
    });
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // Waits for the bytes to be sent and the other end to be closed.
  ~Peer() {
    Finish();
    ::close(ours_);
  }

  // The end that the code under test takes over.
  net::Fd Take() { return std::move(theirs_); }

  // Waits until every byte is sent and the other end is closed (by the code
  // under test, or by dropping what Take gave).
  void Finish() {
    theirs_.Reset();
    if (writer_.joinable()) writer_.join();
    if (drainer_.joinable()) drainer_.join();
  }

 private:
  std::string bytes_;
  int ours_ = -1;
  net::Fd theirs_;
  std::thread writer_;
  std::thread drainer_;
};

}  // namespace ostrel::fuzz

#endif  // OSTREL_FUZZ_PEER_H_
