// The router's start-up and shutdown: `kestrane serve`.
//
// The router's parts are assembled in a fixed order: the stores and the
// replication queue, the node error tracker, the write-lock and transaction
// managers, the node connections (each a backchannel session whose callback
// server relays the node's side channels and takes its votes in the
// router's transactions), health checking and primary election (the
// start-up waits for the first recorded health pass), the router, the
// metadata verifier, the recovery of pending transactions, the coordinator,
// the replication manager, the RPC server factory and the metrics
// collectors. Once the listeners are up, the background tasks start:
// replication backlog, stale jobs, lock clean-up, reconciler and repository
// cleaner. Release goes in reverse: the servers stop, the background tasks
// are cancelled and joined, and only then are the node connections and the
// database closed.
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
#include "internal/cli/kestrane/app.h"
#include "internal/kestrane/config/config.h"
#include "internal/log/logger.h"

namespace prometheus {
class Registry;
}  // namespace prometheus

namespace ostrel::cli::kestrane {

// The listeners of a configuration, in a fixed order (unix, tcp, tls): a
// value without a schema takes its key's. "no listening addresses were
// provided, unable to start" without any; "same address can't be used for
// different schemas %q" when two share an address.
struct Listener {
  std::string Name;  // the schema
  std::string Addr;
};
Result<std::vector<Listener>> getStarterConfigs(const ostrel::kestrane::config::Config& cfg);

// Refuses what the router cannot run: the per-repository election with the
// in-memory queue and failover disabled has no database to record health,
// elections and assignments in.
Error checkServeConfig(const ostrel::kestrane::config::Config& cfg);

class Router {
 public:
  // Not started: Start makes routers that run.
  Router() = default;
  // Builds the router, serves its listeners on sockets of its own and
  // starts the background tasks. Its metrics go to registries of its own.
  // Fails, having released what it built, with the failing step's error.
  // background false leaves out the background tasks (replication,
  // reconciliation, clean-ups), for callers that look at the state the
  // calls alone leave.
  static Result<std::unique_ptr<Router>> Start(const Context& ctx, ostrel::kestrane::config::Config cfg,
                                               log::Logger logger, bool background = true);
  // Stops at once, if Stop did not.
  ~Router();

  // Stops the servers (gracefully: running calls finish), then every
  // background task, then closes the node connections and the database.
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

// `kestrane serve` once the configuration was read: sets up logging on
// standard output, runs the router until TERM, INT or HUP (a signal during
// the start-up ends it too), then stops gracefully within
// graceful_stop_timeout. The exit status: 0 after a graceful stop, 1 on
// any failure (logged with "Kestrane shutdown").
// secrets (when given) are filtered out of every log record.
int Serve(const std::string& appName, const ostrel::kestrane::config::Config& cfg, const Secrets* secrets);

}  // namespace ostrel::cli::kestrane

#endif  // OSTREL_INTERNAL_CLI_KESTRANE_SERVE_H_
