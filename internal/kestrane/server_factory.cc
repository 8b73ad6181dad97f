#include "internal/kestrane/server_factory.h"

#include <map>
#include <set>
#include <thread>

#include "corvik/correlation/grpc/grpc.h"
#include "grpc/health/v1/health.ostrel.h"
#include "grpc/reflection/v1alpha/reflection.ostrel.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/client/dial.h"
#include "internal/grpc/grpcmetrics/grpcmetrics.h"
#include "internal/grpc/grpcstats/grpcstats.h"
#include "internal/grpc/health/health.h"
#include "internal/grpc/listenmux/listenmux.h"
#include "internal/grpc/middleware/customfieldshandler/customfieldshandler.h"
#include "internal/grpc/middleware/loghandler/loghandler.h"
#include "internal/grpc/middleware/panichandler/panichandler.h"
#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"
#include "internal/grpc/middleware/sentryhandler/sentryhandler.h"
#include "internal/grpc/middleware/statushandler/statushandler.h"
#include "internal/grpc/reflection/reflection.h"
#include "internal/kestrane/middleware/middleware.h"
#include "internal/kestrane/repository_handlers.h"
#include "internal/kestrane/service/info/server.h"
#include "internal/kestrane/service/server/server.h"
#include "internal/kestrane/service/transaction/server.h"
#include "internal/log/interceptors.h"
#include "internal/ostrel/server/auth/auth.h"
#include "internal/structerr/structerr.h"
#include "internal/tracing/stats.h"
#include "kestrane.ostrel.h"
#include "server.ostrel.h"
#include "transaction.ostrel.h"

namespace ostrel::kestrane {

namespace {

using server::Middleware;

// Passes registrations on and notes the services' names, for reflection,
// and the full names of their methods.
class RecordingRegistrar final : public rpc::ServiceRegistrar {
 public:
  explicit RecordingRegistrar(rpc::ServiceRegistrar& inner) : inner_(inner) {}
  void RegisterService(const rpc::ServiceDesc& desc, std::shared_ptr<void> impl) override {
    names_.insert(desc.service_name);
    for (const rpc::MethodDesc& m : desc.methods) methods_.insert("/" + desc.service_name + "/" + m.name);
    inner_.RegisterService(desc, std::move(impl));
  }
  std::set<std::string>& names() { return names_; }
  const std::set<std::string>& methods() const { return methods_; }

 private:
  rpc::ServiceRegistrar& inner_;
  std::set<std::string> names_;
  std::set<std::string> methods_;
};

// Registers the proxy for every method of the schema that the router does
// not serve itself. The server's fallback would take these calls too, but
// on the library's callback API, which costs each call a thread of its own
// and a hand-over between threads for every read and write; registered
// methods run on the server's own threads. The fallback keeps the methods
// the schema does not know.
void registerProxiedMethods(RecordingRegistrar& server, const protoregistry::Registry& registry,
                            const rpc::StreamHandler& proxied) {
  std::map<std::string, std::map<std::string, rpc::StreamHandler>> byService;
  for (const auto& mi : registry.Methods()) {
    if (server.methods().contains(mi.FullMethodName())) continue;
    byService[mi.Package() + "." + mi.Service()].emplace(mi.Method(), proxied);
  }
  for (const auto& [service, handlers] : byService) proxy::RegisterStreamHandlers(server, service, handlers);
}

void registerServices(rpc::ServiceRegistrar& registrar, const Dependencies& deps,
                      const protoregistry::Registry& registry) {
  RecordingRegistrar server(registrar);
  RegisterServerServiceServer(server, service::server::NewServer(deps.Config, deps.Logger, deps.Conns, deps.Checks));
  RegisterKestraneInfoServiceServer(server,
                                    service::info::NewServer(deps.Config, deps.Logger, deps.RepositoryStore,
                                                             deps.AssignmentStore, deps.Conns, deps.PrimaryGetter));
  // Servers vote over their backchannel sessions only; on the listeners,
  // which clients reach, every call is refused.
  RegisterRefTransactionServer(server, std::make_shared<transaction::Server>(deps.TxMgr, std::nullopt));
  grpc::health::v1::RegisterHealthServer(
      server, std::make_shared<auth::UnauthenticatedHealthService>(std::make_shared<health::Server>()));
  // Reflection lists what the router serves: its own services and every
  // service it proxies.
  std::set<std::string>& names = server.names();
  if (deps.Registry != nullptr) {
    for (const auto& mi : deps.Registry->Methods()) names.insert(mi.Package() + "." + mi.Service());
  }
  names.insert(grpc::reflection::v1alpha::ServerReflection_ServiceDesc().service_name);
  grpc::reflection::v1alpha::RegisterServerReflectionServer(
      server, std::make_shared<reflection::Server>(std::vector<std::string>(names.begin(), names.end())));
  // Under the per-repository strategy the router answers a few repository
  // RPCs from its database; under the others they are proxied like the rest.
  if (deps.Config.failover.election_strategy == config::ElectionStrategyPerRepository) {
    RegisterRepositoryHandlers(server, deps);
  }
  registerProxiedMethods(server, registry, proxy::TransparentHandler(deps.Director));
}

}  // namespace

ServerOption WithUnaryInterceptor(rpc::UnaryServerInterceptor interceptor) {
  return [interceptor = std::move(interceptor)](serverConfig& cfg) { cfg.unaryInterceptors.push_back(interceptor); };
}

ServerOption WithStreamInterceptor(rpc::StreamServerInterceptor interceptor) {
  return [interceptor = std::move(interceptor)](serverConfig& cfg) { cfg.streamInterceptors.push_back(interceptor); };
}

void warnDupeAddrs(const log::Logger& logger, const config::Config& conf) {
  bool fishy = false;
  for (const auto& vs : conf.virtual_storages) {
    std::set<std::string> addrs;
    for (const auto& node : vs.nodes) {
      if (!addrs.insert(node.address).second) {
        fishy = true;
        logger.WithField("conflicting_address", node.address)
            .Warn("more than one backend node is hosted at same address");
      }
    }
    if (fishy) logger.Warn("your Kestrane configuration may not offer actual redundancy");
  }
}

Result<std::shared_ptr<server::Server>> NewGRPCServer(const Dependencies& deps, bool secure,
                                                      const std::vector<ServerOption>& opts,
                                                      const ChainMemberHook& hook) {
  std::shared_ptr<listenmux::TransportCredentials> creds = listenmux::InsecureCredentials();
  if (secure) {
    auto tls = server::NewTLSServerCredentials(deps.Config.tls);
    if (!tls) return std::unexpected(Errorf("load certificate key pair: %w", tls.error()));
    creds = std::move(*tls);
  }

  serverConfig options;
  for (const ServerOption& opt : opts) opt(options);

  // The request line waits in the call's context until the call has ended;
  // the per-call log handler writes it then.
  const log::MessageProducer producer =
      loghandler::MessageProducer(loghandler::PropagationMessageProducer(log::DefaultMessageProducer),
                                  {customfieldshandler::FieldsProducer, structerr::FieldsProducer});
  log::ServerInterceptorOptions log_opts;
  log_opts.message_producer = producer;
  log_opts.decider = log::MatchRequestLogMethod;
  grpcmetrics::ServerMetrics& metrics = grpcmetrics::DefaultServerMetrics();
  const protoregistry::Registry& registry =
      deps.Registry != nullptr ? *deps.Registry : protoregistry::OstrelProtoPreregistered();
  const log::Logger& logger = deps.Logger;

  const std::vector<std::pair<std::string, rpc::UnaryServerInterceptor>> unary = {
      {"correlation", grpccorrelation::UnaryServerCorrelationInterceptor()},
      {"request information", requestinfohandler::UnaryInterceptor()},
      {"custom log fields", customfieldshandler::UnaryInterceptor()},
      {"RPC metrics", metrics.UnaryServerInterceptor()},
      {"request logging",
       log::UnaryServerInterceptor(logger.WithField("component", "kestrane.UnaryServerInterceptor"), log_opts)},
      {"error reporting", sentryhandler::UnaryLogHandler()},
      {"context-error mapping", statushandler::Unary()},
      {"crash recovery", panichandler::UnaryPanicHandler(logger)},
      {"method types", middleware::MethodTypeUnaryInterceptor(registry, logger)},
      {"authentication", auth::UnaryServerInterceptor(deps.Config.auth)},
  };
  const std::vector<std::pair<std::string, rpc::StreamServerInterceptor>> stream = {
      {"correlation", grpccorrelation::StreamServerCorrelationInterceptor()},
      {"method types", middleware::MethodTypeStreamInterceptor(registry, logger)},
      {"request information", requestinfohandler::StreamInterceptor()},
      {"custom log fields", customfieldshandler::StreamInterceptor()},
      {"RPC metrics", metrics.StreamServerInterceptor()},
      {"request logging",
       log::StreamServerInterceptor(logger.WithField("component", "kestrane.StreamServerInterceptor"), log_opts)},
      {"error reporting", sentryhandler::StreamLogHandler()},
      {"context-error mapping", statushandler::Stream()},
      {"authentication", auth::StreamServerInterceptor(deps.Config.auth)},
      {"crash recovery", panichandler::StreamPanicHandler(logger)},
  };

  rpc::ServerOptions server_opts;
  // A span per call, opened before any member of the chain runs; the log
  // line is written when the call ends.
  const tracing::ServerStatsHandler tracing = tracing::NewGRPCServerStatsHandler();
  server_opts.stats_handlers.push_back(std::make_shared<loghandler::PerRPCLogHandler>(
      std::make_shared<grpcstats::PayloadBytes>(), std::vector<loghandler::FieldsProducer>{grpcstats::FieldsProducer}));
  server_opts.unary_interceptors.push_back(tracing.unary);
  server_opts.stream_interceptors.push_back(tracing.stream);
  for (const auto& [name, member] : unary) {
    rpc::UnaryServerInterceptor m = member;
    if (hook) m = hook(name, Middleware{m, nullptr}).unary;
    if (m) server_opts.unary_interceptors.push_back(std::move(m));
  }
  for (const auto& [name, member] : stream) {
    rpc::StreamServerInterceptor m = member;
    if (hook) m = hook(name, Middleware{nullptr, m}).stream;
    if (m) server_opts.stream_interceptors.push_back(std::move(m));
  }
  for (auto& m : options.unaryInterceptors) server_opts.unary_interceptors.push_back(m);
  for (auto& m : options.streamInterceptors) server_opts.stream_interceptors.push_back(m);
  // Every method the router does not serve itself goes to the proxy.
  server_opts.unknown_service_handler = proxy::TransparentHandler(deps.Director);
  // Clients may ping every 10 seconds, also without calls; the server pings
  // after 5 idle minutes.
  server_opts.min_client_ping_interval = 10 * kSecond;
  server_opts.permit_pings_without_calls = true;
  server_opts.keepalive_time = 5 * kMinute;

  // Any listener takes backchannel sessions, each with a registry of its
  // server's own.
  auto mux = std::make_shared<listenmux::Mux>(std::move(creds));
  rpc::DialOptions dial_back;
  client::UnaryInterceptor()(dial_back);
  mux->Register(std::make_shared<backchannel::ServerHandshaker>(logger, std::make_shared<backchannel::Registry>(),
                                                                std::move(dial_back)));

  warnDupeAddrs(logger, deps.Config);
  auto srv = std::make_shared<server::Server>(std::move(server_opts), std::move(mux), logger);
  registerServices(*srv, deps, registry);
  return srv;
}

Result<std::shared_ptr<server::Server>> ServerFactory::Create(bool secure) {
  std::lock_guard lock(mtx_);
  auto srv = NewGRPCServer(deps_, secure, opts_, hook_);
  if (!srv) return srv;
  (secure ? secure_ : insecure_).push_back(*srv);
  return srv;
}

std::vector<std::shared_ptr<server::Server>> ServerFactory::all() {
  std::lock_guard lock(mtx_);
  std::vector<std::shared_ptr<server::Server>> out = secure_;
  out.insert(out.end(), insecure_.begin(), insecure_.end());
  return out;
}

void ServerFactory::GracefulStop() {
  std::vector<std::jthread> stops;
  for (const auto& s : all()) stops.emplace_back([s] { s->GracefulStop(); });
}

void ServerFactory::Stop() {
  for (const auto& s : all()) s->Stop();
}

std::shared_ptr<ServerFactory> NewServerFactory(Dependencies deps, std::vector<ServerOption> opts) {
  return std::make_shared<ServerFactory>(std::move(deps), std::move(opts));
}

}  // namespace ostrel::kestrane
