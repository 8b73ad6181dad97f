// Server: serves registered services on connections accepted elsewhere.
//
// The server has no listening ports of its own: whoever accepts a
// connection (a Unix socket, TCP, TLS after its handshake, a multiplexed
// stream) hands its descriptor to ServeConn. Every method of every
// registered service is dispatched by the same raw handler, which builds the
// call's Context (deadline, incoming metadata, cancellation when the client
// goes away), runs the interceptor chain and the typed handler, and answers
// with the status of the returned error, details included.
//
// Thread safety: RegisterService is called before Start; everything else may
// be called from any thread.
#ifndef OSTREL_INTERNAL_GRPC_RPC_SERVER_H_
#define OSTREL_INTERNAL_GRPC_RPC_SERVER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/service.h"

namespace grpc {
class Server;
class ServerContext;
}  // namespace grpc

namespace ostrel::rpc {

// What a stats handler hears of a call.
struct RPCStats {
  enum class Kind { kInPayload, kOutPayload, kEnd };
  Kind kind = Kind::kEnd;
  // Payload events: the length of the message received or sent, as
  // encoded and uncompressed.
  size_t length = 0;
  // kEnd: the error the call ends with (none for OK).
  Error error;
};

// Sees every call from its arrival, before the first interceptor, to its
// end, after the last response was sent.
class StatsHandler {
 public:
  virtual ~StatsHandler() = default;
  // Called when a call arrives; the context returned is the call's from
  // then on.
  virtual Context TagRPC(const Context& ctx, const MethodInfo& info) = 0;
  // Called with the call's context for every message received and sent (on
  // the thread that receives or sends it), and once when the handler and
  // every interceptor have returned, just before the status goes out.
  virtual void HandleRPC(const Context& ctx, const RPCStats& stats) = 0;
};

struct ServerOptions {
  // Tag calls in order; each sees every event.
  std::vector<std::shared_ptr<StatsHandler>> stats_handlers;
  std::vector<UnaryServerInterceptor> unary_interceptors;    // first runs outermost
  std::vector<StreamServerInterceptor> stream_interceptors;  // first runs outermost
  // Keepalive: how often the server pings an idle client, and how long it
  // waits for the answer; zero leaves the library's default.
  Duration keepalive_time;
  Duration keepalive_timeout;
  // The shortest interval between a client's keepalive pings the server
  // tolerates, and whether it tolerates them without calls in flight.
  Duration min_client_ping_interval;
  bool permit_pings_without_calls = false;
  // Serves, as bidirectional streams behind the stream interceptors, every
  // call of a method that no registered service has; without it such calls
  // answer Unimplemented. Stats handlers and interceptors see these calls
  // by their full method names, like any other.
  StreamHandler unknown_service_handler;
};

// Facts about the connection a call arrived on, for interceptors and handlers.
struct Peer {
  std::string address;  // as the library reports it ("fd:12", "unix:...")
};
const Peer* PeerFromContext(const Context& ctx);

// Header and trailer metadata of the call ctx belongs to, for handlers that
// have no stream (unary ones).
Error SetHeader(const Context& ctx, const metadata::MD& md);
Error SendHeader(const Context& ctx, const metadata::MD& md);
Error SetTrailer(const Context& ctx, const metadata::MD& md);

// The full method name of the call ctx belongs to ("/ostrel.RefService/FindTag"),
// or "" outside a call.
std::string MethodFromContext(const Context& ctx);

// Adds a connection's facts (its listener, TLS identity, backchannel peer) to
// the context of every call that arrives on it.
using ConnDecorator = std::function<Context(const Context&)>;

class Server final : public ServiceRegistrar {
 public:
  explicit Server(ServerOptions opts = {});
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void RegisterService(const ServiceDesc& desc, std::shared_ptr<void> impl) override;

  // Builds the server; no connection is served before.
  Error Start();

  // Serves the connection on fd (a connected stream socket) until either
  // side closes it. The server owns fd from now on. Every call's context is
  // passed through `decorate` when given.
  void ServeConn(int fd, ConnDecorator decorate = nullptr);

  // Stops accepting calls and waits for the running ones to finish. A
  // connection handed over less than a second ago that has had no call yet
  // gets until then to make its first one, which is then served. Then every
  // client is told to make no new call on its connection (a GOAWAY) while
  // the calls that cross that news are still served, and gets up to a
  // second to finish its calls and close its connection before the server
  // refuses new calls: a client that moves its calls to another server in
  // time loses none.
  void GracefulStop();
  // Stops at once: closes every connection and cancels the running calls
  // (a graceful stop under way included), then waits for their handlers,
  // which see their contexts cancelled, to return.
  void Stop();

  // The full method names of every registered method, in registration order.
  std::vector<std::string> Methods() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::rpc

#endif  // OSTREL_INTERNAL_GRPC_RPC_SERVER_H_
