// The RPC servers of the process until the server factory with the
// interceptor chains takes their place: plain servers with the
// interceptors the start-up sequence gives, no TLS.
#ifndef OSTREL_INTERNAL_CLI_OSTREL_SERVERS_H_
#define OSTREL_INTERNAL_CLI_OSTREL_SERVERS_H_

#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/net.h"
#include "internal/grpc/listenmux/listenmux.h"
#include "internal/grpc/rpc/server.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::cli {

// Accepts the process's RPC connections and shuts the servers down as a group. ServerFactory
// builds each Server from two interceptor lists and keeps a shared reference, so a stop on the
// factory reaches the servers it created. One Server can serve several listeners, each in its own
// Serve call, over a single underlying RPC server. A stop closes the listeners first and then
// stops the RPC server, and the flags under mu_ let Serve tell a requested stop from a failure.
class Server final : public rpc::ServiceRegistrar {
 public:
  Server(rpc::ServerOptions opts, log::Logger logger)
      : server_(std::move(opts)), mux_(listenmux::InsecureCredentials()), logger_(std::move(logger)) {}

  void RegisterService(const rpc::ServiceDesc& desc, std::shared_ptr<void> impl) override {
    server_.RegisterService(desc, std::move(impl));
  }

  // Serves listener until the server stops; no error then.
  Error Serve(std::shared_ptr<net::Listener> listener) {
    {
      // The stopped check and the push share one lock, so a listener is either turned away here or
      // seen by CloseListeners. The block ends before serving begins, because holding mu_ while
      // serving would keep CloseListeners waiting.
      std::lock_guard lock(mu_);
      if (stopped_) return Error();
      // Only the first successful Serve starts the RPC server. If Start fails, started_ stays
      // false and the listener is not recorded, so a later Serve tries again.
      if (!started_) {
        if (Error err = server_.Start()) return err;
        started_ = true;
      }
      listeners_.push_back(listener);
    }
    Error err = listenmux::Serve(*listener, mux_, server_, {.logger = logger_});
    std::lock_guard lock(mu_);
    // Once a stop was requested, an error from the closed listener is an expected end and is
    // dropped.
    return stopped_ ? Error() : err;
  }

  void GracefulStop() {
    CloseListeners();
    server_.GracefulStop();
  }
  void Stop() {
    CloseListeners();
    server_.Stop();
  }

 private:
  void CloseListeners() {
    std::lock_guard lock(mu_);
    // Set before the listeners close, so a Serve call that ends because of the close finds the
    // flag.
    stopped_ = true;
    for (auto& l : listeners_) l->Close();
  }

  rpc::Server server_;
  listenmux::Mux mux_;
  log::Logger logger_;
  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
  std::vector<std::shared_ptr<net::Listener>> listeners_;
};

class ServerFactory {
 public:
  ServerFactory(const config::Cfg& cfg, log::Logger logger) : logger_(std::move(logger)) {}

  Result<std::shared_ptr<Server>> CreateExternal(bool secure, std::vector<rpc::UnaryServerInterceptor> unary,
                                                 std::vector<rpc::StreamServerInterceptor> stream) {
    // Refused before a server is built, so external_ gains no entry.
    if (secure) return std::unexpected(NewError("TLS listeners are not supported yet"));
    auto server = New(std::move(unary), std::move(stream));
    external_.push_back(server);
    return server;
  }
  Result<std::shared_ptr<Server>> CreateInternal(std::vector<rpc::UnaryServerInterceptor> unary,
                                                 std::vector<rpc::StreamServerInterceptor> stream) {
    auto server = New(std::move(unary), std::move(stream));
    internal_.push_back(server);
    return server;
  }

  // Internal servers are told to stop only after the call has returned for each external one.
  void GracefulStop() {
    for (auto& s : external_) s->GracefulStop();
    for (auto& s : internal_) s->GracefulStop();
  }
  void Stop() {
    for (auto& s : external_) s->Stop();
    for (auto& s : internal_) s->Stop();
  }

 private:
  std::shared_ptr<Server> New(std::vector<rpc::UnaryServerInterceptor> unary,
                              std::vector<rpc::StreamServerInterceptor> stream) {
    rpc::ServerOptions opts;
    opts.unary_interceptors = std::move(unary);
    opts.stream_interceptors = std::move(stream);
    return std::make_shared<Server>(std::move(opts), logger_);
  }

  log::Logger logger_;
  std::vector<std::shared_ptr<Server>> external_;
  std::vector<std::shared_ptr<Server>> internal_;
};

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_OSTREL_SERVERS_H_
