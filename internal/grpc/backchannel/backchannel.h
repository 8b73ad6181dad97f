// Backchannels: the side that accepted an RPC connection calls back into the
// side that opened it, over the same network connection.
//
// The dialling side (client) writes the magic "backchannel" and runs a yamux
// session over the connection: its first stream carries the client's RPC
// connection to the server; every later stream is opened by the server and
// reaches a callback server that the client runs for the session's life.
// The server keeps a dial-back RPC connection per session in a Registry
// under a peer ID, and every call that arrives over a session finds its
// peer ID and session in its context.
//
// Thread safety: the registry and the handshakers may be used from any
// thread.
#ifndef OSTREL_INTERNAL_GRPC_BACKCHANNEL_BACKCHANNEL_H_
#define OSTREL_INTERNAL_GRPC_BACKCHANNEL_BACKCHANNEL_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/grpc/listenmux/listenmux.h"
#include "internal/grpc/rpc/client.h"
#include "internal/grpc/rpc/server.h"
#include "internal/log/logger.h"
#include "internal/yamux/session.h"

namespace ostrel::backchannel {

inline constexpr char kMagic[] = "backchannel";

// The identifier of a dial-back connection; unique within its registry.
using ID = uint64_t;

inline const Error ErrNonMultiplexedConnection = NewError("non-multiplexed connection");

// The client's session settings.
struct Configuration {
  uint32_t MaximumStreamWindowSizeBytes = 0;
  int AcceptBacklog = 0;
  Duration StreamCloseTimeout;
};
// 262144 bytes, 256 streams, 1 second.
Configuration DefaultConfiguration();

// Dial-back connections by peer ID.
class Registry {
 public:
  // Stores conn under a new ID (the first is 1); IDs are never reused.
  ID RegisterBackchannel(std::shared_ptr<rpc::ClientConn> conn);
  // The connection stored under id, or "no backchannel for peer %d".
  Result<std::shared_ptr<rpc::ClientConn>> Backchannel(ID id) const;
  // Forgets id; an unknown ID is ignored.
  void RemoveBackchannel(ID id);

 private:
  mutable std::shared_mutex mu_;
  ID current_id_ = 0;
  std::unordered_map<ID, std::shared_ptr<rpc::ClientConn>> backchannels_;
};

// The multiplexed session of a backchannel connection, as handlers of the
// calls that arrive over it reach it.
class MuxSession {
 public:
  // The name a session of the alternative settings gives itself in the log
  // field "yaumux_library" of the contexts it opens streams for.
  static constexpr char kAlternativeName[] = "alternative";

  MuxSession(std::shared_ptr<yamux::Session> session, bool alternative)
      : session_(std::move(session)), alternative_(alternative) {}

  // Opens a new stream to the peer. A session with the alternative settings
  // first adds the field "yaumux_library" to the log fields ctx carries.
  Result<yamux::Stream> Open(const Context& ctx) const;
  const std::shared_ptr<yamux::Session>& session() const { return session_; }

 private:
  std::shared_ptr<yamux::Session> session_;
  bool alternative_;
};

// The peer ID of the backchannel session a call arrived on;
// ErrNonMultiplexedConnection for a plain connection, "no peer info in
// context" outside a call.
Result<ID> GetPeerID(const Context& ctx);
// The session itself.
Result<std::shared_ptr<const MuxSession>> GetMuxSession(const Context& ctx);

struct bridgeState;

// The bridges of one owner (a server's handshaker, a client's connection).
// Cut ends them at once (resets their streams, shuts their sockets down)
// and waits until each has ended and released what it holds, its on_end
// included; bridges made afterwards fail. So no bridge runs on after its
// owner, nor while the process exits.
class Bridges {
 public:
  void Cut();

 private:
  friend struct bridgeState;
  friend Result<net::Fd> Bridge(yamux::Stream stream, std::string prefix, std::function<void()> on_end,
                                const std::shared_ptr<Bridges>& bridges);

  std::mutex mu_;
  std::condition_variable ended_;
  bool cut_ = false;
  int threads_ = 0;                 // of the bridges, not yet ended
  std::set<bridgeState*> sockets_;  // the bridges whose socket is open
};

// The server side: a listenmux handshaker for the magic "backchannel".
//
// The dial-back connection of a session opens its transport, a new stream
// on the session, when it is first used, and a new one for the next call
// whenever that stream has ended; it is closed with the session.
class ServerHandshaker final : public listenmux::Handshaker {
 public:
  // `dial_opts` configure the dial-back connections; with `use_alternative`
  // sessions run with the alternative multiplexer settings.
  ServerHandshaker(log::Logger logger, std::shared_ptr<Registry> registry, rpc::DialOptions dial_opts,
                   bool use_alternative = false);

  // Ends its sessions, and waits for their bridges.
  ~ServerHandshaker() override;

  std::string Magic() const override { return kMagic; }
  Result<listenmux::ServerConn> Handshake(listenmux::ServerConn conn) override;

 private:
  log::Logger logger_;
  std::shared_ptr<Registry> registry_;
  rpc::DialOptions dial_opts_;
  bool use_alternative_;
  // Of its sessions' first streams and dial-back connections; cut when the
  // handshaker goes, which ends its sessions.
  const std::shared_ptr<Bridges> bridges_ = std::make_shared<Bridges>();
};

// A protocol of the callback server that takes over a stream starting with
// its magic (positioned after it), such as sidechannels.
using StreamHandshaker = std::function<Error(yamux::Stream stream)>;

// What the client serves on its session: an RPC server (started; none for a
// client that takes only stream protocols) and the stream handshakers by
// magic.
struct CallbackServer {
  std::shared_ptr<rpc::Server> server;
  std::map<std::string, StreamHandshaker, std::less<>> handshakers;
};
using ServerFactory = std::function<Result<CallbackServer>()>;

// The client's connection to the server: the RPC client over the first
// stream, and the session with the callback server behind it. A session
// opened as a transport (ClientHandshaker::Transport) has no RPC client of
// its own: its first stream is the transport.
class ClientConnection {
 public:
  ~ClientConnection();
  const std::shared_ptr<rpc::ClientConn>& conn() const { return conn_; }
  // Stops the callback server and closes the session; the result of
  // serving. Every call returns the result of the first.
  Error Close();

 private:
  friend class ClientHandshaker;
  std::shared_ptr<rpc::ClientConn> conn_;
  std::shared_ptr<yamux::Session> session_;
  CallbackServer callback_;
  // Of the first stream and the callback streams; cut by Close.
  const std::shared_ptr<Bridges> bridges_ = std::make_shared<Bridges>();
  std::jthread serving_;
  Error serve_err_;
  std::once_flag closed_;
};

// The client side: dials with the backchannel handshake.
class ClientHandshaker {
 public:
  ClientHandshaker(log::Logger logger, ServerFactory factory, Configuration cfg)
      : logger_(std::move(logger)), factory_(std::move(factory)), cfg_(cfg) {}

  // Runs the handshake on a connected socket; ctx's deadline bounds it.
  Result<std::unique_ptr<ClientConnection>> Handshake(const Context& ctx, net::Fd fd,
                                                      rpc::DialOptions dial_opts = {}) const;
  // Dials address ("tcp://host:port", "unix:/path", "host:port") and runs
  // the handshake.
  Result<std::unique_ptr<ClientConnection>> Dial(const Context& ctx, std::string_view address,
                                                 rpc::DialOptions dial_opts = {}) const;

  // A session whose first stream is handed out as a transport of a
  // connection that dials its own (rpc::ClientConn::WithDialer): the
  // transport's flag rises once the first stream has ended, and the
  // session, which serves the callbacks until then, belongs to the caller.
  struct SessionTransport {
    std::unique_ptr<ClientConnection> session;
    rpc::ClientConn::Transport transport;
  };
  // Dials address as Dial does and runs the handshake. connect_timeout,
  // when positive, bounds connecting alone; ctx's deadline bounds the
  // handshake.
  Result<SessionTransport> DialTransport(const Context& ctx, std::string_view address,
                                         Duration connect_timeout = Duration()) const;

 private:
  // The handshake on fd; the first stream's bridged socket goes to
  // `first` when given, to the session's own RPC client otherwise.
  Result<std::unique_ptr<ClientConnection>> handshake(const Context& ctx, net::Fd fd, rpc::DialOptions dial_opts,
                                                      rpc::ClientConn::Transport* first) const;

  log::Logger logger_;
  ServerFactory factory_;
  Configuration cfg_;
};

// Serves streams of session the way the callback server does, until the
// session ends: each stream goes to the handshaker of its first 11 bytes,
// or, with those bytes in front, to the RPC server (over a bridge of
// `bridges` when given). Returns why it ended.
Error ServeCallbacks(yamux::Session& session, const CallbackServer& callback, const log::Logger& logger,
                     const std::shared_ptr<Bridges>& bridges = nullptr);

// Bridges a stream to a socket pair: the returned descriptor reads what the
// stream receives (after `prefix`) and writes into the stream. on_end runs
// once both directions have ended. With `bridges`, the bridge is one of
// them.
Result<net::Fd> Bridge(yamux::Stream stream, std::string prefix, std::function<void()> on_end = nullptr,
                       const std::shared_ptr<Bridges>& bridges = nullptr);

}  // namespace ostrel::backchannel

#endif  // OSTREL_INTERNAL_GRPC_BACKCHANNEL_BACKCHANNEL_H_
