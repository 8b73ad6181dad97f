// Stream sockets: listeners and dialled connections over TCP and Unix
// sockets, as plain descriptors.
//
// Thread safety: Accept may run on one thread while Close is called from
// another; Close makes a pending Accept fail.
#ifndef OSTREL_INTERNAL_BASE_NET_H_
#define OSTREL_INTERNAL_BASE_NET_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace ostrel::net {

// A socket descriptor closed when the owner goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership.
  int Release();
  void Reset();

 private:
  int fd_ = -1;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; an error once the listener is closed.
  virtual Result<Fd> Accept() = 0;
  // Closes the listener; a pending and every later Accept fails.
  virtual void Close() = 0;
  // "host:port" for TCP (the bound port), the path for Unix sockets.
  virtual std::string Addr() const = 0;
  // "tcp" or "unix".
  virtual std::string Network() const = 0;
  // The listening socket.
  virtual int fd() const = 0;
};

// A listening socket it owns.
class SocketListener final : public Listener {
 public:
  SocketListener(std::string network, int fd, std::string addr)
      : network_(std::move(network)), fd_(fd), addr_(std::move(addr)) {}
  ~SocketListener() override { Close(); }

  Result<Fd> Accept() override;
  void Close() override;
  std::string Addr() const override { return addr_; }
  std::string Network() const override { return network_; }
  int fd() const override { return fd_; }

 private:
  std::string network_;
  int fd_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

// Listens on network "tcp" ("host:port", "[::1]:0", ":8080") or "unix" (a
// socket path, created anew).
Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address);

// Sees each new socket after it is created and before it is bound (to set
// socket options), with the network and the address asked for.
using ControlFunc = std::function<void(std::string_view network, std::string_view address, int fd)>;
// The listening socket Listen would make, bare (close-on-exec), with
// control (when given) applied to every socket it creates.
Result<Fd> ListenSocket(std::string_view network, std::string_view address, const ControlFunc& control = nullptr);

// Adopts an already listening socket (one handed over by a parent process).
Result<std::unique_ptr<Listener>> FileListener(std::string network, int fd);

// Adopts a listening socket that other descriptors, in this process or in
// others, refer to as well. Closing it closes only its own descriptor: the
// socket goes on listening for the other holders (a pending Accept is woken
// without shutting the socket down). Accept copes with a holder elsewhere
// taking a connection first. The descriptor is switched to non-blocking
// mode, which every holder shares. fd belongs to the listener from now on,
// also when adopting it fails.
Result<std::unique_ptr<Listener>> SharedFileListener(std::string network, int fd);

// Connects to address over network "tcp" or "unix".
Result<Fd> Dial(std::string_view network, std::string_view address);
// The same, giving up after timeout (over all of a name's addresses) with
// "dial <network> <address>: i/o timeout"; no bound when it is not
// positive. For peers that may drop packets, whose connect would otherwise
// wait for the kernel's own limit of about two minutes.
Result<Fd> DialTimeout(std::string_view network, std::string_view address, Duration timeout);

// Waits until fd is readable or its peer has hung up, at most d; whether it is.
bool WaitReadable(int fd, Duration d);

// Whether s is, as written, an IPv4 address in dotted-decimal form, or an
// IPv6 address without brackets or zone. Nothing else passes: no leading
// zeros, no surrounding text, no NUL byte with anything after it.
bool IsIPv4(std::string_view s);
bool IsIPv6(std::string_view s);

}  // namespace ostrel::net

#endif  // OSTREL_INTERNAL_BASE_NET_H_
