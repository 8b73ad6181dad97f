// The router's RPC servers: one per listener, each with the same chains,
// options and services, so that the router looks to clients like one
// repository server.
//
// Every call of a method that a server does not register itself goes,
// through the same interceptor chains, to the transparent proxy, which asks
// the coordinator's director where to send it. Each server registers the
// router's own services (server information, router information, reference
// transactions, health, reflection). Connections on any listener may open
// a multiplexed backchannel session.
//
// The chains, outermost first. Unary calls: correlation ID, request
// information, custom log fields, RPC metrics, request logging (for the
// methods the request-log filter selects), error reporting, context-error
// mapping, crash recovery, method-type counting, token authentication,
// then the options' interceptors. Streams: correlation ID, method-type
// counting, request information, custom log fields, RPC metrics, request
// logging, error reporting, context-error mapping, token authentication,
// crash recovery, then the options' interceptors.
//
// Thread safety: Create may be called from several threads; GracefulStop
// from any thread once the servers exist.
#ifndef OSTREL_INTERNAL_KESTRANE_SERVER_FACTORY_H_
#define OSTREL_INTERNAL_KESTRANE_SERVER_FACTORY_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/kestrane/config/config.h"
#include "internal/kestrane/coordinator.h"
#include "internal/kestrane/datastore/replication_queue.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/kestrane/router.h"
#include "internal/kestrane/service/checks.h"
#include "internal/kestrane/transactions/manager.h"
#include "internal/log/logger.h"
#include "internal/ostrel/server/server.h"
#include "internal/ostrel/server/server_factory.h"
#include "proxy/proxy.h"

namespace ostrel::kestrane {

// Everything the servers need, filled by the start-up.
struct Dependencies {
  config::Config Config;
  log::Logger Logger;
  std::shared_ptr<kestrane::Coordinator> Coordinator;
  proxy::StreamDirector Director;
  std::shared_ptr<transactions::Manager> TxMgr;
  std::shared_ptr<datastore::ReplicationEventQueue> Queue;
  std::shared_ptr<datastore::RepositoryStore> RepositoryStore;
  std::shared_ptr<nodes::AssignmentStore> AssignmentStore;
  std::shared_ptr<kestrane::Router> Router;
  const protoregistry::Registry* Registry = nullptr;
  nodes::Connections Conns;
  std::shared_ptr<nodes::PrimaryGetter> PrimaryGetter;
  // The start-up checks the readiness RPC runs.
  std::vector<service::CheckFunc> Checks;
};

// Interceptors appended after the built-in chains.
struct serverConfig {
  std::vector<rpc::UnaryServerInterceptor> unaryInterceptors;
  std::vector<rpc::StreamServerInterceptor> streamInterceptors;
};
using ServerOption = std::function<void(serverConfig&)>;
ServerOption WithUnaryInterceptor(rpc::UnaryServerInterceptor interceptor);
ServerOption WithStreamInterceptor(rpc::StreamServerInterceptor interceptor);

// Sees each member of the chains as a server is built, by name
// ("correlation", "request information", "custom log fields", "RPC
// metrics", "request logging", "error reporting", "context-error mapping",
// "crash recovery", "method types", "authentication"), once for the unary
// chain (only its unary form set) and once for the stream chain, and
// returns the member the server uses: for tests that follow calls through
// the chains.
using ChainMemberHook = std::function<server::Middleware(std::string_view name, server::Middleware member)>;

// One server, not serving yet; a secure one terminates TLS with the
// configured key pair ("load certificate key pair: %w" when it cannot be
// read).
Result<std::shared_ptr<server::Server>> NewGRPCServer(const Dependencies& deps, bool secure,
                                                      const std::vector<ServerOption>& opts = {},
                                                      const ChainMemberHook& hook = nullptr);

// Logs a warning for every node whose address an earlier node of its
// virtual storage has, and that the configuration may then not offer real
// redundancy.
void warnDupeAddrs(const log::Logger& logger, const config::Config& conf);

class ServerFactory {
 public:
  explicit ServerFactory(Dependencies deps, std::vector<ServerOption> opts = {})
      : deps_(std::move(deps)), opts_(std::move(opts)) {}

  // Builds a server for a TLS listener (secure) or another one, and keeps it.
  Result<std::shared_ptr<server::Server>> Create(bool secure);
  // Stops every server gracefully, in parallel; returns once all have.
  void GracefulStop();
  // Stops every server at once.
  void Stop();

  void SetChainMemberHook(ChainMemberHook hook) { hook_ = std::move(hook); }

 private:
  // TLS servers first, then the others.
  std::vector<std::shared_ptr<server::Server>> all();

  std::mutex mtx_;
  Dependencies deps_;
  std::vector<std::shared_ptr<server::Server>> secure_;
  std::vector<std::shared_ptr<server::Server>> insecure_;
  std::vector<ServerOption> opts_;
  ChainMemberHook hook_;
};

std::shared_ptr<ServerFactory> NewServerFactory(Dependencies deps, std::vector<ServerOption> opts = {});

}  // namespace ostrel::kestrane

#endif  // OSTREL_INTERNAL_KESTRANE_SERVER_FACTORY_H_
