// The router's start-up and shutdown: `kestrane serve`.
//
// Start assembles the router's parts for the per-repository election
// strategy, in this order: the database and its stores, the replication
// queue, the write-lock and transaction managers, the node connections
// (each a backchannel session whose callback server relays the node's
// side channels and takes its votes in the router's transactions), the
// health manager (whose first recorded check cycle the start-up waits
// for), the elector, the assignment store, the router,
// the coordinator and one RPC server per configured listener; then it
// serves the listeners and the metrics listener.
//
// The router keeps its state in PostgreSQL: a configuration with the
// in-memory replication queue is refused, as the health manager and the
// elector need the database.
//
// Thread safety: Start and Stop belong to one thread; the router serves on
// threads of its own.
#ifndef OSTREL_INTERNAL_CLI_KESTRANE_SERVE_H_
#define OSTREL_INTERNAL_CLI_KESTRANE_SERVE_H_

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/kestrane/config/config.h"
#include "internal/log/logger.h"

namespace ostrel::cli::kestrane {

class Router {
 public:
  // Not started: Start makes routers that run.
  Router() = default;
  // Builds the router and serves its listeners. Fails, having released
  // what it built, with the failing step's error.
  static Result<std::unique_ptr<Router>> Start(const Context& ctx, ostrel::kestrane::config::Config cfg,
                                               log::Logger logger);
  // Stops at once, if Stop did not.
  ~Router();

  // Stops the servers (gracefully: running calls finish) and every
  // background task.
  void Stop(bool graceful = true);

  // The addresses served: "unix:<path>", "tcp://<host:port>" and
  // "tls://<host:port>", as configured; the metrics listener's host:port.
  const std::vector<std::string>& Addresses() const { return addresses_; }
  const std::string& MetricsAddress() const { return metrics_address_; }

  class Parts;

 private:
  std::unique_ptr<Parts> parts_;
  std::vector<std::string> addresses_;
  std::string metrics_address_;
};

// `kestrane serve`: runs the router on the configuration file until SIGINT
// or SIGTERM, then stops gracefully. The exit code.
int Serve(const std::string& configPath);

}  // namespace ostrel::cli::kestrane

#endif  // OSTREL_INTERNAL_CLI_KESTRANE_SERVE_H_
