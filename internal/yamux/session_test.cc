#include "internal/yamux/session.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/yamux/frame.h"
#include "internal/yamux/metrics.h"

namespace ostrel::yamux {
namespace {

std::pair<int, int> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {fds[0], fds[1]};
}

struct Pair {
  std::unique_ptr<Session> client;
  std::unique_ptr<Session> server;
};

Pair NewPair(Config client_cfg = Config(), Config server_cfg = Config()) {
  auto [a, b] = SocketPair();
  auto client = Session::Client(a, std::move(client_cfg));
  auto server = Session::Server(b, std::move(server_cfg));
  if (!client || !server) std::abort();
  return {std::move(*client), std::move(*server)};
}

// Polls cond until it holds or a generous bound passes; for states that
// another thread reaches shortly after the event the test waited for.
template <typename Cond>
bool Eventually(Cond cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// Hashes everything the stream delivers until it ends; the error that
// ended it goes to *end.
uint64_t Fnv1a(std::string_view s, uint64_t h = 1469598103934665603ull) {
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

uint64_t HashAll(Stream& s, Error* end) {
  uint64_t h = Fnv1a("");
  char buf[65536];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      *end = n.error();
      return h;
    }
    h = Fnv1a(std::string_view(buf, *n), h);
  }
}

// Reads until the stream ends; the error that ended it goes to *end.
std::string ReadAll(Stream& s, Error* end = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      if (end != nullptr) *end = n.error();
      return out;
    }
    out.append(buf, *n);
  }
}

// Exactly n bytes from the stream; a shorter result (and a test failure)
// when it ends first.
std::string ReadExactly(Stream& s, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(std::span<char>(out.data() + got, n - got));
    if (!r) {
      ADD_FAILURE() << "read " << got << " of " << n << " bytes: " << r.error().Message();
      out.resize(got);
      break;
    }
    got += *r;
  }
  return out;
}

// The other end of a session's socket, speaking raw frames.
class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {
    // A session that fails to answer must fail the test, not hang it.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~RawPeer() { ::close(fd_); }

  void Send(const FrameHeader& h, std::string_view payload = {}) {
    std::string buf(kHeaderSize, '\0');
    EncodeHeader(h, buf.data());
    buf.append(payload);
    SendRaw(buf);
  }
  void SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The next frame; nullopt at the end of the connection (or a timeout).
  std::optional<FrameHeader> Recv(std::string* payload = nullptr) {
    char hdr[kHeaderSize];
    if (!ReadFull(hdr, kHeaderSize)) return std::nullopt;
    FrameHeader h = DecodeHeader(hdr);
    if (h.type == static_cast<uint8_t>(FrameType::kData)) {
      std::string data(h.length, '\0');
      if (!ReadFull(data.data(), h.length)) return std::nullopt;
      if (payload != nullptr) *payload = std::move(data);
    }
    return h;
  }
  int fd() const { return fd_; }
  // Reads and drops n bytes.
  bool Discard(size_t n) {
    std::string buf(n, '\0');
    return ReadFull(buf.data(), n);
  }
  // The next frame of the given type, skipping others.
  std::optional<FrameHeader> RecvType(FrameType type) {
    for (;;) {
      auto h = Recv();
      if (!h || h->type == static_cast<uint8_t>(type)) return h;
    }
  }

 private:
  bool ReadFull(char* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_;
};

struct RawPair {
  std::unique_ptr<Session> session;
  std::unique_ptr<RawPeer> peer;
};

RawPair NewRawPair(bool session_is_client, Config cfg = Config()) {
  auto [a, b] = SocketPair();
  auto s = session_is_client ? Session::Client(a, std::move(cfg)) : Session::Server(a, std::move(cfg));
  if (!s) std::abort();
  return {std::move(*s), std::make_unique<RawPeer>(b)};
}

TEST(FrameTest, HeaderRoundTripsBigEndian) {
  const FrameHeader h = MakeHeader(FrameType::kWindowUpdate, kFlagSYN | kFlagFIN, 0x01020304, 0xA0B0C0D0);
  char buf[kHeaderSize];
  EncodeHeader(h, buf);
  const unsigned char want[kHeaderSize] = {0, 1, 0, 5, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(std::memcmp(buf, want, kHeaderSize), 0);
  const FrameHeader back = DecodeHeader(buf);
  EXPECT_EQ(back.version, 0);
  EXPECT_EQ(back.type, 1);
  EXPECT_EQ(back.flags, kFlagSYN | kFlagFIN);
  EXPECT_EQ(back.stream_id, 0x01020304u);
  EXPECT_EQ(back.length, 0xA0B0C0D0u);
}

TEST(SessionTest, OpenAndAcceptInBothDirections) {
  Pair p = NewPair();
  struct Case {
    const char* name;
    Session* opener;
    Session* acceptor;
    std::vector<uint32_t> ids;
  };
  const Case cases[] = {
      {"client opens odd IDs", p.client.get(), p.server.get(), {1, 3}},
      {"server opens even IDs", p.server.get(), p.client.get(), {2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t want_id : c.ids) {
      auto out = c.opener->OpenStream();
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(out->id(), want_id);
      ASSERT_FALSE(out->Write("ping"));
      auto in = c.acceptor->AcceptStream();
      ASSERT_TRUE(in) << in.error().Message();
      EXPECT_EQ(in->id(), want_id);
      EXPECT_EQ(ReadExactly(*in, 4), "ping");
      ASSERT_FALSE(in->Write("pong"));
      EXPECT_EQ(ReadExactly(*out, 4), "pong");
    }
  }
}

// Relays the bytes between two sockets and checks every Data frame against
// the window its receiver granted: the initial window plus every Window
// Update the receiver sent for that stream, which the relay records before
// passing it on, so the sender cannot have seen it earlier.
class WindowCheckingRelay {
 public:
  WindowCheckingRelay(int a, int b) : a_(a), b_(b) {
    threads_.emplace_back([this] { Pump(a_, b_, 0); });
    threads_.emplace_back([this] { Pump(b_, a_, 1); });
  }
  ~WindowCheckingRelay() {
    for (auto& t : threads_) t.join();
    ::close(a_);
    ::close(b_);
  }
  int violations() const { return violations_.load(); }
  uint64_t data_bytes() const { return data_bytes_.load(); }

 private:
  static bool ReadFull(int fd, char* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  static bool WriteFull(int fd, const char* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void Pump(int from, int to, int dir) {
    std::vector<char> payload;
    char hdr[kHeaderSize];
    while (ReadFull(from, hdr, kHeaderSize)) {
      const FrameHeader h = DecodeHeader(hdr);
      const bool data = h.type == static_cast<uint8_t>(FrameType::kData);
      {
        std::lock_guard lk(mu_);
        auto credit = [&](int d) -> int64_t& {
          return credit_.try_emplace({d, h.stream_id}, kInitialStreamWindow).first->second;
        };
        if (h.type == static_cast<uint8_t>(FrameType::kWindowUpdate)) credit(1 - dir) += h.length;
        if (data) {
          if ((credit(dir) -= h.length) < 0) violations_++;
          data_bytes_ += h.length;
        }
      }
      if (!WriteFull(to, hdr, kHeaderSize)) break;
      if (data) {
        payload.resize(h.length);
        if (!ReadFull(from, payload.data(), h.length) || !WriteFull(to, payload.data(), h.length)) break;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  int a_, b_;
  std::mutex mu_;
  std::map<std::pair<int, uint32_t>, int64_t> credit_;
  std::atomic<int> violations_{0};
  std::atomic<uint64_t> data_bytes_{0};
  std::vector<std::thread> threads_;
};

// Deterministic bytes for a stream and direction, so the receiver can check
// every byte it gets.
std::string Pattern(uint32_t seed, size_t n) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

TEST(SessionTest, ManyStreamsMoveDataBothWaysWithinTheirWindows) {
  constexpr int kStreams = 32;
  constexpr size_t kTotal = 64 << 20;  // each way
  constexpr size_t kPerStream = kTotal / kStreams;
  struct Case {
    const char* name;
    Config client;
    Config server;
  };
  Config big_window;
  big_window.max_stream_window = 16 << 20;
  Config alternative = AlternativeConfig();
  alternative.max_stream_window = 16 << 20;
  const Case cases[] = {
      {"standard profile, 256 KiB windows", Config(), Config()},
      {"standard client, alternative server, 16 MiB server windows", Config(), alternative},
      {"16 MiB windows both sides", big_window, big_window},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ca, ra] = SocketPair();
    auto [rb, sb] = SocketPair();
    auto relay = std::make_unique<WindowCheckingRelay>(ra, rb);
    auto client = Session::Client(ca, c.client);
    auto server = Session::Server(sb, c.server);
    ASSERT_TRUE(client && server);

    // Each stream: the client sends its pattern, the server echoes a pattern
    // of its own, both at once; each side checks the hash of what it got.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kStreams; ++i) {
      threads.emplace_back([&, i] {
        auto s = (*client)->OpenStream();
        if (!s) return void(failures++);
        const std::string out = Pattern(2 * s->id(), kPerStream);
        std::thread writer([&] {
          // Odd-sized writes exercise chunking across frames and windows.
          std::string_view rest = out;
          while (!rest.empty()) {
            const size_t n = std::min<size_t>(rest.size(), 100000);
            if (s->Write(rest.substr(0, n))) return void(failures++);
            rest.remove_prefix(n);
          }
          if (s->CloseWrite()) failures++;
        });
        Error end;
        const uint64_t got = HashAll(*s, &end);
        writer.join();
        if (end != ErrEOF || got != Fnv1a(Pattern(2 * s->id() + 1, kPerStream))) failures++;
      });
    }
    for (int i = 0; i < kStreams; ++i) {
      auto s = (*server)->AcceptStream();
      if (!s) {
        ADD_FAILURE() << s.error().Message();
        break;
      }
      threads.emplace_back([&, st = std::make_shared<Stream>(std::move(*s))] {
        const std::string out = Pattern(2 * st->id() + 1, kPerStream);
        std::thread writer([&] {
          if (st->Write(out) || st->CloseWrite()) failures++;
        });
        Error end;
        const uint64_t got = HashAll(*st, &end);
        writer.join();
        if (end != ErrEOF || got != Fnv1a(Pattern(2 * st->id(), kPerStream))) failures++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(relay->violations(), 0);
    EXPECT_GE(relay->data_bytes(), 2 * kTotal);
    EXPECT_FALSE((*client)->Err());
    EXPECT_FALSE((*server)->Err());
    EXPECT_TRUE(Eventually([&] { return (*client)->NumStreams() == 0 && (*server)->NumStreams() == 0; }));
    client->reset();
    server->reset();
    relay.reset();
  }
}

TEST(SessionTest, HalfCloseKeepsTheOtherDirectionOpen) {
  Pair p = NewPair();
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->Write("request"));
  ASSERT_FALSE(a->CloseWrite());
  ASSERT_FALSE(a->CloseWrite()) << "CloseWrite is idempotent";
  EXPECT_TRUE(a->Write("more") == ErrStreamClosed);

  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b);
  Error end;
  EXPECT_EQ(ReadAll(*b, &end), "request");
  EXPECT_TRUE(end == ErrEOF) << end.Message();
  // The direction towards the side that closed still works.
  ASSERT_FALSE(b->Write("response"));
  ASSERT_FALSE(b->CloseWrite());
  EXPECT_EQ(ReadAll(*a, &end), "response");
  EXPECT_TRUE(end == ErrEOF) << end.Message();
  // Both FINs seen: both sides forget the stream.
  EXPECT_TRUE(Eventually([&] { return p.client->NumStreams() == 0 && p.server->NumStreams() == 0; }));
}

TEST(SessionTest, ResetEndsBothDirectionsOnBothSides) {
  Pair p = NewPair();
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->Write("x"));
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b);
  EXPECT_EQ(ReadExactly(*b, 1), "x");
  ASSERT_FALSE(a->Write("dropped by the reset"));
  ASSERT_FALSE(a->Reset());

  char buf[16];
  EXPECT_TRUE(a->Read(buf).error() == ErrStreamReset);
  EXPECT_TRUE(a->Write("y") == ErrStreamReset);
  // The peer sees the reset, possibly after some of the data that preceded
  // it.
  Error end;
  EXPECT_LE(ReadAll(*b, &end).size(), 20u);
  EXPECT_TRUE(end == ErrStreamReset) << end.Message();
  EXPECT_TRUE(b->Write("z") == ErrStreamReset);
  EXPECT_TRUE(Eventually([&] { return p.client->NumStreams() == 0 && p.server->NumStreams() == 0; }));
}

// The end of a fetch: the server has written its answer and closed; the
// client still writes (more than a window) before it reads. The close is
// graceful: the late data is dropped with its window handed back, nothing
// resets the stream, and the client gets the whole answer and its end.
TEST(SessionTest, ClosedStreamTakesLateDataWithoutResettingThePeer) {
  Pair p = NewPair();
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a);
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b);
  const std::string answer(100000, 'r');
  ASSERT_FALSE(b->Write(answer));
  ASSERT_FALSE(b->Close());
  char buf[8];
  EXPECT_TRUE(b->Read(buf).error() == ErrStreamClosed);

  // Without the window back, the write would stall at the initial window.
  a->SetWriteDeadline(Clock::now() + std::chrono::seconds(10));
  EXPECT_FALSE(a->Write(std::string(300 << 10, 'w')));
  // The server's answer to the ping queues behind whatever it sent about
  // the stream before it, a reset included.
  ASSERT_TRUE(p.client->Ping());
  Error end;
  const std::string got = ReadAll(*a, &end);
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_TRUE(got == answer);
  EXPECT_TRUE(end == ErrEOF) << end.Message();
  ASSERT_FALSE(a->Close());
  EXPECT_TRUE(Eventually([&] { return p.client->NumStreams() == 0 && p.server->NumStreams() == 0; }));
  EXPECT_FALSE(p.client->IsClosed());
  EXPECT_FALSE(p.server->IsClosed());
}

// The same on the wire, against a peer of raw frames: after the session's
// FIN, the peer's late data is answered with window updates (never RST)
// that let it send more than a window, and its own FIN ends the stream. A
// peer that never sends FIN is reset once the close timeout has passed.
TEST(SessionTest, LateDataAfterCloseGetsWindowUpdatesOnTheWire) {
  for (const bool peer_finishes : {true, false}) {
    SCOPED_TRACE(peer_finishes ? "peer sends FIN" : "peer never sends FIN");
    Config cfg;
    if (!peer_finishes) cfg.stream_close_timeout = 200 * kMillisecond;
    RawPair r = NewRawPair(false, cfg);
    r.peer->Send(MakeHeader(FrameType::kWindowUpdate, kFlagSYN, 1, 0));
    auto s = r.session->AcceptStream();
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Close());
    bool fin = false;
    while (!fin) {
      auto h = r.peer->Recv();
      ASSERT_TRUE(h);
      ASSERT_FALSE(h->flags & kFlagRST);
      fin = (h->flags & kFlagFIN) != 0;
    }

    // Two windows' worth, each 64 KiB frame sent only while credit lasts.
    const std::string chunk(64 << 10, 'w');
    int64_t credit = kInitialStreamWindow;
    size_t sent = 0;
    while (sent < 2 * kInitialStreamWindow) {
      if (credit >= static_cast<int64_t>(chunk.size())) {
        r.peer->Send(MakeHeader(FrameType::kData, 0, 1, chunk.size()), chunk);
        credit -= chunk.size();
        sent += chunk.size();
        continue;
      }
      auto h = r.peer->Recv();
      ASSERT_TRUE(h) << "no window came back after " << sent << " bytes";
      ASSERT_FALSE(h->flags & kFlagRST) << "late data was reset";
      if (h->type == static_cast<uint8_t>(FrameType::kWindowUpdate) && h->stream_id == 1) credit += h->length;
    }
    if (peer_finishes) {
      r.peer->Send(MakeHeader(FrameType::kData, kFlagFIN, 1, 0));
      EXPECT_TRUE(Eventually([&] { return r.session->NumStreams() == 0; }));
    } else {
      std::optional<FrameHeader> h;
      do {
        h = r.peer->Recv();
      } while (h && !(h->flags & kFlagRST));
      ASSERT_TRUE(h) << "no reset after the close timeout";
      EXPECT_EQ(h->stream_id, 1u);
      EXPECT_EQ(r.session->NumStreams(), 0u);
    }
    EXPECT_FALSE(r.session->IsClosed());
  }
}

// Bytes that were received but never read are dropped by the close, and
// their window goes back too: a peer blocked on a full window carries on.
TEST(SessionTest, CloseHandsBackTheWindowOfUnreadBytes) {
  Pair p = NewPair();
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a);
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b);
  ASSERT_FALSE(a->Write(std::string(kInitialStreamWindow, 'w')));
  // Answered once the server has taken in every byte before it.
  ASSERT_TRUE(p.client->Ping());
  a->SetWriteDeadline(Clock::now() + std::chrono::seconds(10));
  std::thread writer([&] { EXPECT_FALSE(a->Write("beyond the window")); });
  ASSERT_FALSE(b->Close());
  writer.join();
  ASSERT_FALSE(a->CloseWrite());
  Error end;
  EXPECT_EQ(ReadAll(*a, &end), "");
  EXPECT_TRUE(end == ErrEOF) << end.Message();
  EXPECT_TRUE(Eventually([&] { return p.client->NumStreams() == 0 && p.server->NumStreams() == 0; }));
}

TEST(SessionTest, SynBeyondTheAcceptBacklogOrStreamLimitIsReset) {
  Config backlog;
  backlog.accept_backlog = 1;
  Config limit;
  limit.max_incoming_streams = 1;
  struct Case {
    const char* name;
    Config server;
    bool accept_first;
  };
  const Case cases[] = {
      {"accept backlog of 1, nothing accepted", backlog, false},
      {"one incoming stream at once, first accepted", limit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = NewPair(Config(), c.server);
    auto first = p.client->OpenStream();
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->Write("1"));
    std::optional<Stream> accepted;
    if (c.accept_first) {
      auto s = p.server->AcceptStream();
      ASSERT_TRUE(s);
      accepted.emplace(std::move(*s));
    }
    auto second = p.client->OpenStream();
    ASSERT_TRUE(second);
    char buf[4];
    auto r = second->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == ErrStreamReset) << r.error().Message();
    EXPECT_FALSE(p.client->IsClosed());
    // The first stream is unharmed.
    if (!accepted) {
      auto s = p.server->AcceptStream();
      ASSERT_TRUE(s);
      accepted.emplace(std::move(*s));
    }
    EXPECT_EQ(accepted->id(), first->id());
    EXPECT_EQ(ReadExactly(*accepted, 1), "1");
  }
}

TEST(SessionTest, PeerFloodingControlFramesWhileReadingSlowlyIsHeldBack) {
  // A peer that sends pings, or SYNs beyond the accept backlog, as fast as
  // it can while reading the answers slowly: the session stops reading
  // from it once enough answers wait, so what the peer manages to send
  // stays within a few socket buffers of what it has read.
  struct Case {
    const char* name;
    bool syns;
  };
  const Case cases[] = {{"pings", false}, {"stream opens beyond the backlog", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.accept_backlog = 1;
    RawPair r = NewRawPair(false, cfg);
    const int fd = r.peer->fd();
    uint32_t next = 1;
    std::string batch;
    const auto fill = [&] {
      batch.clear();
      for (int i = 0; i < 341; ++i) {
        char hdr[kHeaderSize];
        EncodeHeader(c.syns ? MakeHeader(FrameType::kWindowUpdate, kFlagSYN, next, 0)
                            : MakeHeader(FrameType::kPing, kFlagSYN, 0, next),
                     hdr);
        next += c.syns ? 2 : 1;
        batch.append(hdr, kHeaderSize);
      }
    };
    constexpr size_t kLimit = 64 << 20;
    size_t sent = 0, received = 0, pending = 0;
    const auto stop = Clock::now() + std::chrono::milliseconds(1500);
    while (sent < kLimit && Clock::now() < stop) {
      if (pending == 0) {
        fill();
        pending = batch.size();
      }
      const ssize_t n = ::send(fd, batch.data() + batch.size() - pending, pending, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        pending -= static_cast<size_t>(n);
      } else {
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      char buf[256];
      if (const ssize_t k = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT); k > 0) received += static_cast<size_t>(k);
    }
    EXPECT_LT(sent - received, size_t{8} << 20) << "sent " << sent << " bytes, read " << received;
    ASSERT_FALSE(r.session->IsClosed()) << r.session->Err().Message();
    // Once the peer reads again, every answer arrives and the session lives on.
    bool answered = false;
    std::thread drain([&] {
      if (!r.peer->Discard((kHeaderSize - received % kHeaderSize) % kHeaderSize)) return;
      while (auto h = r.peer->Recv()) {
        if (h->type == static_cast<uint8_t>(FrameType::kPing) && h->length == 0xFFFFFFFF) {
          answered = true;
          return;
        }
      }
    });
    r.peer->SendRaw(std::string_view(batch.data() + batch.size() - pending, pending));
    r.peer->Send(MakeHeader(FrameType::kPing, kFlagSYN, 0, 0xFFFFFFFF));
    drain.join();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(r.session->IsClosed());
  }
}

TEST(SessionTest, CloseFailsPendingAndLaterOperations) {
  Pair p = NewPair();
  auto idle = p.client->OpenStream();
  auto full = p.client->OpenStream();
  ASSERT_TRUE(idle && full);
  auto idle_in = p.server->AcceptStream();
  auto full_in = p.server->AcceptStream();
  ASSERT_TRUE(idle_in && full_in);
  // The client blocks reading one stream; the server blocks writing the
  // other, which the client does not read, once its window is used up.
  Error read_err, write_err, accept_err;
  std::thread reader([&] {
    char buf[16];
    read_err = idle->Read(buf).error();
  });
  std::thread writer([&] { write_err = full_in->Write(std::string(kInitialStreamWindow + 1, 'x')); });
  std::thread accepter([&] { accept_err = p.server->AcceptStream().error(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(p.server->Close());
  reader.join();
  writer.join();
  accepter.join();

  EXPECT_TRUE(write_err == ErrSessionShutdown) << write_err.Message();
  EXPECT_TRUE(accept_err == ErrSessionShutdown) << accept_err.Message();
  EXPECT_TRUE(p.server->Err() == ErrSessionShutdown);
  EXPECT_TRUE(p.server->IsClosed());
  EXPECT_TRUE(p.server->Done().Done());
  EXPECT_TRUE(Cause(p.server->Done()) == ErrSessionShutdown);
  // The client saw Go Away and the hang-up.
  EXPECT_TRUE(Is(read_err, ErrSessionShutdown) && Is(read_err, ErrConnectionClosed)) << read_err.Message();
  p.client->Done().Wait();
  EXPECT_TRUE(p.client->Err() == ErrConnectionClosed) << p.client->Err().Message();
  // Bytes that arrived are still readable, but a stream cut short by the
  // session's end ends in an error, never in EOF.
  Error end;
  const std::string got = ReadAll(*full, &end);
  EXPECT_LE(got.size(), kInitialStreamWindow);
  EXPECT_TRUE(Is(end, ErrSessionShutdown) && !Is(end, ErrEOF)) << end.Message();
  EXPECT_TRUE(Is(full->Write("x"), ErrSessionShutdown));
  EXPECT_TRUE(Is(p.client->OpenStream().error(), ErrSessionShutdown));
  EXPECT_TRUE(Is(p.server->AcceptStream().error(), ErrSessionShutdown));
  EXPECT_TRUE(Is(full_in->Read(std::span<char>()).error(), ErrSessionShutdown));
  EXPECT_FALSE(p.server->Close()) << "Close is idempotent";
}

TEST(SessionTest, GoAwayStopsNewStreamsButNotOpenOnes) {
  Pair p = NewPair();
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a);
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b);
  ASSERT_FALSE(p.server->GoAway());
  // Frames keep their order: once this stream's data arrives, the client
  // has processed the Go Away.
  auto c = p.server->OpenStream();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Write("after"));
  auto d = p.client->AcceptStream();
  ASSERT_TRUE(d);
  EXPECT_EQ(ReadExactly(*d, 5), "after");
  EXPECT_TRUE(p.client->OpenStream().error() == ErrRemoteGoAway);
  ASSERT_FALSE(b->Write("still open"));
  EXPECT_EQ(ReadExactly(*a, 10), "still open");
}

TEST(SessionTest, GoAwayRefusesSynsThatStillArrive) {
  RawPair p = NewRawPair(false);
  ASSERT_FALSE(p.session->GoAway());
  auto h = p.peer->RecvType(FrameType::kGoAway);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->length, kGoAwayNormal);
  p.peer->Send(MakeHeader(FrameType::kWindowUpdate, kFlagSYN, 1, 0));
  h = p.peer->Recv();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->stream_id, 1u);
  EXPECT_EQ(h->flags, kFlagRST);
}

TEST(SessionTest, ContextEndsAcceptAndDeadlinesEndReadsAndWrites) {
  Pair p = NewPair();
  auto [ctx, cancel] = WithTimeout(Context(), 20 * kMillisecond);
  auto accepted = p.server->AcceptStream(ctx);
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error() == ErrDeadlineExceeded);

  auto a = p.client->OpenStream();
  ASSERT_TRUE(a);
  a->SetReadDeadline(Clock::now() + std::chrono::milliseconds(20));
  char buf[4];
  EXPECT_TRUE(a->Read(buf).error() == ErrTimeout);
  a->SetReadDeadline(TimePoint());

  // Nobody reads on the other side: the window runs out and the write stops
  // at its deadline, with the first window's worth sent.
  a->SetWriteDeadline(Clock::now() + std::chrono::milliseconds(50));
  EXPECT_TRUE(a->Write(std::string(kInitialStreamWindow + 10, 'x')) == ErrTimeout);
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b);
  EXPECT_EQ(ReadExactly(*b, kInitialStreamWindow).size(), kInitialStreamWindow);
  EXPECT_FALSE(p.client->IsClosed());
}

TEST(SessionTest, PingIsAnswered) {
  Pair p = NewPair();
  auto rtt = p.client->Ping();
  ASSERT_TRUE(rtt) << rtt.error().Message();
  EXPECT_GE(*rtt, Duration());

  RawPair r = NewRawPair(true);
  r.peer->Send(MakeHeader(FrameType::kPing, kFlagSYN, 0, 0xCAFE));
  auto h = r.peer->Recv();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, static_cast<uint8_t>(FrameType::kPing));
  EXPECT_EQ(h->flags, kFlagACK);
  EXPECT_EQ(h->length, 0xCAFEu);
}

TEST(SessionTest, LatencyPingsMeasureTheRoundTrip) {
  Config cfg = AlternativeConfig();
  cfg.latency_ping_interval = 5 * kMillisecond;
  RawPair r = NewRawPair(false, cfg);
  auto h = r.peer->RecvType(FrameType::kPing);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->flags, kFlagSYN);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  r.peer->Send(MakeHeader(FrameType::kPing, kFlagACK, 0, h->length));
  EXPECT_TRUE(Eventually([&] { return r.session->Rtt() > Duration(); }));
  // Unanswered latency pings do not end the session.
  r.peer->RecvType(FrameType::kPing);
  EXPECT_FALSE(r.session->IsClosed());
}

TEST(SessionTest, SilentPeerEndsTheSessionByTimeout) {
  Config keep_alive;
  keep_alive.enable_keep_alive = true;
  keep_alive.keep_alive_interval = 10 * kMillisecond;
  keep_alive.connection_write_timeout = 50 * kMillisecond;
  Config open;
  open.stream_open_timeout = 20 * kMillisecond;
  struct Case {
    const char* name;
    Config cfg;
    bool open_stream;
    Error want;
  };
  const Case cases[] = {
      {"keep-alive ping unanswered", keep_alive, false, ErrKeepAliveTimeout},
      {"stream open unacknowledged", open, true, ErrStreamOpenTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPair r = NewRawPair(true, c.cfg);
    std::optional<Stream> s;
    if (c.open_stream) {
      auto opened = r.session->OpenStream();
      ASSERT_TRUE(opened);
      s.emplace(std::move(*opened));
    }
    r.session->Done().Wait();
    EXPECT_TRUE(Is(r.session->Err(), c.want)) << r.session->Err().Message();
    if (s) {
      char buf[1];
      EXPECT_TRUE(Is(s->Read(buf).error(), ErrSessionShutdown));
    }
  }
}

TEST(SessionTest, PeerThatStopsReadingEndsTheSessionAfterTheWriteTimeout) {
  Config cfg;
  cfg.connection_write_timeout = 50 * kMillisecond;
  RawPair r = NewRawPair(true, cfg);
  auto s = r.session->OpenStream();
  ASSERT_TRUE(s);
  // The peer grants a large window and then reads nothing more.
  r.peer->Send(MakeHeader(FrameType::kWindowUpdate, kFlagACK, s->id(), 64 << 20));
  const Error err = s->Write(std::string(32 << 20, 'x'));
  EXPECT_TRUE(Is(err, ErrSessionShutdown) && Is(err, ErrConnectionWriteTimeout)) << err.Message();
  EXPECT_TRUE(r.session->Err() == ErrConnectionWriteTimeout) << r.session->Err().Message();
}

TEST(SessionTest, StreamWithoutThePeersFinIsResetAfterTheCloseTimeout) {
  Config cfg;
  cfg.stream_close_timeout = 20 * kMillisecond;
  RawPair r = NewRawPair(true, cfg);
  auto s = r.session->OpenStream();
  ASSERT_TRUE(s);
  r.peer->Send(MakeHeader(FrameType::kWindowUpdate, kFlagACK, s->id(), 0));
  ASSERT_FALSE(s->CloseWrite());
  std::vector<uint16_t> flags;
  for (auto h = r.peer->Recv(); h && !(h->flags & kFlagRST); h = r.peer->Recv()) flags.push_back(h->flags);
  EXPECT_EQ(flags, (std::vector<uint16_t>{kFlagSYN, kFlagFIN}));
  EXPECT_EQ(r.session->NumStreams(), 0u);
  char buf[1];
  EXPECT_TRUE(s->Read(buf).error() == ErrStreamReset);
}

TEST(SessionTest, WindowGrowsToTheMaximumAndIsReplenishedAtHalf) {
  Config cfg;
  cfg.max_stream_window = 1 << 20;
  RawPair r = NewRawPair(true, cfg);
  auto s = r.session->OpenStream();
  ASSERT_TRUE(s);
  // The SYN grants everything above the initial window at once.
  auto syn = r.peer->Recv();
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->flags, kFlagSYN);
  EXPECT_EQ(syn->length, (1u << 20) - kInitialStreamWindow);

  // The peer may now send the whole maximum window without an update.
  r.peer->Send(MakeHeader(FrameType::kData, kFlagACK, s->id(), 1 << 20), std::string(1 << 20, 'a'));
  // Reading just under half sends nothing; crossing half sends the update
  // that refills the window.
  ASSERT_EQ(ReadExactly(*s, (1 << 19) - 1).size(), (1u << 19) - 1);
  ASSERT_FALSE(s->Write("marker"));
  std::string payload;
  auto h = r.peer->Recv(&payload);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, static_cast<uint8_t>(FrameType::kData));
  EXPECT_EQ(payload, "marker");
  ASSERT_EQ(ReadExactly(*s, 1).size(), 1u);
  h = r.peer->Recv();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, static_cast<uint8_t>(FrameType::kWindowUpdate));
  EXPECT_EQ(h->length, 1u << 19);
  EXPECT_FALSE(r.session->IsClosed());
}

TEST(SessionTest, ProtocolBreachEndsTheSessionWithGoAwayProtocolError) {
  auto header = [](FrameHeader h) {
    std::string b(kHeaderSize, '\0');
    EncodeHeader(h, b.data());
    return b;
  };
  FrameHeader bad_version = MakeHeader(FrameType::kPing, kFlagSYN, 0, 1);
  bad_version.version = 1;
  FrameHeader bad_type = MakeHeader(FrameType::kPing, kFlagSYN, 0, 1);
  bad_type.type = 4;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"unknown version", header(bad_version)},
      {"unknown type", header(bad_type)},
      {"data beyond the window of a new stream",
       header(MakeHeader(FrameType::kData, kFlagSYN, 2, kInitialStreamWindow + 1))},
      {"data beyond the window after some was used",
       header(MakeHeader(FrameType::kData, kFlagSYN, 2, 200000)) + std::string(200000, 'a') +
           header(MakeHeader(FrameType::kData, 0, 2, 100000))},
      {"SYN on an ID of the session's own parity", header(MakeHeader(FrameType::kWindowUpdate, kFlagSYN, 1, 0))},
      {"SYN for a stream already open",
       header(MakeHeader(FrameType::kWindowUpdate, kFlagSYN, 2, 0)) +
           header(MakeHeader(FrameType::kWindowUpdate, kFlagSYN, 2, 0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPair r = NewRawPair(true);
    r.peer->SendRaw(c.bytes);
    auto h = r.peer->RecvType(FrameType::kGoAway);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->length, kGoAwayProtocolError);
    EXPECT_FALSE(r.peer->Recv()) << "the connection closes after Go Away";
    r.session->Done().Wait();
    EXPECT_TRUE(Is(r.session->Err(), ErrProtocol)) << r.session->Err().Message();
  }
}

TEST(SessionTest, PeersGoAwayWithAnErrorEndsTheSession) {
  RawPair r = NewRawPair(true);
  r.peer->Send(MakeHeader(FrameType::kGoAway, 0, 0, kGoAwayInternalError));
  r.session->Done().Wait();
  EXPECT_TRUE(Is(r.session->Err(), ErrRemoteError)) << r.session->Err().Message();
}

TEST(SessionTest, InvalidConfigIsRefused) {
  struct Case {
    const char* name;
    Config cfg;
  };
  Case cases[4];
  cases[0].name = "zero backlog";
  cases[0].cfg.accept_backlog = 0;
  cases[1].name = "window below the initial one";
  cases[1].cfg.max_stream_window = kInitialStreamWindow - 1;
  cases[2].name = "no write timeout";
  cases[2].cfg.connection_write_timeout = Duration();
  cases[3].name = "keep-alive without interval";
  cases[3].cfg.enable_keep_alive = true;
  cases[3].cfg.keep_alive_interval = Duration();
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = SocketPair();
    EXPECT_FALSE(Session::Client(a, c.cfg));
    ::close(b);
  }
}

TEST(MetricsTest, SizesOfConnectionReadsAndWritesAreObserved) {
  prometheus::Registry registry;
  auto metrics = std::make_shared<Metrics>(registry);
  Config cfg;
  cfg.metrics = metrics;
  Pair p = NewPair(cfg, cfg);
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->Write(std::string(100, 'x')));
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b);
  ASSERT_EQ(ReadExactly(*b, 100).size(), 100u);
  ASSERT_FALSE(b->Write("y"));
  ASSERT_EQ(ReadExactly(*a, 1).size(), 1u);
  // The server's read of the end of the connection moves no byte and is
  // not counted.
  ASSERT_FALSE(p.client->Close());
  p.server->Done().Wait();

  // A second Metrics on the same registry shares the histograms.
  Metrics again(registry);
  std::map<std::string, const prometheus::ClientMetric*> by_name;
  const auto families = registry.Collect();
  for (const auto& f : families) {
    ASSERT_EQ(f.metric.size(), 1u) << f.name;
    by_name[f.name] = &f.metric[0];
  }
  const std::map<std::string, std::string> help = {
      {"ostrel_backchannel_yamux_read_size_bytes", "Size of individual reads from yamux connections"},
      {"ostrel_backchannel_yamux_write_size_bytes", "Size of individual writes to yamux connections"},
  };
  ASSERT_EQ(families.size(), 2u);
  for (const auto& f : families) EXPECT_EQ(f.help, help.at(f.name));
  for (const auto& [name, m] : by_name) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(m->label.empty());
    std::vector<double> bounds;
    for (const auto& b : m->histogram.bucket) bounds.push_back(b.upper_bound);
    EXPECT_EQ(bounds, (std::vector<double>{1, 4, 16, 64, 256, 1024, 4096, 16384, 65536, 262144, 1048576,
                                           std::numeric_limits<double>::infinity()}));
    // Both sessions wrote (SYN, ACK, data) and read; no empty I/O counted,
    // the read of the connection's end included.
    EXPECT_GE(m->histogram.sample_count, 2u);
    EXPECT_EQ(m->histogram.bucket[0].cumulative_count, 0u);
  }
}

}  // namespace
}  // namespace ostrel::yamux
