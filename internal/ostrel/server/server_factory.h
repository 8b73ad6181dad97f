// OstrelServerFactory builds every RPC server of the repository server
// process: one external server per outside listener (Unix socket, TCP, TLS)
// and one internal server for the internal socket, and stops them at the
// end, external ones first.
//
// The factory fixes what every call passes through: the transport (TLS on
// a secure server, then the choice between a backchannel session and a
// plain RPC connection), the stats handlers (a span per call; payload
// counting and the request log line written at the call's end), keepalive
// (a client may ping every 10 seconds, also without calls; the server pings
// after 5 idle minutes) and, above all, the interceptor chain, outermost
// first:
//
//   correlation ID, request information, RPC metrics, custom log fields,
//   request logging (for the methods the request-log filter selects), error
//   reporting, aborted-call mapping, context-error mapping, token
//   authentication, concurrency limits (each limit handler in turn), cost,
//   disk-cache invalidation (when there is a cache), crash recovery, the interceptors the caller
//   adds per server (burden monitor; on external servers MVCC migration),
//   then on external servers housekeeping, the MVCC cache and the
//   transaction middleware, and on the internal server the MVCC hook cache.
//
// Unary and streaming calls pass the same members in the same order.
//
// Thread safety: New, CreateExternal and CreateInternal are called by the
// start-up thread only; GracefulStop and Stop may be called from any thread
// once the servers exist (Stop cuts a graceful stop under way short).
#ifndef OSTREL_INTERNAL_OSTREL_SERVER_SERVER_FACTORY_H_
#define OSTREL_INTERNAL_OSTREL_SERVER_SERVER_FACTORY_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/cache/cache.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/middleware/housekeeping/housekeeping.h"
#include "internal/grpc/middleware/limithandler/limithandler.h"
#include "internal/grpc/middleware/mvcc/cache.h"
#include "internal/grpc/rpc/service.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/server/server.h"

namespace ostrel::server {

// The unary and the stream form of one member of the chain.
struct Middleware {
  rpc::UnaryServerInterceptor unary;
  rpc::StreamServerInterceptor stream;
};

// Interceptors appended last on external servers.
struct TransactionMiddleware {
  std::vector<rpc::UnaryServerInterceptor> UnaryInterceptors;
  std::vector<rpc::StreamServerInterceptor> StreamInterceptors;
};

// The interceptors a caller adds to one server, in member 14 of the chain.
struct serverConfig {
  std::vector<rpc::UnaryServerInterceptor> unaryInterceptors;
  std::vector<rpc::StreamServerInterceptor> streamInterceptors;
};
using Option = std::function<void(serverConfig&)>;

Option WithUnaryInterceptor(rpc::UnaryServerInterceptor interceptor);
Option WithStreamInterceptor(rpc::StreamServerInterceptor interceptor);

// Sees each member of a chain that the factory makes as the chain is built,
// by name ("correlation", "request information", ..., "housekeeping", "MVCC
// cache", "MVCC hook cache"; not the per-server options or the transaction
// middleware), and returns the member the server uses: a way for tests to
// follow calls through the chain.
using ChainMemberHook = std::function<Middleware(std::string_view name, Middleware member)>;

// The transport of a secure server: TLS with the configured key pair and
// minimum version (TLS 1.2 when unset), offering only secure cipher
// suites, ALPN not required. Fails when the key pair cannot be read.
Result<std::shared_ptr<listenmux::TransportCredentials>> NewTLSServerCredentials(const config::TLS& tls);

class OstrelServerFactory {
 public:
  // Each limit handler contributes its interceptors, in list order. The
  // housekeeping middleware and the MVCC cache interceptor may be absent
  // (null); their members are then left out. One MVCC cache interceptor
  // serves every server, so the internal server's hook calls find the caches
  // of the external servers' calls.
  OstrelServerFactory(config::Cfg cfg, log::Logger logger, std::shared_ptr<backchannel::Registry> registry,
                      std::shared_ptr<cache::Invalidator> cacheInvalidator,
                      std::vector<std::shared_ptr<limithandler::LimiterMiddleware>> limitHandlers,
                      TransactionMiddleware txMiddleware,
                      std::shared_ptr<middleware::housekeeping::Middleware> housekeepingMiddleware,
                      std::shared_ptr<middleware::mvcc::CacheInterceptor> mvccMiddleware);
  ~OstrelServerFactory();
  OstrelServerFactory(const OstrelServerFactory&) = delete;
  OstrelServerFactory& operator=(const OstrelServerFactory&) = delete;

  // One server, not serving yet and without services; secure asks for TLS
  // (external servers only). Fails only when the TLS key pair cannot be
  // loaded: "error reading certificate and key paths: %w".
  Result<std::shared_ptr<Server>> New(bool external, bool secure, const std::vector<Option>& opts = {});
  // New, with the server kept for the stops.
  Result<std::shared_ptr<Server>> CreateExternal(bool secure, const std::vector<Option>& opts = {});
  Result<std::shared_ptr<Server>> CreateInternal(const std::vector<Option>& opts = {});

  // Drains every external server (in parallel), then every internal one, so
  // that hook calls of an external call still running are served.
  void GracefulStop();
  // Stops every external server, then every internal one, without waiting
  // for calls to finish.
  void Stop();

  void SetChainMemberHook(ChainMemberHook hook) { chain_hook_ = std::move(hook); }

 private:
  std::vector<std::pair<std::string, Middleware>> Chain(bool external, const serverConfig& options) const;

  std::shared_ptr<backchannel::Registry> registry_;
  std::shared_ptr<cache::Invalidator> cacheInvalidator_;
  std::vector<std::shared_ptr<limithandler::LimiterMiddleware>> limitHandlers_;
  config::Cfg cfg_;
  log::Logger logger_;
  std::vector<std::shared_ptr<Server>> externalServers_;
  std::vector<std::shared_ptr<Server>> internalServers_;
  TransactionMiddleware txMiddleware_;
  std::shared_ptr<middleware::housekeeping::Middleware> housekeepingMiddleware_;
  std::shared_ptr<middleware::mvcc::CacheInterceptor> mvccMiddleware_;
  ChainMemberHook chain_hook_;
};

std::shared_ptr<OstrelServerFactory> NewOstrelServerFactory(
    config::Cfg cfg, log::Logger logger, std::shared_ptr<backchannel::Registry> registry,
    std::shared_ptr<cache::Invalidator> cacheInvalidator,
    std::vector<std::shared_ptr<limithandler::LimiterMiddleware>> limitHandlers, TransactionMiddleware txMiddleware,
    std::shared_ptr<middleware::housekeeping::Middleware> housekeepingMiddleware,
    std::shared_ptr<middleware::mvcc::CacheInterceptor> mvccMiddleware);

}  // namespace ostrel::server

#endif  // OSTREL_INTERNAL_OSTREL_SERVER_SERVER_FACTORY_H_
