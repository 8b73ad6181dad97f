#include "internal/cli/kestrane/serve.h"

#include <signal.h>

#include <atomic>

#include "corvik/monitoring/monitoring.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/grpc/sidechannel/sidechannel.h"
#include "internal/helper/ticker.h"
#include "internal/kestrane/coordinator.h"
#include "internal/kestrane/datastore/assignment_store.h"
#include "internal/kestrane/datastore/pending_transactions.h"
#include "internal/kestrane/datastore/replication_queue.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/kestrane/datastore/write_lock.h"
#include "internal/kestrane/nodes/health_manager.h"
#include "internal/kestrane/nodes/kestrane_name.h"
#include "internal/kestrane/nodes/manager.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/kestrane/nodes/per_repository_elector.h"
#include "internal/kestrane/node_manager_router.h"
#include "internal/kestrane/per_repository_router.h"
#include "internal/kestrane/server_factory.h"
#include "internal/kestrane/service/checks.h"
#include "internal/kestrane/service/transaction/server.h"
#include "internal/kestrane/transactions/manager.h"
#include "transaction.ostrel.h"

namespace ostrel::cli::kestrane {

namespace k = ::ostrel::kestrane;
namespace wxsql = ::ostrel::kestrane::wxsql;

class Router::Parts {
 public:
  ~Parts() { Shutdown(false); }

  void Shutdown(bool graceful) {
    if (factory) graceful ? factory->GracefulStop() : factory->Stop();
    serving.clear();  // each Serve returns, closing its listener, once its server stopped
    if (metrics) metrics->Close();
    if (metrics_thread.joinable()) metrics_thread.join();
    metrics.reset();
    cancel();
    background.clear();
    // The node manager owns its connections: stopping it closes them once
    // its electors' passes have ended.
    if (mgr) mgr->Stop();
    mgr.reset();
    if (nodes) nodes->Close();
    nodes.reset();
    if (db) db->Close();
    db.reset();
    factory.reset();
  }

  Context ctx;
  CancelFunc cancel = [] {};
  std::shared_ptr<wxsql::DB> db;
  std::optional<k::nodes::NodeSet> nodes;  // dialled for per-repository election only
  std::shared_ptr<k::nodes::Mgr> mgr;       // the legacy strategies' node manager
  std::shared_ptr<k::ServerFactory> factory;
  std::shared_ptr<net::Listener> metrics;
  std::jthread metrics_thread;
  std::vector<std::jthread> serving;
  std::vector<std::jthread> background;
};

namespace {

Result<std::unique_ptr<net::Listener>> listenOn(std::string_view network, const std::string& address) {
  if (network == "unix") (void)::unlink(address.c_str());
  return net::Listen(network, address);
}

}  // namespace

Result<std::unique_ptr<Router>> Router::Start(const Context& parent, k::config::Config cfg, log::Logger logger) {
  if (!cfg.allow_legacy_electors) cfg.failover.election_strategy = std::string(k::config::ElectionStrategyPerRepository);
  const bool legacy = cfg.failover.election_strategy != k::config::ElectionStrategyPerRepository;
  if (cfg.memory_queue_enabled) {
    return std::unexpected(NewError("the per-repository election needs the database: memory_queue_enabled is not supported"));
  }

  auto router = std::make_unique<Router>();
  router->parts_ = std::make_unique<Parts>();
  Parts& p = *router->parts_;
  std::tie(p.ctx, p.cancel) = WithCancel(parent);
  const Context& ctx = p.ctx;

  auto db = wxsql::OpenDB(ctx, cfg.db);
  if (!db) return std::unexpected(Errorf("sql open: %w", db.error()));
  p.db = *db;
  const auto storages = cfg.StorageNames();
  auto rs = k::datastore::NewPostgresRepositoryStore(p.db, storages);
  auto queue = std::make_shared<k::datastore::PostgresReplicationEventQueue>(p.db);
  const std::string name = k::nodes::GenerateKestraneName(logger, cfg);
  auto pts = k::datastore::NewPostgresPendingTransactionStore(p.db, name);
  // Reads ask the store for consistent storages; the cache in front of it
  // is not wired in yet.

  auto writeLocks = k::datastore::NewRepoReferenceWriteLockManager(ctx, p.db, cfg.db, logger);
  auto txMgr = std::make_shared<k::transactions::Manager>(logger, writeLocks, cfg);

  // Each node session's callback server relays the side channels the node
  // opens and takes that node's votes in the router's transactions.
  auto sidechannels = sidechannel::NewRegistry();
  const backchannel::Configuration sessions{cfg.yamux.maximum_stream_window_size_bytes,
                                            static_cast<int>(cfg.yamux.accept_backlog), 5 * kMinute};
  auto handshakerFor = [logger, txMgr, sidechannels, sessions](const k::config::Node& node) {
    return std::make_shared<backchannel::ClientHandshaker>(
        logger,
        [txMgr, sidechannels, storage = node.storage]() -> Result<backchannel::CallbackServer> {
          auto server = std::make_shared<rpc::Server>();
          RegisterRefTransactionServer(*server, std::make_shared<k::transaction::Server>(txMgr, storage));
          if (Error err = server->Start()) return std::unexpected(err);
          return backchannel::CallbackServer{server,
                                             {{sidechannel::kMagic, sidechannel::NewServerHandshaker(sidechannels)}}};
        },
        sessions);
  };

  const protoregistry::Registry& registry = protoregistry::OstrelProtoPreregistered();
  std::shared_ptr<k::Router> route;
  std::shared_ptr<k::nodes::PrimaryGetter> primaryGetter;
  std::shared_ptr<k::nodes::AssignmentStore> assignments;
  k::nodes::Connections conns;
  if (legacy) {
    if (cfg.failover.enabled) {
      logger.WithField("election_strategy", cfg.failover.election_strategy).Warn("Deprecated election strategy in use");
    }
    auto mgr = k::nodes::NewManagerWithHandshakers(logger, cfg, p.db, rs, nullptr, registry, nullptr, handshakerFor,
                                                   sidechannels);
    if (!mgr) return std::unexpected(mgr.error());
    p.mgr = *mgr;
    conns = k::nodes::NodeSetFromNodeManager(*p.mgr).Connections();
    route = k::NewNodeManagerRouter(p.mgr, rs);
    primaryGetter = p.mgr;
    assignments = k::nodes::NewDisabledAssignmentStore(cfg.virtual_storages);
    p.mgr->Start(cfg.failover.bootstrap_interval, cfg.failover.monitor_interval);
  } else {
    auto nodeSet = k::nodes::DialNodesWithHandshakers(ctx, cfg.virtual_storages, registry, nullptr, handshakerFor,
                                                     sidechannels, logger);
    if (!nodeSet) return std::unexpected(Errorf("dial nodes: %w", nodeSet.error()));
    p.nodes = std::move(*nodeSet);

    auto health = std::make_shared<k::nodes::HealthManager>(logger, p.db, name,
                                                            p.nodes->HealthClients(), cfg.failover.health_check_timeout);
    p.background.emplace_back([health, logger, ctx] {
      auto ticker = helper::NewTimerTicker(kSecond);
      if (Error err = health->Run(ctx, *ticker); err && !ctx.Err()) {
        logger.WithError(err).Error("health manager exited");
      }
    });
    if (auto first = health->Updated().Recv(ctx); !first) return std::unexpected(first.error());

    auto elector = k::nodes::NewPerRepositoryElector(logger, p.db);
    assignments = std::make_shared<k::datastore::AssignmentStore>(p.db, storages);
    std::map<std::string, int> factors;
    for (const auto& [vs, factor] : cfg.DefaultReplicationFactors()) factors[vs] = static_cast<int>(factor);
    route = k::NewPerRepositoryRouter(p.nodes->Connections(), elector, health, k::nodes::NewLockedRandom(), rs,
                                      assignments, rs, factors);
    primaryGetter = elector;
    conns = p.nodes->Connections();
  }
  logger.WithField("election_strategy", cfg.failover.election_strategy).Info("election strategy");
  logger.Info("background started: ostrel nodes health monitoring");

  auto coordinator = k::NewCoordinator(logger, queue, rs, pts, route, txMgr, cfg, registry);

  k::Dependencies deps;
  deps.Config = cfg;
  deps.Logger = logger;
  deps.Coordinator = coordinator;
  deps.Director = [coordinator](const Context& c, std::string_view method, proxy::StreamPeeker& peeker) {
    return coordinator->StreamDirector(c, method, peeker);
  };
  deps.TxMgr = txMgr;
  deps.Queue = queue;
  deps.RepositoryStore = rs;
  deps.AssignmentStore = assignments;
  deps.Router = route;
  deps.Registry = &registry;
  deps.Conns = conns;
  deps.PrimaryGetter = primaryGetter;
  // The readiness call runs the start-up checks.
  deps.Checks = k::service::Checks();
  p.factory = k::NewServerFactory(std::move(deps));

  struct Listen {
    std::string network, address, shown;
    bool secure;
  };
  std::vector<Listen> wanted;
  if (!cfg.socket_path.empty()) wanted.push_back({"unix", cfg.socket_path, "unix:" + cfg.socket_path, false});
  if (!cfg.listen_addr.empty()) wanted.push_back({"tcp", cfg.listen_addr, "", false});
  if (!cfg.tls_listen_addr.empty()) wanted.push_back({"tcp", cfg.tls_listen_addr, "", true});
  for (const Listen& w : wanted) {
    auto server = p.factory->Create(w.secure);
    if (!server) return std::unexpected(Errorf("create gRPC server: %w", server.error()));
    auto listener = listenOn(w.network, w.address);
    if (!listener) return std::unexpected(listener.error());
    const std::string addr = (*listener)->Addr();
    router->addresses_.push_back(!w.shown.empty() ? w.shown : (w.secure ? "tls://" : "tcp://") + addr);
    // Serve takes the listener and closes it when the server stops.
    p.serving.emplace_back([server = *server, l = std::move(*listener), logger]() mutable {
      if (Error err = server->Serve(std::move(l)); err && !Is(err, server::ErrServerStopped)) {
        logger.WithError(err).Error("serving stopped");
      }
    });
  }
  if (!cfg.prometheus_listen_addr.empty()) {
    auto listener = listenOn("tcp", cfg.prometheus_listen_addr);
    if (!listener) return std::unexpected(listener.error());
    p.metrics = std::move(*listener);
    router->metrics_address_ = p.metrics->Addr();
    p.metrics_thread = std::jthread([l = p.metrics] { (void)monitoring::Start({monitoring::WithListener(l)}); });
  }
  logger.Info("Kestrane started");
  return router;
}

Router::~Router() = default;

void Router::Stop(bool graceful) {
  if (parts_) parts_->Shutdown(graceful);
}

int Serve(const std::string& configPath) {
  auto cfg = k::config::FromFile(configPath);
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().Message().c_str());
    return 1;
  }
  auto logger = log::Configure(std::make_shared<FdWriter>(2), cfg->logging.Format, cfg->logging.Level);
  if (!logger) {
    std::fprintf(stderr, "%s\n", logger.error().Message().c_str());
    return 1;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto router = Router::Start(Context::Background(), *cfg, *logger);
  if (!router) {
    logger->WithError(router.error()).Error("unrecoverable error");
    return 1;
  }
  int sig = 0;
  sigwait(&signals, &sig);
  logger->WithField("signal", sig).Info("received signal, shutting down");
  (*router)->Stop(true);
  logger->Info("Kestrane shutdown");
  return 0;
}

}  // namespace ostrel::cli::kestrane
