#include "internal/grpc/listenmux/listenmux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/io.h"

namespace ostrel::listenmux {

namespace {

class Insecure final : public TransportCredentials {
 public:
  Result<ServerConn> ServerHandshake(net::Fd fd, TimePoint) override {
    ServerConn conn;
    conn.fd = std::move(fd);
    return conn;
  }
};

Duration Until(TimePoint deadline) { return Duration(deadline - Clock::now()); }

// Reads up to kMagicLength bytes ahead without consuming them. Fewer come
// back only when the peer ended its side first.
Result<std::string> PeekAhead(int fd, TimePoint deadline) {
  char buf[kMagicLength];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof buf)) return std::string(buf, sizeof buf);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(SyscallError("read", errno));
    }
    if (n == 0) return std::string();
    if (Clock::now() >= deadline) return std::unexpected(NewError("i/o timeout"));
    if (n < 0) {
      net::WaitReadable(fd, Until(deadline));
      continue;
    }
    // Some bytes are there: wait for the peer's end of stream or for more.
    pollfd p{fd, POLLRDHUP, 0};
    const int rc = ::poll(&p, 1, 5);
    if (rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      const ssize_t m = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
      return std::string(buf, m > 0 ? static_cast<size_t>(m) : 0);
    }
  }
}

}  // namespace

std::shared_ptr<TransportCredentials> InsecureCredentials() { return std::make_shared<Insecure>(); }

void Mux::Register(std::shared_ptr<Handshaker> h) {
  const std::string magic = h->Magic();
  if (magic.size() != kMagicLength) {
    std::fputs("wrong magic bytes length\n", stderr);
    std::abort();
  }
  handshakers_[magic] = std::move(h);
}

Result<ServerConn> Mux::ServerHandshake(net::Fd fd, TimePoint deadline) {
  auto conn = creds_->ServerHandshake(std::move(fd), deadline);
  if (!conn) return std::unexpected(Errorf("wrapped server handshake: %w", conn.error()));
  auto ahead = PeekAhead(conn->fd.get(), deadline);
  if (!ahead) return std::unexpected(Errorf("peek network stream: %w", ahead.error()));
  auto it = handshakers_.find(*ahead);
  if (it == handshakers_.end()) return conn;  // the bytes are still there for the RPC server
  // Consume the magic: the handshaker reads on from the byte after it.
  char buf[kMagicLength];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::recv(conn->fd.get(), buf + got, sizeof buf - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(Errorf("peek network stream: %w", SyscallError("read", errno)));
    got += static_cast<size_t>(n);
  }
  return it->second->Handshake(std::move(*conn));
}

void Handshakes::CutShort() {
  std::lock_guard lock(mu_);
  cut_ = true;
  for (int fd : pending_) ::shutdown(fd, SHUT_RDWR);
}

Error Serve(net::Listener& listener, Mux& mux, rpc::Server& server, ServeOptions opts) {
  // Connections in their handshake; each has a thread of its own, and all
  // of them are awaited before Serve returns.
  const std::shared_ptr<Handshakes> handshakes =
      opts.handshakes ? opts.handshakes : std::make_shared<Handshakes>();

  Error err;
  for (;;) {
    auto fd = listener.Accept();
    if (!fd) {
      err = fd.error();
      break;
    }
    const int raw = fd->get();
    {
      std::lock_guard lock(handshakes->mu_);
      handshakes->pending_.insert(raw);
      if (handshakes->cut_) ::shutdown(raw, SHUT_RDWR);
    }
    std::thread([&, handshakes, fd = std::move(*fd), raw]() mutable {
      {
        // The connection (or the error) goes before the handshake counts
        // as ended: nothing of it is left to a thread running on after
        // Serve returned.
        auto conn = mux.ServerHandshake(std::move(fd), Clock::now() + opts.handshake_timeout.ToChrono());
        if (conn) {
          server.ServeConn(conn->fd.Release(), std::move(conn->decorate));
        } else if (!Is(conn.error(), ErrConnDispatched)) {
          opts.logger.WithError(conn.error()).Warn("server handshake failed");
        }
      }
      std::lock_guard lock(handshakes->mu_);
      handshakes->pending_.erase(raw);
      handshakes->done_.notify_all();
    }).detach();
  }

  if (!opts.handshakes) handshakes->CutShort();
  std::unique_lock lock(handshakes->mu_);
  handshakes->done_.wait(lock, [&] { return handshakes->pending_.empty(); });
  return err;
}

}  // namespace ostrel::listenmux
