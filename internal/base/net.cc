/*
 * Opens, accepts on and connects TCP and Unix stream sockets, passing descriptors round in Fd
 * owners and turning errno into Error values. ListenSocket makes the socket that Listen wraps in a
 * SocketListener, while FileListener and SharedFileListener wrap a descriptor that is already
 * open. Dial and DialTimeout resolve an address and try the results in turn through connectUntil,
 * under one deadline. In both listeners an atomic closed_ flag links the two threads: Close sets
 * it before waking Accept, which reads it to tell closing from failing.
 */
#include "internal/base/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <cstring>
#include <memory>

#include "internal/base/format.h"
#include "internal/base/io.h"

namespace ostrel::net {

// Without the self check, Reset would close the descriptor before Release could hand it back.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    Reset();
    fd_ = o.Release();
  }
  return *this;
}

int Fd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// Setting fd_ to -1 keeps a second Reset, or the destructor, from closing a number the process may
// have reused by then.
void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Splits "host:port" (the host may be "[v6]" or empty).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  // The last colon separates the port, so the colons inside "[::1]:80" stay with the host, which
  // then loses its brackets.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(Errorf("address %s: missing port in address", address));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(host, port);
}

// An empty host is passed as null: with AI_PASSIVE that resolves to the wildcard address for
// listening, without it to loopback for dialling. The returned pointer frees the whole list, so
// the entries are valid only while the caller holds it.
Result<std::unique_ptr<addrinfo, void (*)(addrinfo*)>> Resolve(std::string_view address, bool passive) {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (rc != 0) return std::unexpected(Errorf("lookup %s: %s", address, ::gai_strerror(rc)));
  return std::unique_ptr<addrinfo, void (*)(addrinfo*)>(res, ::freeaddrinfo);
}

// The numeric flags avoid name lookups. An IPv6 host gets brackets so that the port can still be
// told apart, as in "[::1]:80". A failed conversion gives an empty string.
std::string FormatAddr(const sockaddr_storage& ss) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), sizeof ss, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  return ss.ss_family == AF_INET6 ? Sprintf("[%s]:%s", host, port) : Sprintf("%s:%s", host, port);
}

Result<sockaddr_un> UnixAddr(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, because one byte must remain for the terminating zero that the
  // zero-filled struct supplies. On Linux sun_path has 108 bytes, so the longest path is 107.
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected(Errorf("unix socket path too long: %q", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

Result<Fd> SocketListener::Accept() {
  for (;;) {
    if (closed_.load()) return std::unexpected(Errorf("accept %s: use of closed network connection", addr_));
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Turns off Nagle's algorithm so that small writes go out at once; Unix sockets have no such
      // option.
      if (network_ == "tcp") {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      return Fd(fd);
    }
    // ECONNABORTED means that a client gave up while still queued. The listener itself is
    // unharmed, so the next connection is tried.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // Asked again because Close may have shut the socket down during accept4; the caller then gets
    // the closed error rather than whatever errno the shutdown caused.
    if (closed_.load()) return std::unexpected(Errorf("accept %s: use of closed network connection", addr_));
    return std::unexpected(SyscallError("accept", errno));
  }
}

void SocketListener::Close() {
  // Only the first call gets past the exchange, so the destructor running after an explicit Close
  // does not close the descriptor number a second time.
  if (closed_.exchange(true)) return;
  // Wakes a pending accept.
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
}

Result<Fd> ListenSocket(std::string_view network, std::string_view address, const ControlFunc& control) {
  if (network == "unix") {
    auto addr = UnixAddr(address);
    if (!addr) return std::unexpected(addr.error());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(SyscallError("socket", errno));
    if (control) control(network, address, fd.get());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      return std::unexpected(Errorf("listen unix %s: %w", address, SyscallError("bind", errno)));
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(SyscallError("listen", errno));
    return fd;
  }
  if (network != "tcp") return std::unexpected(Errorf("unsupported network %q", network));
  auto res = Resolve(address, true);
  if (!res) return std::unexpected(res.error());
  Error last;
  // The first address that can be bound and listened on wins. A failed attempt leaves its error in
  // last and its Fd closes the socket at the end of the turn, so the caller sees the error of the
  // latest failure.
  for (addrinfo* ai = res->get(); ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = SyscallError("socket", errno);
      continue;
    }
    // Lets a restarted server bind its port while old connections are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (control) control(network, address, fd.get());
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = Errorf("listen tcp %s: %w", address, SyscallError("bind", errno));
      continue;
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      last = SyscallError("listen", errno);
      continue;
    }
    return fd;
  }
  return std::unexpected(last ? last : Errorf("listen tcp %s: no address", address));
}

Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address) {
  auto fd = ListenSocket(network, address);
  if (!fd) return std::unexpected(fd.error());
  if (network == "unix") return std::unique_ptr<Listener>(new SocketListener("unix", fd->Release(), std::string(address)));
  // The bound address is read back from the socket, so a request for port 0 reports the port the
  // kernel picked.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&ss), &len);
  return std::unique_ptr<Listener>(new SocketListener("tcp", fd->Release(), FormatAddr(ss)));
}

// On failure fd stays open and remains the caller's. On success the SocketListener owns it, and
// its Close shuts the socket down for every holder; a socket shared with others belongs in
// SharedFileListener.
Result<std::unique_ptr<Listener>> FileListener(std::string network, int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return std::unexpected(SyscallError("getsockname", errno));
  }
  std::string addr = network == "unix" ? std::string(reinterpret_cast<sockaddr_un*>(&ss)->sun_path) : FormatAddr(ss);
  return std::unique_ptr<Listener>(new SocketListener(std::move(network), fd, std::move(addr)));
}

namespace {

// Accepts without blocking and sleeps in poll on two descriptors, the socket and an eventfd. Close
// only signals the eventfd, leaving the shared socket alone. Both descriptors are closed on
// destruction.
class SharedSocketListener final : public Listener {
 public:
  SharedSocketListener(std::string network, Fd fd, Fd wake, std::string addr)
      : network_(std::move(network)), fd_(std::move(fd)), wake_(std::move(wake)), addr_(std::move(addr)) {}

  Result<Fd> Accept() override {
    for (;;) {
      if (closed_.load()) return std::unexpected(Errorf("accept %s: use of closed network connection", addr_));
      const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        if (network_ == "tcp") {
          const int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        return Fd(fd);
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(SyscallError("accept", errno));
      // Nothing pending (or another holder was quicker): wait for the next
      // connection or for Close.
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      // The reported events are not looked at: whichever descriptor ended the wait, or a signal,
      // the loop checks closed_ and tries accept4 again.
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return std::unexpected(SyscallError("poll", errno));
    }
  }

  void Close() override {
    // The flag must be set before the write, so that a woken Accept finds it true. The eventfd is
    // never read back, so it stays readable and a poll entered later returns at once as well.
    if (closed_.exchange(true)) return;
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  std::string Addr() const override { return addr_; }
  std::string Network() const override { return network_; }
  int fd() const override { return fd_.get(); }

 private:
  std::string network_;
  // Closed with the listener, after every Accept has returned (the owner
  // destroys it only then).
  Fd fd_;
  Fd wake_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<Listener>> SharedFileListener(std::string network, int fd) {
  // Taken over before anything can fail, so that the early returns close fd.
  Fd owned(fd);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return std::unexpected(SyscallError("getsockname", errno));
  }
  // If another holder takes the connection between poll and accept4, a blocking accept4 would
  // sleep where the eventfd cannot wake it. The existing flags are read first so that only
  // O_NONBLOCK is added.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(SyscallError("fcntl", errno));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return std::unexpected(SyscallError("eventfd", errno));
  std::string addr = network == "unix" ? std::string(reinterpret_cast<sockaddr_un*>(&ss)->sun_path) : FormatAddr(ss);
  return std::unique_ptr<Listener>(
      new SharedSocketListener(std::move(network), std::move(owned), std::move(wake), std::move(addr)));
}

namespace {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// What connectUntil gives when the deadline has passed.
const Error errConnectTimeout = NewError("i/o timeout");

// Connects fd, a blocking socket, waiting until deadline at most (none when
// unset).
Error connectUntil(int fd, const sockaddr* addr, socklen_t len, Deadline deadline) {
  // Without a deadline the plain blocking connect is enough, and the socket's flags and options
  // stay untouched.
  if (!deadline) return ::connect(fd, addr, len) == 0 ? Error() : SyscallError("connect", errno);
  if (addr->sa_family == AF_UNIX) {
    // A non-blocking connect to a Unix socket fails at once while the
    // listener's queue is full, where a blocking one waits for room: bound
    // the wait with the send timeout, which such a connect honours (EAGAIN
    // once it has passed), and clear it again for the connection's writes.
    const Duration left(*deadline - std::chrono::steady_clock::now());
    if (left.Nanoseconds() <= 0) return errConnectTimeout;
    timeval tv{};
    tv.tv_sec = left.Nanoseconds() / 1000000000;
    // At least 1, because an all-zero timeval means no timeout: with 500 ns left, 500 / 1000 is 0
    // and the connect could wait without bound. With 1.5 s left the fields are 1 and 500000.
    tv.tv_usec = std::max<int64_t>(left.Nanoseconds() % 1000000000 / 1000, 1);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return SyscallError("setsockopt", errno);
    const int rc = ::connect(fd, addr, len);
    // Saved before the next setsockopt, which may overwrite errno.
    const int err = errno;
    const timeval none{};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    if (rc == 0) return Error();
    return err == EAGAIN || err == EINPROGRESS ? errConnectTimeout : SyscallError("connect", err);
  }
  // Starts the connect without blocking, waits for the socket to become writable, then asks for
  // the outcome. The saved flags are put back on success; after an error the caller drops the
  // socket, so they are not.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return SyscallError("fcntl", errno);
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS) return SyscallError("connect", errno);
    for (;;) {
      // Worked out afresh each turn, so an interrupted poll does not start the wait over.
      const Duration left(*deadline - std::chrono::steady_clock::now());
      if (left.Nanoseconds() <= 0) return errConnectTimeout;
      pollfd p{fd, POLLOUT, 0};
      // The added millisecond keeps a remainder below one millisecond from becoming a poll of 0,
      // which would spin until the deadline. The cap keeps a long wait within poll's int argument.
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.Milliseconds() + 1, INT32_MAX)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return SyscallError("poll", errno);
      if (rc > 0) break;
    }
    // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected,
    // otherwise an errno such as ECONNREFUSED.
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return SyscallError("getsockopt", errno);
    if (err != 0) return SyscallError("connect", err);
  }
  if (::fcntl(fd, F_SETFL, flags) != 0) return SyscallError("fcntl", errno);
  return Error();
}

}  // namespace

Result<Fd> Dial(std::string_view network, std::string_view address) { return DialTimeout(network, address, Duration()); }

Result<Fd> DialTimeout(std::string_view network, std::string_view address, Duration timeout) {
  Deadline deadline;
  // Fixed once, before the lookup, so the time spent resolving and on earlier addresses is taken
  // from what later ones get.
  if (timeout.Nanoseconds() > 0) deadline = std::chrono::steady_clock::now() + timeout.ToChrono();
  // Gives a timeout its fixed text and wraps other errors with the network and address.
  auto failed = [&](Error err) {
    if (Is(err, errConnectTimeout)) return Errorf("dial %s %s: i/o timeout", network, address);
    return Errorf("dial %s %s: %w", network, address, err);
  };
  if (network == "unix") {
    auto addr = UnixAddr(address);
    if (!addr) return std::unexpected(addr.error());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (Error err = connectUntil(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr, deadline)) {
      return std::unexpected(failed(err));
    }
    return fd;
  }
  if (network != "tcp") return std::unexpected(Errorf("unsupported network %q", network));
  auto res = Resolve(address, false);
  if (!res) return std::unexpected(res.error());
  Error last;
  for (addrinfo* ai = res->get(); ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) continue;
    Error err = connectUntil(fd.get(), ai->ai_addr, ai->ai_addrlen, deadline);
    if (!err) {
      const int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    last = failed(err);
    // The deadline covers all addresses, so after a timeout the rest would have no time left.
    // Other failures move on to the next address.
    if (Is(err, errConnectTimeout)) break;
  }
  return std::unexpected(last ? last : Errorf("dial tcp %s: no address", address));
}

// A d of zero or less only checks the present state. POLLRDHUP also reports a peer that has closed
// just its sending side, and poll reports errors and hang-ups unasked, so true does not promise
// that there is data to read.
bool WaitReadable(int fd, Duration d) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  const int ms = d.Nanoseconds() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(d.Milliseconds() + 1, INT32_MAX));
  for (;;) {
    const int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

namespace {

// The text parser stops at a NUL byte, so a string holding one is refused
// before it sees it.
bool ParsesAs(int family, std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return false;
  const std::string text(s);
  // Sized for the larger of the two results, 16 bytes for IPv6 against 4 for IPv4. Only the return
  // value matters; the parsed address is dropped.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(family, text.c_str(), buf) == 1;
}

}  // namespace

bool IsIPv4(std::string_view s) { return ParsesAs(AF_INET, s); }
bool IsIPv6(std::string_view s) { return ParsesAs(AF_INET6, s); }

}  // namespace ostrel::net
