// Protocol selection on a listener: one listening socket carries plain RPC
// connections (HTTP/2), backchannel sessions and sidechannels.
//
// After the transport handshake (TLS on a TLS listener) the first 11 bytes a
// peer sends decide: the magic of a registered Handshaker hands the
// connection to it; anything else (the HTTP/2 preface begins "PRI * HTTP/")
// goes to the RPC server with those bytes still in front of it.
//
// Thread safety: Register is called while the server is built, before
// Serve; ServerHandshake and Serve may run concurrently.
#ifndef OSTREL_INTERNAL_GRPC_LISTENMUX_LISTENMUX_H_
#define OSTREL_INTERNAL_GRPC_LISTENMUX_LISTENMUX_H_

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/grpc/rpc/server.h"
#include "internal/log/logger.h"

namespace ostrel::listenmux {

// What the transport handshake learned of the peer.
struct AuthInfo {
  std::string auth_type = "insecure";  // or "tls"
  std::string tls_version;             // "TLSv1.3"
  std::string alpn;                    // the negotiated protocol ("h2")
};

// A connection ready for the RPC server: its descriptor, what the transport
// handshake learned, and what calls on it should find in their context.
struct ServerConn {
  net::Fd fd;
  AuthInfo auth;
  rpc::ConnDecorator decorate;
};

// The server side of a transport: plaintext, or TLS terminated here.
class TransportCredentials {
 public:
  virtual ~TransportCredentials() = default;
  // Runs the transport handshake on the accepted connection (owned from now
  // on) before deadline; gives the plaintext connection.
  virtual Result<ServerConn> ServerHandshake(net::Fd fd, TimePoint deadline) = 0;
};

std::shared_ptr<TransportCredentials> InsecureCredentials();

// A protocol that takes over connections starting with its magic.
class Handshaker {
 public:
  virtual ~Handshaker() = default;
  // Exactly 11 bytes.
  virtual std::string Magic() const = 0;
  // Takes the connection, positioned right after the magic. Returns the
  // connection the RPC server serves, or ErrConnDispatched when the
  // handshaker keeps it for itself.
  virtual Result<ServerConn> Handshake(ServerConn conn) = 0;
};

// A handshaker's answer for a connection that it keeps: the RPC server
// neither serves nor closes it.
inline const Error ErrConnDispatched = NewError("credentials: rawConn is dispatched out of gRPC");

inline constexpr size_t kMagicLength = 11;

class Mux {
 public:
  explicit Mux(std::shared_ptr<TransportCredentials> creds) : creds_(std::move(creds)) {}

  // Adds h under its magic, replacing an earlier one. A magic that is not
  // 11 bytes long aborts: "wrong magic bytes length".
  void Register(std::shared_ptr<Handshaker> h);

  // Selects the protocol of one accepted connection.
  Result<ServerConn> ServerHandshake(net::Fd fd, TimePoint deadline);

 private:
  std::shared_ptr<TransportCredentials> creds_;
  std::map<std::string, std::shared_ptr<Handshaker>, std::less<>> handshakers_;
};

struct ServeOptions;

// The connections one Serve has accepted that are still in their
// handshake. Thread-safe.
class Handshakes {
 public:
  // Ends those handshakes, and those of connections accepted later, at once.
  void CutShort();

 private:
  friend Error Serve(net::Listener& listener, Mux& mux, rpc::Server& server, ServeOptions opts);
  std::mutex mu_;
  std::condition_variable done_;
  std::set<int> pending_;
  bool cut_ = false;
};

struct ServeOptions {
  // How long a new connection may take for its transport handshake and its
  // first 11 bytes before it is dropped.
  Duration handshake_timeout = 120 * kSecond;
  log::Logger logger;
  // When given, the connections still in their handshake when the listener
  // closes finish it and are handed to the server before Serve returns (a
  // client that connected just before a graceful stop is served), unless
  // they are cut short through it. Without it they are cut short at once.
  std::shared_ptr<Handshakes> handshakes;
};

// Accepts the listener's connections until it is closed, selects each one's
// protocol on a thread of its own and hands plain RPC connections to server.
// Returns the error that ended accepting, once every connection it accepted
// has left its handshake.
Error Serve(net::Listener& listener, Mux& mux, rpc::Server& server, ServeOptions opts = {});

}  // namespace ostrel::listenmux

#endif  // OSTREL_INTERNAL_GRPC_LISTENMUX_LISTENMUX_H_
