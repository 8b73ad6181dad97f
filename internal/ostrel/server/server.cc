/*
 * Runs one RPC server over many listeners and coordinates its shutdown. Each Serve call registers
 * its listener and handshakes under mu_, and CloseListeners waits for serving_ to reach zero
 * before either stop touches rpc_.
 */
#include "internal/ostrel/server/server.h"

namespace ostrel::server {

Server::Server(rpc::ServerOptions opts, std::shared_ptr<listenmux::Mux> mux, log::Logger logger, bool internal)
    : rpc_(std::move(opts)), mux_(std::move(mux)), logger_(std::move(logger)), internal_(internal) {}

Server::~Server() { Stop(); }

void Server::RegisterService(const rpc::ServiceDesc& desc, std::shared_ptr<void> impl) {
  rpc_.RegisterService(desc, std::move(impl));
}

Error Server::Serve(std::unique_ptr<net::Listener> listener) {
  auto handshakes = std::make_shared<listenmux::Handshakes>();
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      listener->Close();
      return ErrServerStopped;
    }
    listeners_.insert(listener.get());
    ++serving_;
    handshakes_.insert(handshakes);
  }
  // Services are registered by now; the first Serve builds the server.
  std::call_once(started_, [this] { start_err_ = rpc_.Start(); });
  Error err = start_err_;
  if (!err) {
    listenmux::ServeOptions serve_opts;
    serve_opts.logger = logger_;
    serve_opts.handshakes = handshakes;
    err = listenmux::Serve(*listener, *mux_, rpc_, serve_opts);
  }
  listener->Close();

  std::lock_guard lock(mu_);
  listeners_.erase(listener.get());
  handshakes_.erase(handshakes);
  --serving_;
  serving_done_.notify_all();
  // Closing the listeners makes accepting fail, so after a stop that error is the expected end and
  // is dropped.
  return stopped_ ? Error() : err;
}

void Server::CloseListeners() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  for (net::Listener* l : listeners_) l->Close();
  // The wait releases mu_, which each Serve needs to sign off.
  serving_done_.wait(lock, [&] { return serving_ == 0; });
}

void Server::GracefulStop() {
  CloseListeners();
  rpc_.GracefulStop();
}

void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    // Cut before CloseListeners: otherwise its wait, and that of a graceful stop under way, would
    // last until the handshakes finished.
    for (const auto& h : handshakes_) h->CutShort();
  }
  CloseListeners();
  rpc_.Stop();
}

}  // namespace ostrel::server
