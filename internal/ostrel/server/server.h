// Server: one RPC server of the process with the transport of its
// listeners. It serves the services registered on it, through the
// interceptor chains it was built with, on every listener handed to Serve:
// each accepted connection completes its transport handshake (TLS on a
// secure server), then its first bytes choose between a backchannel session
// and a plain RPC connection.
//
// Servers are made by the server factory (server_factory.h), which owns
// them; the start-up sequence registers the services and serves.
//
// Thread safety: RegisterService is called before the first Serve; Serve,
// GracefulStop and Stop may be called from any thread.
#ifndef OSTREL_INTERNAL_OSTREL_SERVER_SERVER_H_
#define OSTREL_INTERNAL_OSTREL_SERVER_SERVER_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/grpc/listenmux/listenmux.h"
#include "internal/grpc/rpc/server.h"
#include "internal/log/logger.h"

namespace ostrel::server {

// What Serve returns for a server that was stopped before it.
inline const Error ErrServerStopped = NewError("grpc: the server has been stopped");

class Server final : public rpc::ServiceRegistrar {
 public:
  // internal marks the server of the internal socket, which alone serves
  // the calls of the hook executable.
  Server(rpc::ServerOptions opts, std::shared_ptr<listenmux::Mux> mux, log::Logger logger, bool internal = false);
  ~Server() override;

  void RegisterService(const rpc::ServiceDesc& desc, std::shared_ptr<void> impl) override;

  // Serves listener until the server stops (no error) or accepting from it
  // fails (the error); the listener is closed when Serve returns.
  Error Serve(std::unique_ptr<net::Listener> listener);

  // Stops taking connections and calls, and waits until the calls under way
  // have finished (connections accepted already, still in their handshake,
  // are served first).
  void GracefulStop();
  // Stops taking connections and calls and cancels the calls under way (a
  // graceful stop that still waits for them included); returns once their
  // handlers have returned.
  void Stop();

  // The full method names of every registered method.
  std::vector<std::string> Methods() const { return rpc_.Methods(); }

  // Whether this is the server of the internal socket.
  bool Internal() const { return internal_; }

 private:
  // Closes the listeners and waits until every Serve has returned, so that
  // no connection reaches the RPC server once it stops.
  void CloseListeners();

  rpc::Server rpc_;
  std::shared_ptr<listenmux::Mux> mux_;
  log::Logger logger_;
  const bool internal_;

  std::once_flag started_;
  Error start_err_;

  std::mutex mu_;
  std::condition_variable serving_done_;
  bool stopped_ = false;
  std::set<net::Listener*> listeners_;
  // Of the Serve calls under way: a graceful stop lets the connections
  // they accepted finish their handshake and be served, Stop cuts them.
  std::set<std::shared_ptr<listenmux::Handshakes>> handshakes_;
  int serving_ = 0;
};

}  // namespace ostrel::server

#endif  // OSTREL_INTERNAL_OSTREL_SERVER_SERVER_H_
