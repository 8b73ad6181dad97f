/*
 * Both ends of a backchannel run a yamux session over one network socket and hand its streams to
 * RPC code as ordinary file descriptors. The client writes the magic, opens the first stream and
 * then accepts callback streams; the server accepts that first stream, registers a dial-back
 * connection under an ID and tags each call's context with it. Bridge joins the two worlds: two
 * detached threads copy between a stream and one end of a socket pair, while the other end goes to
 * the RPC library. Those threads share a bridgeState and are counted in their owner's Bridges,
 * whose Cut must return before the owner is gone. Teardown therefore follows a fixed order: end
 * the session, wait for the hand-overs, stop the callback server, cut the bridges.
 */
#include "internal/grpc/backchannel/backchannel.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "corvik/monitoring/registry.h"
#include "internal/base/format.h"
#include "internal/base/io.h"

namespace ostrel::backchannel {

namespace {

// The connection facts a backchannel session gives its calls.
struct PeerInfo {
  ID id;
  // Shared ownership: a call's context keeps the session object alive, even after the session
  // itself was closed.
  std::shared_ptr<const MuxSession> session;
};
const ContextKey<PeerInfo> kPeerInfoKey{"backchannel.peer"};

// The read and write size histograms, shared by every session of the process.
const std::shared_ptr<const yamux::Metrics>& Metrics() {
  // Allocated once and not deleted, so sessions still running while the process exits find the
  // histograms intact.
  static const auto* metrics =
      new std::shared_ptr<const yamux::Metrics>(std::make_shared<yamux::Metrics>(*monitoring::DefaultRegistry()));
  return *metrics;
}

// Bounds two waits: the server's for the client's first stream, and HandOver's for the first bytes
// of a callback stream.
constexpr Duration kAcceptTimeout = 120 * kSecond;

// Reads up to n bytes, fewer only at the end of the stream.
Result<std::string> ReadAhead(yamux::Stream& stream, size_t n) {
  // The buffer starts at full length and is cut to what arrived: with n = 11 and a stream that
  // ends after 4 bytes, the result has 4. An error other than the end of the stream discards the
  // bytes read so far.
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = stream.Read(std::span<char>(out.data() + got, n - got));
    if (!r) {
      if (Is(r.error(), ErrEOF)) break;
      return std::unexpected(r.error());
    }
    got += *r;
  }
  out.resize(got);
  return out;
}

Error SetSocketTimeout(int fd, Duration d) {
  // A zero timeval means no timeout to the socket, so passing Duration() removes a limit set
  // earlier.
  timeval tv{};
  if (d > Duration()) {
    // 1.5 s becomes tv_sec 1 and tv_usec 500000.
    tv.tv_sec = d.Nanoseconds() / 1000000000;
    tv.tv_usec = (d.Nanoseconds() % 1000000000) / 1000;
    // Less than a microsecond, say 300 ns, rounds down to zero, which would switch the timeout
    // off; one microsecond keeps it on.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return SyscallError("setsockopt", errno);
  }
  return Error();
}

// Gives a stream of the callback side to the handshaker its first bytes
// name, or to the callback server.
void HandOver(yamux::Stream stream, const CallbackServer& callback, const log::Logger& logger,
              const std::shared_ptr<Bridges>& bridges) {
  stream.SetReadDeadline(Clock::now() + kAcceptTimeout.ToChrono());
  auto ahead = ReadAhead(stream, listenmux::kMagicLength);
  // The deadline covers the first bytes alone. It has to go before the stream is passed on, or it
  // would cut off whoever uses the stream later.
  stream.SetReadDeadline(TimePoint());
  if (!ahead) {
    logger.WithError(ahead.error()).Warn("callback stream handshake failed");
    return;
  }
  // Stream protocols are tried before the RPC server. A stream that ended early gives a shorter
  // string, which goes through the same lookup.
  if (auto h = callback.handshakers.find(*ahead); h != callback.handshakers.end()) {
    if (Error err = h->second(std::move(stream))) logger.WithError(err).Warn("callback stream handshake failed");
    return;
  }
  if (!callback.server) {
    (void)stream.Reset();  // a callback server that takes only stream protocols
    return;
  }
  // The bytes read ahead are gone from the stream, so they travel as the bridge's prefix and the
  // server sees the connection from its first byte.
  auto fd = Bridge(std::move(stream), std::move(*ahead), nullptr, bridges);
  if (!fd) {
    logger.WithError(fd.error()).Warn("callback stream handshake failed");
    return;
  }
  callback.server->ServeConn(fd->Release());
}

}  // namespace

Configuration DefaultConfiguration() { return Configuration{262144, 256, kSecond}; }

ID Registry::RegisterBackchannel(std::shared_ptr<rpc::ClientConn> conn) {
  std::unique_lock lock(mu_);
  // Incremented before use and not lowered on removal, so a stale ID cannot come to name a newer
  // connection.
  const ID id = ++current_id_;
  backchannels_[id] = std::move(conn);
  return id;
}

Result<std::shared_ptr<rpc::ClientConn>> Registry::Backchannel(ID id) const {
  std::shared_lock lock(mu_);
  auto it = backchannels_.find(id);
  if (it == backchannels_.end()) return std::unexpected(Errorf("no backchannel for peer %d", id));
  // Returns a share of the connection: a caller can go on holding it after RemoveBackchannel,
  // though it may be closed under them.
  return it->second;
}

// Drops the registry's share without closing the connection; the on_end of
// ServerHandshaker::Handshake does that as a separate step.
void Registry::RemoveBackchannel(ID id) {
  std::unique_lock lock(mu_);
  backchannels_.erase(id);
}

Result<ID> GetPeerID(const Context& ctx) {
  // Checked first to tell a context outside a call from a call on a plain connection, which has a
  // peer but no PeerInfo.
  if (rpc::PeerFromContext(ctx) == nullptr) return std::unexpected(NewError("no peer info in context"));
  const PeerInfo* peer = ctx.Value(kPeerInfoKey);
  if (peer == nullptr) return std::unexpected(ErrNonMultiplexedConnection);
  return peer->id;
}

Result<yamux::Stream> MuxSession::Open(const Context& ctx) const {
  if (alternative_) log::AddFields(ctx, {{"yaumux_library", kAlternativeName}});
  return session_->OpenStream(ctx);
}

Result<std::shared_ptr<const MuxSession>> GetMuxSession(const Context& ctx) {
  if (rpc::PeerFromContext(ctx) == nullptr) return std::unexpected(NewError("no peer info in context"));
  const PeerInfo* peer = ctx.Value(kPeerInfoKey);
  if (peer == nullptr) return std::unexpected(ErrNonMultiplexedConnection);
  return peer->session;
}

// One bridge: what its two threads share.
struct bridgeState {
  bridgeState(yamux::Stream s, net::Fd f, std::function<void()> e, std::shared_ptr<Bridges> b)
      : stream(std::move(s)), fd(std::move(f)), on_end(std::move(e)), bridges(std::move(b)) {}
  yamux::Stream stream;
  net::Fd fd;
  std::function<void()> on_end;
  std::shared_ptr<Bridges> bridges;
  // One count for each copying thread.
  std::atomic<int> running{2};

  // A direction has ended; the last one closes the bridge.
  void Done() {
    // The decrement is atomic, so exactly one of the two threads sees zero and does the closing.
    if (--running != 0) return;
    if (bridges) {
      // Out of the cut's reach before the socket closes (and its number can
      // be taken again).
      std::lock_guard lock(bridges->mu_);
      bridges->sockets_.erase(this);
    }
    (void)stream.Close();
    fd.Reset();
    // Runs without bridges->mu_ held: the server's on_end closes the session, and other bridges
    // ending because of that need the lock in their own Done.
    if (on_end) on_end();
  }
  // A thread has let go of the bridge (after releasing it).
  static void Ended(const std::shared_ptr<Bridges>& bridges) {
    if (!bridges) return;
    std::lock_guard lock(bridges->mu_);
    // Counts threads, not bridges: each bridge added 2 and each of its threads takes away 1.
    if (--bridges->threads_ == 0) bridges->ended_.notify_all();
  }
};

// Safe against a concurrent Bridge call, which either registered before the lock was taken and is
// cut here, or sees cut_ and fails. Must not be called from a bridge's own thread, for instance in
// on_end: that thread still counts in threads_, so the wait would not end.
void Bridges::Cut() {
  std::unique_lock lock(mu_);
  cut_ = true;
  // Entries are removed under this lock before their socket closes, so each pointer and descriptor
  // here is still valid.
  for (bridgeState* bridge : sockets_) {
    ::shutdown(bridge->fd.get(), SHUT_RDWR);
    (void)bridge->stream.Reset();
  }
  // The wait gives up the lock, which the ending threads need in Done and Ended.
  ended_.wait(lock, [&] { return threads_ == 0; });
}

Result<net::Fd> Bridge(yamux::Stream stream, std::string prefix, std::function<void()> on_end,
                       const std::shared_ptr<Bridges>& bridges) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(SyscallError("socketpair", errno));
  }
  // Both ends get an owner at once, so the failure return below closes them.
  net::Fd outside(pair[0]);
  auto state = std::make_shared<bridgeState>(std::move(stream), net::Fd(pair[1]), std::move(on_end), bridges);
  if (bridges) {
    std::lock_guard lock(bridges->mu_);
    // The bridge has no threads yet, so on_end does not run on this path, nor when socketpair
    // fails. A caller that depends on it must do that work itself.
    if (bridges->cut_) return std::unexpected(NewError("bridge: its owner has ended"));
    bridges->sockets_.insert(state.get());
    // Both threads are counted before they start, so a Cut arriving in between waits for them too.
    bridges->threads_ += 2;
  }
  // Stream to socket.
  std::thread([state, prefix = std::move(prefix)]() mutable {
    // A peer that has gone must not end the process with SIGPIPE.
    auto send_all = [&](std::string_view data) {
      // send may take less than it was given: if 40000 of 65536 bytes go out, the loop continues
      // with the remaining 25536.
      while (!data.empty()) {
        const ssize_t n = ::send(state->fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    };
    // The prefix must be out before the first read from the stream, or the bytes would arrive in
    // the wrong order.
    bool ok = prefix.empty() || send_all(prefix);
    std::array<char, 65536> buf;
    while (ok) {
      auto n = state->stream.Read(buf);
      if (!n) {
        // A normal end closes just the writing half, so the socket's user can read what is left
        // and still send its answer. Another error shuts both halves, which also wakes the second
        // thread from its read.
        ok = false;
        ::shutdown(state->fd.get(), Is(n.error(), ErrEOF) ? SHUT_WR : SHUT_RDWR);
        break;
      }
      if (!send_all(std::string_view(buf.data(), *n))) {
        (void)state->stream.Reset();
        ok = false;
      }
    }
    state->Done();
    // Copied out because the next line may destroy the state. The order matters: Done, then
    // release the state with all that on_end captured, then Ended, since Cut returns on the last
    // Ended and promises that nothing is held any more.
    const std::shared_ptr<Bridges> bridges = state->bridges;
    state.reset();
    bridgeState::Ended(bridges);
  }).detach();
  // Socket to stream.
  std::thread([state]() mutable {
    std::array<char, 65536> buf;
    for (;;) {
      const ssize_t n = ::read(state->fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      // Zero means the socket's user finished writing, so just that half of the stream is closed
      // and replies can still come in. A read error resets the stream instead.
      if (n <= 0) {
        if (n == 0) {
          (void)state->stream.CloseWrite();
        } else {
          (void)state->stream.Reset();
        }
        break;
      }
      // The stream takes no more data; shutting both halves of the socket shows its user the end
      // and makes the other thread's sends fail.
      if (state->stream.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
        ::shutdown(state->fd.get(), SHUT_RDWR);
        break;
      }
    }
    state->Done();
    const std::shared_ptr<Bridges> bridges = state->bridges;
    state.reset();
    bridgeState::Ended(bridges);
  }).detach();
  return outside;
}

Error ServeCallbacks(yamux::Session& session, const CallbackServer& callback, const log::Logger& logger,
                     const std::shared_ptr<Bridges>& bridges) {
  // Streams being handed over; the session's end waits for them, so that
  // none reaches the callback server after its owner stopped it.
  struct InFlight {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  // Shared rather than local: a detached thread may still be unlocking the mutex when the wait
  // below has returned.
  auto in_flight = std::make_shared<InFlight>();
  for (;;) {
    auto stream = session.AcceptStream();
    if (!stream) {
      std::unique_lock lock(in_flight->mu);
      in_flight->cv.wait(lock, [&] { return in_flight->n == 0; });
      // A session closed with ErrSessionShutdown is the ordinary end and gives an empty Error;
      // otherwise the accept error is the reason returned.
      return session.IsClosed() && Is(session.Err(), yamux::ErrSessionShutdown) ? Error() : stream.error();
    }
    {
      std::lock_guard lock(in_flight->mu);
      // Counted before the thread exists, so a session ending right now cannot overlook this
      // stream.
      ++in_flight->n;
    }
    // The protocol of a stream shows in its first bytes; reading them must
    // not hold up the next stream.
    // What the hand-over holds (the callback server among it) goes before
    // it counts as ended, so none of it is left to a thread running on after
    // the session's end.
    struct handOver {
      CallbackServer callback;
      log::Logger logger;
      yamux::Stream stream;
    };
    // Held by pointer so that the thread can destroy its own copies at a chosen moment, before it
    // lowers the count.
    auto task = std::make_unique<handOver>(handOver{callback, logger, std::move(*stream)});
    std::thread([in_flight, bridges, task = std::move(task)]() mutable {
      HandOver(std::move(task->stream), task->callback, task->logger, bridges);
      task.reset();
      std::lock_guard lock(in_flight->mu);
      if (--in_flight->n == 0) in_flight->cv.notify_all();
    }).detach();
  }
}

ServerHandshaker::ServerHandshaker(log::Logger logger, std::shared_ptr<Registry> registry, rpc::DialOptions dial_opts,
                                   bool use_alternative)
    : logger_(std::move(logger)),
      registry_(std::move(registry)),
      dial_opts_(std::move(dial_opts)),
      use_alternative_(use_alternative) {}

// Cutting the bridge of a first stream runs its on_end, which closes that session. A dial-back
// dialler that outlives this object shares bridges_ and gets an error from Bridge.
ServerHandshaker::~ServerHandshaker() { bridges_->Cut(); }

Result<listenmux::ServerConn> ServerHandshaker::Handshake(listenmux::ServerConn conn) {
  yamux::Config cfg = use_alternative_ ? yamux::AlternativeConfig() : yamux::Config();
  // The client opens a single stream; the later ones are opened from this side.
  cfg.accept_backlog = 1;
  cfg.max_stream_window = 16 * 1024 * 1024;
  // The alternative settings keep the close timeout they come with.
  if (!use_alternative_) cfg.stream_close_timeout = 5 * kMinute;
  cfg.logger = logger_.WithField("component", "backchannel.YamuxServer");
  cfg.metrics = Metrics();
  auto started = yamux::Session::Server(conn.fd.Release(), cfg);
  if (!started) return std::unexpected(Errorf("create multiplexing session: %w", started.error()));
  std::shared_ptr<yamux::Session> session = std::move(*started);

  auto [ctx, cancel] = WithTimeout(Context(), kAcceptTimeout);
  auto first = session->AcceptStream(ctx);
  cancel();
  if (!first) {
    (void)session->Close();
    return std::unexpected(Errorf("accept client's stream: %w", first.error()));
  }

  // The dial-back connection runs over a stream of its own, opened when it
  // is first needed and again once the last one has ended.
  std::weak_ptr<yamux::Session> weak_session = session;
  std::shared_ptr<rpc::ClientConn> dial_back = rpc::ClientConn::WithDialer(
      [weak_session, bridges = bridges_]() -> Result<rpc::ClientConn::Transport> {
        // A weak reference, so that the dial-back connection does not keep the session alive; once
        // the session is gone, dialling reports a shutdown.
        auto s = weak_session.lock();
        if (!s) return std::unexpected(Errorf("dial backchannel: %w", yamux::ErrSessionShutdown));
        auto stream = s->OpenStream();
        if (!stream) return std::unexpected(Errorf("dial backchannel: %w", stream.error()));
        // Tells the RPC connection that this transport is finished, so its next call dials a new
        // stream.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto fd = Bridge(std::move(*stream), "", [ended] { ended->store(true); }, bridges);
        if (!fd) return std::unexpected(Errorf("dial backchannel: %w", fd.error()));
        return rpc::ClientConn::Transport{fd->Release(), std::move(ended)};
      },
      dial_opts_);
  // Registered before the connection is returned for serving, so the first call's handler can
  // already look up its peer ID.
  const ID id = registry_->RegisterBackchannel(dial_back);

  // When the RPC server is done with the first stream, the session goes,
  // and the dial-back connection with it.
  auto on_end = [registry = registry_, id, session, dial_back]() mutable {
    registry->RemoveBackchannel(id);
    dial_back->Close();
    (void)session->Close();
  };
  auto fd = Bridge(std::move(*first), "", on_end, bridges_);
  // Without a bridge nobody runs on_end, so it is called here to undo the registration and close
  // the session. Bridge was given a copy, which leaves this one usable.
  if (!fd) {
    on_end();
    return std::unexpected(fd.error());
  }
  auto mux = std::make_shared<const MuxSession>(session, use_alternative_);
  listenmux::ServerConn out;
  // The RPC server gets the socket pair's end in place of the network socket, which now belongs to
  // the session.
  out.fd = std::move(*fd);
  out.auth = conn.auth;
  out.decorate = [id, mux](const Context& c) { return WithValue(c, kPeerInfoKey, PeerInfo{id, mux}); };
  return out;
}

ClientConnection::~ClientConnection() { (void)Close(); }

// The order is what keeps this correct. Closing the session makes ServeCallbacks stop accepting
// and wait for its hand-overs; after the join no stream can reach the server, so it can be
// stopped, and the remaining bridges are cut last. Must not be called from the serving thread or a
// stream handshaker, because the join would wait for its own caller.
Error ClientConnection::Close() {
  std::call_once(closed_, [this] {
    (void)session_->Close();
    // Not joinable when the handshake failed before the serving thread started; joining then would
    // throw.
    if (serving_.joinable()) serving_.join();
    if (callback_.server) callback_.server->Stop();
    bridges_->Cut();
  });
  // Written by the serving thread and read after the join, so it needs no lock.
  return serve_err_;
}

Result<std::unique_ptr<ClientConnection>> ClientHandshaker::Handshake(const Context& ctx, net::Fd fd,
                                                                      rpc::DialOptions dial_opts) const {
  return handshake(ctx, std::move(fd), std::move(dial_opts), nullptr);
}

Result<std::unique_ptr<ClientConnection>> ClientHandshaker::handshake(const Context& ctx, net::Fd fd,
                                                                      rpc::DialOptions dial_opts,
                                                                      rpc::ClientConn::Transport* first_out) const {
  auto serve_error = [](Error err) { return std::unexpected(Errorf("serve: %w", err)); };
  // The context's deadline bounds the handshake, and only the handshake.
  const auto deadline = ctx.Deadline();
  if (Error err = SetSocketTimeout(fd.get(), deadline ? Duration(*deadline - Clock::now()) : Duration())) {
    return serve_error(Errorf("set connection deadline: %w", err));
  }
  FdWriter writer(fd.get());
  Error written = writer.Write(kMagic);
  // The timeouts must be gone before the session takes the socket, or an idle connection would run
  // into them. The write's result is kept and checked afterwards; failing to clear them is just
  // logged.
  if (Error err = SetSocketTimeout(fd.get(), Duration())) {
    logger_.WithError(err).Error("remove connection deadline");
  }
  if (written) return serve_error(Errorf("write backchannel magic bytes: %w", written));

  yamux::Config cfg;
  cfg.accept_backlog = cfg_.AcceptBacklog;
  cfg.max_stream_window = cfg_.MaximumStreamWindowSizeBytes;
  cfg.stream_close_timeout = cfg_.StreamCloseTimeout;
  cfg.logger = logger_.WithField("component", "backchannel.YamuxClient");
  cfg.metrics = Metrics();
  auto started = yamux::Session::Client(fd.Release(), cfg);
  if (!started) return serve_error(Errorf("open multiplexing session: %w", started.error()));

  auto conn = std::make_unique<ClientConnection>();
  // Set before any return that destroys conn, because the destructor's Close uses session_ without
  // a check.
  conn->session_ = std::move(*started);
  auto first = conn->session_->OpenStream(ctx);
  if (!first) {
    (void)conn->session_->Close();
    return serve_error(Errorf("open client stream: %w", first.error()));
  }
  std::function<void()> on_end;
  std::shared_ptr<std::atomic<bool>> ended;
  // Just a transport needs to report its end; with the session's own RPC client the bridge runs
  // without an on_end.
  if (first_out) {
    ended = std::make_shared<std::atomic<bool>>(false);
    on_end = [ended] { ended->store(true); };
  }
  auto first_fd = Bridge(std::move(*first), "", std::move(on_end), conn->bridges_);
  if (!first_fd) {
    (void)conn->session_->Close();
    return serve_error(first_fd.error());
  }
  // Called once the session and first stream are up, so a connection that fails earlier builds no
  // callback server. Its error is returned without the "serve:" prefix.
  auto callback = factory_();
  if (!callback) {
    (void)conn->session_->Close();
    return std::unexpected(callback.error());
  }
  conn->callback_ = std::move(*callback);
  if (first_out) {
    *first_out = rpc::ClientConn::Transport{first_fd->Release(), std::move(ended)};
  } else {
    conn->conn_ = rpc::ClientConn::FromFd(first_fd->Release(), std::move(dial_opts));
  }
  // A plain pointer is enough: moving the unique_ptr leaves the object in place, and its
  // destructor joins the thread. The thread starts last because it reads callback_ and session_.
  ClientConnection* c = conn.get();
  conn->serving_ = std::jthread(
      [c, logger = logger_] { c->serve_err_ = ServeCallbacks(*c->session_, c->callback_, logger, c->bridges_); });
  return conn;
}

namespace {

Result<net::Fd> dialAddress(std::string_view address, Duration connect_timeout = Duration()) {
  Result<net::Fd> fd = std::unexpected(Error());
  if (address.starts_with("unix:")) {
    std::string_view path = address.substr(5);
    while (path.starts_with("//")) path.remove_prefix(1);
    fd = net::DialTimeout("unix", path, connect_timeout);
  } else if (address.starts_with("tcp://")) {
    fd = net::DialTimeout("tcp", address.substr(6), connect_timeout);
  } else {
    fd = net::DialTimeout("tcp", address, connect_timeout);
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<ClientConnection>> ClientHandshaker::Dial(const Context& ctx, std::string_view address,
                                                                 rpc::DialOptions dial_opts) const {
  // ctx plays no part in connecting; its deadline counts from the handshake on.
  auto fd = dialAddress(address);
  if (!fd) return std::unexpected(fd.error());
  return Handshake(ctx, std::move(*fd), std::move(dial_opts));
}

Result<ClientHandshaker::SessionTransport> ClientHandshaker::DialTransport(const Context& ctx,
                                                                           std::string_view address,
                                                                           Duration connect_timeout) const {
  auto fd = dialAddress(address, connect_timeout);
  if (!fd) return std::unexpected(fd.error());
  SessionTransport out;
  // The dial options are empty because handshake builds no RPC client when given a transport to
  // fill. It fills the transport after its last failure return, so an error leaves no half-made
  // one behind.
  auto session = handshake(ctx, std::move(*fd), {}, &out.transport);
  if (!session) return std::unexpected(session.error());
  out.session = std::move(*session);
  return out;
}

}  // namespace ostrel::backchannel
