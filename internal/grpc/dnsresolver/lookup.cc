/*
 * Resolves host names to address texts, either through the C library or by querying one given DNS
 * server. The system lookuper runs the blocking library call on a detached thread and waits for
 * its result or the end of the context. The server lookuper finds the server's address, then runs
 * an Exchange for A and AAAA records in turn, over UDP first and over TCP when the answer is
 * truncated. Failures become DNSError values whose flags say whether another try may help, and
 * LookupHost uses those flags to choose which error to report.
 */
#include "internal/grpc/dnsresolver/lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/net.h"
#include "internal/grpc/dnsresolver/dnsmessage.h"
#include "internal/grpc/dnsresolver/target.h"

namespace ostrel::dnsresolver {

namespace {

// Per query over UDP, as resolvers do by default.
constexpr Duration kAttemptTimeout = 5 * kSecond;
// With 5 seconds each, a silent server costs 10 seconds per record type and 20 for a whole lookup,
// unless the context ends sooner.
constexpr int kAttempts = 2;

// The flags matter beyond the text: serverLookuper ranks errors by timeout and temporary when no
// address was found.
Error MakeDNSError(std::string err, std::string name, std::string server, bool timeout, bool temporary,
                   bool not_found = false) {
  auto e = std::make_shared<DNSError>();
  e->Err = std::move(err);
  e->Name = std::move(name);
  e->Server = std::move(server);
  e->IsTimeout = timeout;
  e->IsTemporary = temporary;
  e->IsNotFound = not_found;
  return Error(std::move(e));
}

// The error of a lookup its context ended.
Error ContextDNSError(const Context& ctx, const std::string& name, const std::string& server) {
  // Called once the context has ended, so anything but an expired deadline counts as a
  // cancellation.
  const bool timeout = ctx.Err() == ErrDeadlineExceeded;
  return MakeDNSError(timeout ? "i/o timeout" : "operation was canceled", name, server, timeout, false);
}

// Blocks for as long as the C library needs and knows nothing of contexts, which is why
// systemLookuper calls it on another thread.
Result<std::vector<std::string>> GetAddrInfo(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // Both codes mean that the name has no address to offer, a lasting answer, while EAI_AGAIN
    // below is marked temporary.
    const bool not_found = rc == EAI_NONAME || rc == EAI_NODATA;
    std::string why = not_found ? "no such host" : ::gai_strerror(rc);
    // For EAI_SYSTEM the actual cause is in errno.
    if (rc == EAI_SYSTEM) why = std::strerror(errno);
    return std::unexpected(MakeDNSError(why, host, "", false, rc == EAI_AGAIN, not_found));
  }
  std::vector<std::string> addrs;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    const void* raw = ai->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    // The family is tested before inet_ntop reads raw, so an entry of another family is skipped
    // without being interpreted.
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
        ::inet_ntop(ai->ai_family, raw, buf, sizeof buf) == nullptr) {
      continue;
    }
    // Drops duplicates and keeps the order in which the library ranked the addresses.
    if (std::find(addrs.begin(), addrs.end(), buf) == addrs.end()) addrs.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return addrs;
}

class systemLookuper final : public dnsLookuper {
 public:
  Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host) override {
    // Shared by the caller, the lookup thread and the context callback. Whoever finishes last
    // frees it, so the thread can still store its result after the caller has left.
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      Result<std::vector<std::string>> result;
    };
    auto state = std::make_shared<State>();
    try {
      // The C library's lookup cannot be interrupted: it runs on a thread
      // of its own, which a cancelled caller leaves behind.
      std::thread([state, host] {
        // Runs without the lock, so the caller can wait on cv and leave while the lookup is still
        // going.
        auto result = GetAddrInfo(host);
        std::lock_guard lock(state->mu);
        state->result = std::move(result);
        state->done = true;
        state->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      // Failing to start a thread is a shortage that may pass, so the error is marked temporary.
      return std::unexpected(MakeDNSError(e.what(), host, "", false, true));
    }
    // Registered before this function takes state->mu, because the callback locks the same mutex.
    // Taking the lock before notifying closes the gap between the waiter's test of ctx.Done() and
    // its sleep; without it the wake-up could be lost.
    ContextCallback on_done = ctx.OnDone([state] {
      std::lock_guard lock(state->mu);
      state->cv.notify_all();
    });
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->done || ctx.Done(); });
    // A finished result wins even when the context has ended as well.
    if (state->done) return state->result;
    return std::unexpected(ContextDNSError(ctx, host, ""));
  }
};

// A socket address for an IP literal and port.
struct SockAddr {
  // Large enough for either family, and zeroed so that unset fields hold no stray data.
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family() const { return storage.ss_family; }
};

// Gives nullopt for a port that is empty, has trailing characters or exceeds 65535, and for a host
// that is not an IP literal. "53x" fails because parsing stops at the x.
std::optional<SockAddr> MakeSockAddr(const std::string& ip, const std::string& port) {
  SockAddr sa;
  char* end = nullptr;
  const unsigned long p = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p > 65535) return std::nullopt;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa.storage);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(p));
    sa.len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(p));
    sa.len = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  return sa;
}

// One exchange with a DNS server: the socket operations of a query, each
// waiting no later than its deadline and woken when the context ends.
class Exchange {
 public:
  // Keeps references to ctx and server, so both must outlive the object; the two strings are its
  // own.
  Exchange(const Context& ctx, const SockAddr& server, std::string server_text, std::string name)
      : ctx_(ctx), server_(server), server_text_(std::move(server_text)), name_(std::move(name)) {}

  // The response to a query of type qtype.
  Result<dnsmessage::Response> Query(uint16_t qtype) {
    // The constructor cannot return an error, so a failed eventfd is reported here.
    if (!wake_.valid()) return std::unexpected(SocketError("eventfd", errno));
    // The id and the encoded query are shared by the UDP attempts and the TCP exchange, and
    // Matches compares the id with each parsed response.
    const auto id = static_cast<uint16_t>(std::random_device()());
    auto query = dnsmessage::BuildQuery(id, name_, qtype);
    if (!query) return std::unexpected(MakeDNSError(query.error().Message(), name_, server_text_, false, false));
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      auto resp = OverUDP(*query, id, qtype);
      if (!resp) {
        // A timeout leads to another attempt on a new socket. If the context has ended meanwhile,
        // its error is returned instead.
        if (timed_out_ && !ctx_.Done()) continue;
        return resp;
      }
      if (!resp->truncated) return resp;
      // A truncated answer may lack addresses, so the same question is asked over TCP and that
      // outcome is final.
      return OverTCP(*query, id, qtype);
    }
    return std::unexpected(MakeDNSError("i/o timeout", name_, server_text_, true, false));
  }

 private:
  Error SocketError(const char* op, int errnum) const {
    return MakeDNSError(Sprintf("%s: %s", op, std::strerror(errnum)), name_, server_text_, false, true);
  }

  // Waits until fd is ready for events or deadline passes.
  Error Wait(int fd, short events, TimePoint deadline) {
    // Cleared at the start of each wait, so that Query sees how the latest wait ended.
    timed_out_ = false;
    for (;;) {
      if (ctx_.Done()) return ContextDNSError(ctx_, name_, server_text_);
      // Rounds down to whole milliseconds, so less than one millisecond left counts as expired.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        timed_out_ = true;
        return MakeDNSError("i/o timeout", name_, server_text_, true, false);
      }
      // The second descriptor becomes readable when the context ends. It is not read, so it stays
      // readable and ends later waits at once too.
      pollfd fds[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
      // The cap keeps the value within an int. After a timeout or a signal the loop computes the
      // remaining time again.
      const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (n < 0 && errno != EINTR) return SocketError("poll", errno);
      // Error and hang-up conditions count as ready as well; the caller's next socket call then
      // reports the cause.
      if (n > 0 && fds[0].revents != 0) return Error();
    }
  }

  // Id, type, class and name must all agree. The response's name is already in lower case without
  // a final dot, so the asked name is brought to that form: "Node1.test." matches "node1.test".
  bool Matches(const dnsmessage::Response& resp, uint16_t id, uint16_t qtype) const {
    return resp.id == id && resp.question_type == qtype && resp.question_class == dnsmessage::kClassINET &&
           resp.question_name == dnsmessage::CanonicalName(name_);
  }

  Result<dnsmessage::Response> OverUDP(const std::string& query, uint16_t id, uint16_t qtype) {
    // One deadline for the whole attempt, so unrelated packets cannot prolong it.
    const TimePoint deadline = Clock::now() + kAttemptTimeout.ToChrono();
    net::Fd sock(::socket(server_.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return std::unexpected(SocketError("socket", errno));
    // Connecting a UDP socket sends nothing. It makes the kernel deliver packets from this
    // server's address alone, and lets errors such as an unreachable port show up in recv.
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&server_.storage), server_.len) != 0) {
      return std::unexpected(SocketError("connect", errno));
    }
    if (::send(sock.get(), query.data(), query.size(), MSG_NOSIGNAL) < 0) {
      return std::unexpected(SocketError("write", errno));
    }
    // As large as a UDP length field can express, so recv does not cut a packet short.
    std::string buf(65535, '\0');
    for (;;) {
      if (Error err = Wait(sock.get(), POLLIN, deadline)) return std::unexpected(err);
      const ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), 0);
      if (n < 0) {
        // A socket reported ready may still have nothing to read, so wait again under the same
        // deadline.
        if (errno == EAGAIN || errno == EINTR) continue;
        return std::unexpected(SocketError("read", errno));
      }
      auto resp = dnsmessage::ParseResponse(std::string_view(buf.data(), static_cast<size_t>(n)));
      // Anything but the answer to this query is ignored, as a forged or
      // late packet would be.
      if (resp && Matches(*resp, id, qtype)) return resp;
    }
  }

  Result<dnsmessage::Response> OverTCP(const std::string& query, uint16_t id, uint16_t qtype) {
    // Covers connecting, sending and reading together.
    const TimePoint deadline = Clock::now() + kAttemptTimeout.ToChrono();
    net::Fd sock(::socket(server_.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return std::unexpected(SocketError("socket", errno));
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&server_.storage), server_.len) != 0) {
      // A non-blocking connect usually finishes later. The socket turns writable on success and on
      // failure alike, so SO_ERROR has to tell which it was.
      if (errno != EINPROGRESS) return std::unexpected(SocketError("connect", errno));
      if (Error err = Wait(sock.get(), POLLOUT, deadline)) return std::unexpected(err);
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) return std::unexpected(SocketError("connect", soerr));
    }
    std::string out;
    // DNS over TCP puts a two-byte length, high byte first, before each message. A query of 28
    // bytes is preceded by 0, 28.
    out.push_back(static_cast<char>(query.size() >> 8));
    out.push_back(static_cast<char>(query.size() & 0xff));
    out += query;
    for (size_t sent = 0; sent < out.size();) {
      if (Error err = Wait(sock.get(), POLLOUT, deadline)) return std::unexpected(err);
      // May accept just part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
      // into an error instead of a SIGPIPE that could end the process.
      const ssize_t n = ::send(sock.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return std::unexpected(SocketError("write", errno));
      }
      sent += static_cast<size_t>(n);
    }
    // Fills buf to its present size, or fails when the server closes the connection early. An
    // empty buf succeeds without touching the socket.
    auto read_full = [&](std::string& buf) -> Error {
      for (size_t got = 0; got < buf.size();) {
        if (Error err = Wait(sock.get(), POLLIN, deadline)) return err;
        const ssize_t n = ::recv(sock.get(), buf.data() + got, buf.size() - got, 0);
        if (n == 0) return MakeDNSError("unexpected EOF", name_, server_text_, false, true);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          return SocketError("read", errno);
        }
        got += static_cast<size_t>(n);
      }
      return Error();
    };
    std::string len(2, '\0');
    if (Error err = read_full(len)) return std::unexpected(err);
    // The casts keep bytes above 127 from turning negative. The length is at most 65535, and a
    // length of 0 gives an empty message that ParseResponse refuses.
    std::string msg(static_cast<unsigned char>(len[0]) << 8 | static_cast<unsigned char>(len[1]), '\0');
    if (Error err = read_full(msg)) return std::unexpected(err);
    auto resp = dnsmessage::ParseResponse(msg);
    // Unlike over UDP, a wrong answer ends the exchange: the connection carries one query, so
    // there is no other packet to wait for.
    if (!resp || !Matches(*resp, id, qtype)) {
      return std::unexpected(MakeDNSError("no answer from DNS server", name_, server_text_, false, true));
    }
    return resp;
  }

  const Context& ctx_;
  const SockAddr& server_;
  const std::string server_text_;
  const std::string name_;
  // Declared before on_done_, which takes its descriptor. Members are destroyed in reverse order,
  // so the callback object goes before the descriptor is closed.
  net::Fd wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  ContextCallback on_done_ = ctx_.OnDone([fd = wake_.get()] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  bool timed_out_ = false;
};

// Asks one DNS server for both address families. The server's own address is worked out anew for
// each lookup, so a server given by name follows changes of that name.
class serverLookuper final : public dnsLookuper {
 public:
  explicit serverLookuper(std::string address) : address_(std::move(address)) {}

  Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host) override {
    auto server = Server(ctx);
    if (!server) return std::unexpected(server.error());
    Exchange exchange(ctx, *server, address_, host);
    std::vector<std::string> addrs;
    // retryable holds the latest passing failure and permanent the first lasting one.
    Error retryable, permanent;
    // The queries run one after the other, so IPv4 addresses come first in the result.
    for (const uint16_t qtype : {dnsmessage::kTypeA, dnsmessage::kTypeAAAA}) {
      auto resp = exchange.Query(qtype);
      Error err;
      if (!resp) {
        err = resp.error();
      } else if (resp->rcode == dnsmessage::kRCodeNameError) {
        err = MakeDNSError("no such host", host, address_, false, false, true);
      } else if (resp->rcode == dnsmessage::kRCodeServerFailure) {
        err = MakeDNSError("server misbehaving", host, address_, false, true);
      } else if (resp->rcode != dnsmessage::kRCodeSuccess) {
        err = MakeDNSError("server misbehaving", host, address_, false, false);
      } else {
        // A successful response without addresses is no error here; if both types come back empty,
        // the final "no such host" applies.
        addrs.insert(addrs.end(), resp->addresses.begin(), resp->addresses.end());
        continue;
      }
      const auto* dns_err = As<DNSError>(err);
      // An error that is not a DNSError says nothing about the name, so it is treated as passing.
      if (dns_err == nullptr || dns_err->IsTimeout || dns_err->IsTemporary) {
        retryable = err;
      } else if (!permanent) {
        permanent = err;
      }
      // Once the context has ended, the second query could only fail.
      if (ctx.Done()) break;
    }
    // Addresses from one query are enough: if A succeeds and AAAA times out, the timeout is
    // dropped.
    if (!addrs.empty()) return addrs;
    // A passing failure says more than a missing name: the name may exist.
    if (retryable) return std::unexpected(retryable);
    if (permanent) return std::unexpected(permanent);
    return std::unexpected(MakeDNSError("no such host", host, address_, false, false, true));
  }

 private:
  Result<SockAddr> Server(const Context& ctx) const {
    auto split = SplitHostPort(address_);
    if (!split) return std::unexpected(split.error());
    auto [host, port] = std::move(*split);
    if (!IsIP(host)) {
      // A server given by name is resolved through the system, under the same context, and the
      // first address found is the one used.
      auto ips = SystemLookuper()->LookupHost(ctx, host);
      if (!ips) return std::unexpected(ips.error());
      if (ips->empty()) return std::unexpected(MakeDNSError("no such host", host, "", false, false, true));
      host = ips->front();
    }
    auto sa = MakeSockAddr(host, port);
    if (!sa) return std::unexpected(Errorf("invalid DNS server address %q", address_));
    return *sa;
  }

  const std::string address_;
};

}  // namespace

// Names the server just when one is set: "lookup node1.test: no such host" comes from the system
// lookuper.
std::string DNSError::Message() const {
  std::string s = "lookup " + Name;
  if (!Server.empty()) s += " on " + Server;
  return s + ": " + Err;
}

std::shared_ptr<dnsLookuper> SystemLookuper() {
  // One instance serves all callers, as it has no members; the state of a lookup is created inside
  // LookupHost.
  static const auto lookuper = std::make_shared<systemLookuper>();
  return lookuper;
}

std::shared_ptr<dnsLookuper> ServerLookuper(std::string address) {
  return std::make_shared<serverLookuper>(std::move(address));
}

}  // namespace ostrel::dnsresolver
