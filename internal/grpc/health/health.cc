/*
 * Keeps service statuses in a map under one mutex and answers single checks and lasting watches
 * from it. A change bumps version_ and signals changed_, which makes each Watch loop look its
 * service up again.
 */
#include "internal/grpc/health/health.h"

namespace ostrel::health {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

Server::Server() { statuses_[""] = HealthCheckResponse::SERVING; }

void Server::SetServingStatus(const std::string& service, ServingStatus status) {
  std::lock_guard lock(mu_);
  if (shutdown_) return;
  statuses_[service] = status;
  ++version_;
  changed_.notify_all();
}

void Server::SetAllLocked(ServingStatus status) {
  for (auto& [name, s] : statuses_) s = status;
  ++version_;
  changed_.notify_all();
}

void Server::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  SetAllLocked(HealthCheckResponse::NOT_SERVING);
}

void Server::Resume() {
  std::lock_guard lock(mu_);
  shutdown_ = false;
  SetAllLocked(HealthCheckResponse::SERVING);
}

Result<HealthCheckResponse> Server::Check(const Context&, const HealthCheckRequest& req) {
  std::lock_guard lock(mu_);
  auto it = statuses_.find(req.service());
  if (it == statuses_.end()) return std::unexpected(status::Errorf(codes::NotFound, "unknown service"));
  HealthCheckResponse resp;
  resp.set_status(it->second);
  return resp;
}

Error Server::Watch(const HealthCheckRequest& req, rpc::ServerWriter<HealthCheckResponse>& stream) {
  const Context& ctx = stream.context();
  // Wake the wait below when the call ends.
  ContextCallback wake = ctx.OnDone([this] {
    // Taking mu_ keeps this signal from falling between the waiter's test of ctx.Done() and its
    // sleep, where it would be lost.
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  // Empty at first, so the first pass sends a status even for an unknown service.
  std::optional<ServingStatus> last;
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = statuses_.find(req.service());
    const ServingStatus current = it == statuses_.end() ? HealthCheckResponse::SERVICE_UNKNOWN : it->second;
    if (current != last) {
      last = current;
      HealthCheckResponse resp;
      resp.set_status(current);
      // Sending without mu_ keeps a slow client from blocking status changes; the loop then looks
      // up again, as the status may have moved meanwhile.
      lock.unlock();
      if (Error err = stream.Send(resp)) return err;
      lock.lock();
      continue;
    }
    const uint64_t seen = version_;
    changed_.wait(lock, [&] { return version_ != seen || ctx.Done(); });
    if (ctx.Done()) return status::Errorf(codes::Canceled, "Stream has ended.");
  }
}

}  // namespace ostrel::health
