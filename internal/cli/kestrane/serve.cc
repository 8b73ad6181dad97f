/*
 * Runs the Kestrane router from its configuration to its shutdown. Serve sets up logging, tracing
 * and the bootstrap and hands over to server, while Router::Start brings up a router inside the
 * calling process without a bootstrap or signal handling. Both fill a Router::Parts in the same
 * order: open the database, Assemble the stores, node connections and server factory, open the
 * listeners, then StartBackground. Parts owns what was started, and its Release takes it down,
 * running from the destructor too, so an early error return cleans up what exists by then. Metrics
 * collectors are registered weakly and stay alive through Parts::keep.
 */
#include "internal/cli/kestrane/serve.h"

#include <httplib.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "corvik/monitoring/monitoring.h"
#include "corvik/monitoring/registry.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/signal.h"
#include "internal/bootstrap/bootstrap.h"
#include "internal/bootstrap/starter/starter.h"
#include "internal/cli/kestrane/app.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/grpcmetrics/grpcmetrics.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/grpc/sidechannel/sidechannel.h"
#include "internal/helper/ticker.h"
#include "internal/kestrane/coordinator.h"
#include "internal/kestrane/datastore/assignment_store.h"
#include "internal/kestrane/datastore/collectors.h"
#include "internal/kestrane/datastore/consistent_storages_cache.h"
#include "internal/kestrane/datastore/listener.h"
#include "internal/kestrane/datastore/memory_repository_store.h"
#include "internal/kestrane/datastore/migrate.h"
#include "internal/kestrane/datastore/pending_transactions.h"
#include "internal/kestrane/datastore/replication_queue.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/datastore/storage_cleanup.h"
#include "internal/kestrane/datastore/write_lock.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/kestrane/metadata_verifier.h"
#include "internal/kestrane/metrics/metrics.h"
#include "internal/kestrane/node_manager_router.h"
#include "internal/kestrane/nodes/health_manager.h"
#include "internal/kestrane/nodes/kestrane_name.h"
#include "internal/kestrane/nodes/manager.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/kestrane/nodes/per_repository_elector.h"
#include "internal/kestrane/nodes/tracker/tracker.h"
#include "internal/kestrane/per_repository_router.h"
#include "internal/kestrane/reconciler/reconciler.h"
#include "internal/kestrane/recovery.h"
#include "internal/kestrane/repl_mgr.h"
#include "internal/kestrane/repocleaner/repocleaner.h"
#include "internal/kestrane/server_factory.h"
#include "internal/kestrane/service/checks.h"
#include "internal/kestrane/service/transaction/server.h"
#include "internal/kestrane/transactions/manager.h"
#include "internal/ostrel/config/sentry/sentry.h"
#include "internal/tracing/tracing.h"
#include "internal/version/version.h"
#include "transaction.ostrel.h"

namespace ostrel::cli::kestrane {

namespace k = ::ostrel::kestrane;
namespace wxsql = ::ostrel::kestrane::wxsql;

namespace {

// Collectors held weakly: a router that has been released leaves nothing
// behind in a registry that outlives it (the process-wide one does).
class CollectorSet final : public ::prometheus::Collectable {
 public:
  // Null entries are skipped. The set takes no ownership: whoever adds a collector must hold it
  // elsewhere, as Parts does in keep, or it silently drops out of the next Collect.
  void Add(std::vector<std::shared_ptr<::prometheus::Collectable>> collectors) {
    std::lock_guard lock(mu_);
    for (auto& c : collectors) {
      if (c) list_.push_back(c);
    }
  }
  std::vector<::prometheus::MetricFamily> Collect() const override {
    // The list is copied under the lock and the collectors run after it is released, so a slow
    // one, such as a gauge that queries the database, does not block Add.
    std::vector<std::weak_ptr<::prometheus::Collectable>> list;
    {
      std::lock_guard lock(mu_);
      list = list_;
    }
    std::vector<::prometheus::MetricFamily> families;
    for (const auto& weak : list) {
      // The strong pointer keeps the collector alive while its Collect runs, even if the router is
      // being released on another thread. Expired entries add no families and stay in the list.
      if (auto c = weak.lock()) {
        for (auto& f : c->Collect()) families.push_back(std::move(f));
      }
    }
    return families;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<::prometheus::Collectable>> list_;
};

// The metrics a router registers: the histograms go into registry, the
// collectors into collectors (what the registry's endpoint serves with it),
// the database gauges into database.
struct Registries {
  std::shared_ptr<::prometheus::Registry> registry;
  std::shared_ptr<CollectorSet> collectors;
  std::shared_ptr<CollectorSet> database;
};

// Filled by registerHistograms before the parts exist; Assemble hands nodeLatency to the legacy
// node manager and the two replication histograms to the replication manager.
struct Histograms {
  std::shared_ptr<k::metrics::HistogramVec> nodeLatency, replicationDelay, replicationLatency;
};

// Every record written with the configuration's secrets filtered out.
class ScrubbingWriter final : public Writer {
 public:
  // secrets is borrowed, so it must outlive the logger that writes through this object. Null means
  // there is nothing to filter, and records pass through unchanged.
  ScrubbingWriter(std::shared_ptr<Writer> inner, const Secrets* secrets) : inner_(std::move(inner)), secrets_(secrets) {}
  Error Write(std::string_view data) override {
    if (secrets_ == nullptr) return inner_->Write(data);
    return inner_->Write(secrets_->Scrub(std::string(data)));
  }

 private:
  std::shared_ptr<Writer> inner_;
  const Secrets* secrets_;
};

}  // namespace

Result<std::vector<Listener>> getStarterConfigs(const k::config::Config& cfg) {
  std::vector<Listener> out;
  const std::pair<const char*, const std::string*> keys[] = {
      {starter::kUnix, &cfg.socket_path}, {starter::kTCP, &cfg.listen_addr}, {starter::kTLS, &cfg.tls_listen_addr}};
  for (const auto& [schema, value] : keys) {
    if (value->empty()) continue;
    Listener l;
    auto parsed = starter::ParseEndpoint(*value);
    if (parsed) {
      l = {parsed->Name, parsed->Addr};
    } else if (Is(parsed.error(), starter::ErrEmptySchema)) {
      l = {schema, *value};
    } else {
      return std::unexpected(parsed.error());
    }
    for (const Listener& earlier : out) {
      if (earlier.Addr == l.Addr) {
        return std::unexpected(Errorf("same address can't be used for different schemas %q", *value));
      }
    }
    out.push_back(std::move(l));
  }
  if (out.empty()) return std::unexpected(NewError("no listening addresses were provided, unable to start"));
  return out;
}

// Per-repository election keeps its state in the database, so it is refused when the memory queue
// is on and failover is off. The three conditions must hold together. Router::Start calls this
// after it may have forced per_repository, so there a memory queue without failover passes only
// with allow_legacy_electors set and another strategy chosen.
Error checkServeConfig(const k::config::Config& cfg) {
  if (cfg.memory_queue_enabled && !cfg.failover.enabled &&
      cfg.failover.election_strategy == k::config::ElectionStrategyPerRepository) {
    return NewError(
        "election_strategy \"per_repository\" needs the database: it cannot run with memory_queue_enabled = true "
        "and failover.enabled = false");
  }
  return Error();
}

// Everything a running router owns. The caller sets ctx and db, then calls Assemble, opens the
// listeners into serving and metrics, and calls StartBackground. Threads and collectors refer to
// these members, so nothing here may be dropped outside the order that Release follows.
class Router::Parts {
 public:
  // Covers a router that is only half built: Release tests the pointers for null, the thread
  // vectors may be empty, and both cancel functions start as no-ops.
  ~Parts() { Release(false); }

  // Steps 1 to 16. startCtx bounds the waits of the start-up (the node
  // dials and the first health pass); ctx is what the parts live on.
  Error Assemble(const Context& startCtx, const k::config::Config& cfg, const log::Logger& logger,
                 const Registries& regs, const Histograms& hist);
  // Step 17.
  void StartBackground(const k::config::Config& cfg, const log::Logger& logger, const Registries& regs);

  // The reverse of the start: timers, servers (gracefully when asked), the
  // background tasks (cancelled and joined), the node connections, the
  // database, the context.
  void Release(bool graceful) {
    // Release can run twice, once by an explicit call and again from the destructor. The second
    // pass finds the owning pointers reset and the thread vectors empty, but stops the tickers and
    // calls the cancel functions again, so those calls must bear repetition.
    for (auto& t : timers) t->Stop();
    // Set before the metrics listener is closed, so the metrics thread can tell this end from a
    // failure when monitoring::Start returns.
    closing = true;
    if (factory) graceful ? factory->GracefulStop() : factory->Stop();
    // Clearing the vector joins the threads. They take no stop token, so the join ends because the
    // servers were stopped on the line before; in the other order it would wait for ever.
    serving.clear();  // each Serve returns, closing its listener, once its server stopped
    // The metrics thread blocks in monitoring::Start on this same listener; closing it is what
    // lets the join below finish.
    if (metrics) metrics->Close();
    if (metrics_thread.joinable()) metrics_thread.join();
    metrics.reset();
    // The tasks use the node connections and the database: they end first.
    cancelBackground();
    // Joins the tasks, which run until backgroundCtx ends. The cancel therefore has to come first,
    // and a new task must return when its context is cancelled or the shutdown hangs here.
    background.clear();
    // ProcessStale and CleanUpLocks report their end through a channel instead of a thread held
    // here. Receiving from each one makes sure they no longer use the database or the connections
    // closed below.
    for (auto& done : stopped) (void)done->Recv();
    stopped.clear();
    replMgr.reset();
    // The node manager owns its connections: stopping it closes them once
    // its electors' passes have ended.
    if (mgr) mgr->Stop();
    mgr.reset();
    if (nodes) nodes->Close();
    nodes.reset();
    if (db) db->Close();
    db.reset();
    // Cancelled after the connections and the database are closed, so what lives on ctx rather
    // than backgroundCtx, such as the write locks, still has a live context during those steps.
    cancel();
    factory.reset();
  }

  // Set by the caller before Assemble, which replaces it with a cancellable child of itself.
  Context ctx;
  CancelFunc cancel = [] {};
  // A child of ctx: it can be cancelled alone to end the tasks first, and it also ends when ctx
  // does.
  Context backgroundCtx;
  CancelFunc cancelBackground = [] {};
  std::shared_ptr<wxsql::DB> db;
  std::optional<k::nodes::NodeSet> nodes;  // dialled for per-repository election only
  std::shared_ptr<k::nodes::Mgr> mgr;       // the legacy strategies' node manager
  std::shared_ptr<k::ServerFactory> factory;
  std::optional<k::ReplMgr> replMgr;
  // The node manager with a legacy strategy, the HealthManager with per-repository election. The
  // replication manager and the reconciler read node health through it without knowing which.
  std::shared_ptr<k::nodes::HealthChecker> health;
  k::nodes::Connections conns;
  std::shared_ptr<k::datastore::RepositoryStore> rs;
  std::shared_ptr<k::datastore::ReplicationEventQueue> queue;
  std::shared_ptr<net::Listener> metrics;
  // Atomic because the releasing thread writes it while the metrics thread may be reading it.
  std::atomic<bool> closing{false};
  std::jthread metrics_thread;
  std::vector<std::jthread> serving;
  std::vector<std::jthread> background;
  std::vector<std::shared_ptr<helper::Ticker>> timers;
  std::vector<std::shared_ptr<Chan<std::monostate>>> stopped;  // closed when a started task ended
  // The strong references behind the weak ones in CollectorSet. A collector that is added to a set
  // but not put here vanishes from the metrics once its other owners are gone.
  std::vector<std::shared_ptr<void>> keep;                     // what the collectors and tasks refer to
};

// db must already hold the result of openIfNeeded; null means the configuration needs no SQL. The
// steps depend on earlier ones, and the first failure returns at once, leaving what was built in
// the members for Release to take down.
Error Router::Parts::Assemble(const Context& startCtx, const k::config::Config& cfg, const log::Logger& logger,
                              const Registries& regs, const Histograms& hist) {
  std::tie(ctx, cancel) = WithCancel(ctx);
  std::tie(backgroundCtx, cancelBackground) = WithCancel(ctx);
  const auto storages = cfg.StorageNames();
  const auto virtualStorages = cfg.VirtualStorageNames();
  const std::string name = k::nodes::GenerateKestraneName(logger, cfg);
  std::vector<std::shared_ptr<::prometheus::Collectable>> collectors;

  // 1. Stores and replication queue.
  std::shared_ptr<k::datastore::PendingTransactionStore> pts;
  std::shared_ptr<const k::datastore::ConsistentStoragesGetter> csg;
  // With the memory queue one mock object serves as repository store and as the source of
  // consistent storages. pts stays null in this branch, which is why the recovery in step 12 is
  // skipped under the same condition.
  if (cfg.memory_queue_enabled) {
    queue = k::datastore::NewMemoryReplicationEventQueue(cfg);
    auto mock = std::make_shared<k::datastore::MockRepositoryStore>();
    rs = mock;
    csg = mock;
  } else {
    queue = std::make_shared<k::datastore::PostgresReplicationEventQueue>(db);
    auto store = k::datastore::NewPostgresRepositoryStore(db, storages);
    rs = store;
    pts = k::datastore::NewPostgresPendingTransactionStore(db, name);
    // The cache is only correct while database notifications keep it up to date, and listening for
    // them takes a direct PostgreSQL connection. Without a direct DSN the reads go to the store
    // itself, which costs queries but needs no notifications.
    if (!wxsql::DSN(cfg.db, true).empty()) {
      auto cache = k::datastore::NewCachingConsistentStoragesGetter(logger, store, virtualStorages);
      if (!cache) return Errorf("caching storage provider: %w", cache.error());
      auto listener = std::make_shared<k::datastore::ResilientListener>(
          cfg.db, helper::NewTimerTicker(5 * kSecond), logger.WithField("component", "resilient_listener"),
          k::datastore::NewReconnectCounter("ostrel_kestrane_notifications_reconnects_total",
                                            "Counts amount of reconnects to listen for notification from PostgreSQL"));
      // Captures are by value because the thread outlives this call. An error after the
      // cancellation is the normal end of the task and is not logged; the other background tasks
      // follow the same rule.
      background.emplace_back([listener, cache = *cache, logger, c = backgroundCtx] {
        Error err = listener->Listen(c, *cache, {"storage_repositories_updates", "repositories_updates"});
        if (err && !c.Err()) logger.WithError(err).Error("notifications listener terminated");
      });
      collectors.push_back(*cache);
      collectors.push_back(listener);
      csg = *cache;
      logger.Info("reads distribution caching is enabled by configuration");
    } else {
      logger.Info("reads distribution caching is disabled because direct connection to Postgres is not set");
      csg = store;
    }
  }

  // 2. Node error tracker.
  std::shared_ptr<k::tracker::ErrorTracker> errorTracker;
  // errorTracker stays null unless failover is on and error thresholds are configured. It is
  // passed on as it is to the node manager or the dialling code, so both have to accept null.
  if (cfg.failover.enabled) {
    auto configured = cfg.failover.ErrorThresholdsConfigured();
    if (!configured) return configured.error();
    if (*configured) {
      auto window = k::tracker::NewErrorWindowFunction(cfg.failover);
      if (!window) return window.error();
      auto t = k::tracker::NewErrors(backgroundCtx, *window, cfg.failover.read_error_threshold_count,
                                     cfg.failover.write_error_threshold_count);
      if (!t) return t.error();
      errorTracker = *t;
    }
  }

  // 3, 4. Write locks and the transaction manager.
  std::shared_ptr<k::datastore::WriteLockManager> writeLocks;
  // Chosen by the presence of a database rather than by the queue setting: the write locks need
  // SQL, and without it a no-op manager fills the same place in the transaction manager.
  if (db) {
    auto locks = k::datastore::NewRepoReferenceWriteLockManager(ctx, db, cfg.db, logger);
    collectors.push_back(locks);
    writeLocks = locks;
  } else {
    writeLocks = std::make_shared<k::datastore::NoopWriteLockManager>();
  }
  auto txMgr = std::make_shared<k::transactions::Manager>(logger, writeLocks, cfg);

  // 5 to 8. Each node session's callback server relays the side channels
  // the node opens and takes that node's votes in the router's
  // transactions.
  auto sidechannels = sidechannel::NewRegistry();
  const backchannel::Configuration sessions{cfg.yamux.maximum_stream_window_size_bytes,
                                            static_cast<int>(cfg.yamux.accept_backlog), 5 * kMinute};
  // Called with each node's configuration while the nodes are dialled, and it returns that node's
  // handshaker. The captures are shared pointers and copies, since the handshakers live on in the
  // connections after Assemble has returned. The storage name is copied out of node too, because
  // node is only a reference.
  auto handshakerFor = [logger, txMgr, sidechannels, sessions](const k::config::Node& node) {
    return std::make_shared<backchannel::ClientHandshaker>(
        logger,
        [txMgr, sidechannels, storage = node.storage]() -> Result<backchannel::CallbackServer> {
          // A new server is built on each call of the factory, bound to this node's storage, so a
          // vote arriving over the session is counted for that storage and not for a name the
          // caller sends.
          auto server = std::make_shared<rpc::Server>();
          RegisterRefTransactionServer(*server, std::make_shared<k::transaction::Server>(txMgr, storage));
          if (Error err = server->Start()) return std::unexpected(err);
          return backchannel::CallbackServer{server,
                                             {{sidechannel::kMagic, sidechannel::NewServerHandshaker(sidechannels)}}};
        },
        sessions);
  };

  // 9, 10. Election strategy.
  const protoregistry::Registry& registry = protoregistry::OstrelProtoPreregistered();
  // Every strategy other than per_repository goes through the node manager. Both branches must set
  // route, primaryGetter, health, nodeSet and conns, which the steps after them use without a
  // test.
  const bool legacy = cfg.failover.election_strategy != k::config::ElectionStrategyPerRepository;
  std::shared_ptr<k::Router> route;
  std::shared_ptr<k::nodes::PrimaryGetter> primaryGetter;
  // The default for the legacy strategies, where assignments are not kept; the per-repository
  // branch replaces it with the store in the database.
  std::shared_ptr<k::nodes::AssignmentStore> assignments = k::nodes::NewDisabledAssignmentStore(cfg.virtual_storages);
  k::nodes::NodeSet nodeSet;
  if (legacy) {
    if (cfg.failover.enabled) {
      logger.WithField("election_strategy", cfg.failover.election_strategy).Warn("Deprecated election strategy in use");
    }
    auto m = k::nodes::NewManagerWithHandshakers(logger, cfg, db, csg, hist.nodeLatency, registry, errorTracker,
                                                 handshakerFor, sidechannels);
    if (!m) return m.error();
    mgr = *m;
    nodeSet = k::nodes::NodeSetFromNodeManager(*mgr);
    conns = nodeSet.Connections();
    route = k::NewNodeManagerRouter(mgr, rs);
    primaryGetter = mgr;
    health = mgr;
    // Started after the manager is stored in mgr, so that Release can stop it if a later step
    // fails.
    mgr->Start(cfg.failover.bootstrap_interval, cfg.failover.monitor_interval);
  } else {
    auto dialled = k::nodes::DialNodesWithHandshakers(startCtx, cfg.virtual_storages, registry, errorTracker,
                                                      handshakerFor, sidechannels, logger);
    if (!dialled) return Errorf("dial nodes: %w", dialled.error());
    // Moved into the member first, so that Release closes the connections if the health wait or a
    // later step fails. The local nodeSet is a copy for the replication manager.
    nodes = std::move(*dialled);
    nodeSet = *nodes;
    conns = nodes->Connections();

    // Health checks run under the name generated above, which also goes to the pending transaction
    // store. A one-second ticker drives them on a background thread while this thread waits below
    // for the first result.
    auto hm = std::make_shared<k::nodes::HealthManager>(logger, db, name, nodes->HealthClients(),
                                                        cfg.failover.health_check_timeout);
    health = hm;
    background.emplace_back([hm, logger, c = backgroundCtx] {
      auto ticker = helper::NewTimerTicker(kSecond);
      if (Error err = hm->Run(c, *ticker); err && !c.Err()) logger.WithError(err).Error("health manager exited");
    });
    // The start-up goes on once the nodes' health is on record; a signal
    // or a failed start-up ends the wait.
    if (auto first = hm->Updated().Recv(startCtx); !first) return first.error();

    auto elector = k::nodes::NewPerRepositoryElector(logger, db);
    assignments = std::make_shared<k::datastore::AssignmentStore>(db, storages);
    std::map<std::string, int> factors;
    for (const auto& [vs, factor] : cfg.DefaultReplicationFactors()) factors[vs] = static_cast<int>(factor);
    // conns, csg and rs must be set by now. The elector supplies the primaries and the health
    // manager tells which nodes are usable, which is why the first health pass has to be over
    // before requests are routed.
    route = k::NewPerRepositoryRouter(conns, elector, hm, k::nodes::NewLockedRandom(), csg, assignments, rs, factors);
    primaryGetter = elector;

    // A zero or negative interval turns verification off. Step 16 tests the same setting, so the
    // gauge for the verification queue is there exactly when the verifier runs and a database is
    // open.
    if (cfg.background_verification.verification_interval <= Duration{}) {
      logger.Info("background verifier is disabled");
    } else {
      logger
          .WithField("config", Sprintf("{VerificationInterval:%v DeleteInvalidRecords:%v}",
                                       cfg.background_verification.verification_interval,
                                       cfg.background_verification.delete_invalid_records))
          .Info("background verifier started");
      std::shared_ptr<k::MetadataVerifier> verifier =
          k::NewMetadataVerifier(logger, db, conns, hm, cfg.background_verification.verification_interval,
                                 cfg.background_verification.delete_invalid_records);
      collectors.push_back(verifier);
      // The verifier has two loops on threads of their own: this one verifies on a 2-second
      // ticker, and the next releases expired leases on a 10-second one, so a long verification
      // does not hold up the release.
      background.emplace_back([verifier, logger, c = backgroundCtx] {
        auto ticker = helper::NewTimerTicker(2 * kSecond);
        if (Error err = verifier->Run(c, *ticker); err && !c.Err()) {
          logger.WithError(err).Error("metadata verifier finished");
        }
      });
      background.emplace_back([verifier, logger, c = backgroundCtx] {
        auto ticker = helper::NewTimerTicker(10 * kSecond);
        if (Error err = verifier->RunExpiredLeaseReleaser(c, *ticker); err && !c.Err()) {
          logger.WithError(err).Error("expired verification lease releaser finished");
        }
      });
    }
  }
  logger.WithField("election_strategy", cfg.failover.election_strategy).Info("election strategy");
  logger.Info("background started: ostrel nodes health monitoring");

  // 12. Recovery.
  if (!cfg.memory_queue_enabled) {
    // Has to follow the dialling, since it works through conns, and has to precede the listeners,
    // so that transactions left by an earlier run are settled before new requests arrive. pts is
    // set here because the memory queue is off.
    if (Error err = k::RecoverPendingTransactions(startCtx, *pts, *rs, *queue, conns, logger)) {
      return Errorf("recover pending transactions: %w", err);
    }
  }

  // 13, 14. Coordinator and replication manager.
  auto coordinator = k::NewCoordinator(logger, queue, rs, pts, route, txMgr, cfg, registry);
  replMgr = k::NewReplMgr(logger, storages, queue, rs, health, nodeSet,
                          {k::WithDelayMetric(hist.replicationDelay), k::WithLatencyMetric(hist.replicationLatency),
                           k::WithDequeueBatchSize(static_cast<unsigned>(cfg.replication.batch_size)),
                           k::WithParallelStorageProcessingWorkers(
                               static_cast<unsigned>(cfg.replication.parallel_storage_processing_workers))});

  // 15. The server factory.
  k::Dependencies deps;
  deps.Config = cfg;
  deps.Logger = logger;
  deps.Coordinator = coordinator;
  // The lambda holds the coordinator by shared pointer, so stream routing stays valid for as long
  // as the factory keeps the director.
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
  factory = k::NewServerFactory(std::move(deps));

  // 16. Metrics collectors.
  if (db) {
    // These gauges query the database when collected. They go into the separate database set,
    // served at /db_metrics, so an ordinary metrics scrape does not run their queries.
    std::vector<std::shared_ptr<::prometheus::Collectable>> gauges = {
        k::datastore::NewRepositoryStoreCollector(logger.WithField("component", "RepositoryStoreCollector"),
                                                  virtualStorages, db, cfg.prometheus.scrape_timeout),
        k::datastore::NewQueueDepthCollector(logger.WithField("component", "queue_depth_collector"), db,
                                             cfg.prometheus.scrape_timeout)};
    if (cfg.background_verification.verification_interval > Duration{}) {
      gauges.push_back(k::datastore::NewVerificationQueueDepthCollector(
          logger, db, cfg.prometheus.scrape_timeout, cfg.background_verification.verification_interval, storages));
    }
    for (auto& g : gauges) keep.push_back(g);
    regs.database->Add(gauges);
  }
  collectors.push_back(txMgr->Collector());
  collectors.push_back(coordinator);
  // A copy, because the set needs a shared pointer and replMgr is held by value in an optional.
  // The copy lives in keep, which is filled below from collectors before the weak references are
  // handed out.
  auto replCollector = std::shared_ptr<::prometheus::Collectable>(std::make_shared<k::ReplMgr>(*replMgr));
  collectors.push_back(replCollector);
  for (auto& c : collectors) keep.push_back(c);
  regs.collectors->Add(collectors);
  return Error();
}

// Call it after Assemble has succeeded, since it dereferences replMgr. Both callers do so once
// their listeners are set up. Every task takes backgroundCtx and is recorded in background or
// stopped, which is how Release finds and awaits it.
void Router::Parts::StartBackground(const k::config::Config& cfg, const log::Logger& logger, const Registries& regs) {
  const Context c = backgroundCtx;
  background.emplace_back([repl = *replMgr, c] { repl.ProcessBacklog(c, k::ExpBackoffFactory(kSecond, 5 * kSecond)); });

  std::shared_ptr<helper::Ticker> staleTicker = helper::NewTimerTicker(30 * kSecond);
  // Recorded in timers because this ticker is used by a task that outlives the call, and Release
  // stops it there. The tasks that create a ticker inside their own thread need no entry.
  timers.push_back(staleTicker);
  logger.Info("background started: processing of the replication events");
  stopped.push_back(replMgr->ProcessStale(c, staleTicker, kMinute));
  logger.Info("background started: processing of the stale replication events");

  std::shared_ptr<helper::Ticker> locksTicker = helper::NewTimerTicker(30 * kMinute);
  timers.push_back(locksTicker);
  stopped.push_back(replMgr->CleanUpLocks(c, locksTicker));
  logger.Info("background started: processing of the replication job locks clean up");

  // Runs with a positive interval and the SQL queue. With the memory queue a positive interval
  // gives a warning, while zero turns the reconciler off without a message.
  if (cfg.reconciliation.scheduling_interval > Duration{}) {
    if (cfg.memory_queue_enabled) {
      logger.Warn(
          "Disabled automatic reconciliation as it is only implemented using SQL queue and in-memory queue is "
          "configured.");
    } else {
      std::shared_ptr<k::reconciler::Reconciler> r = k::reconciler::NewReconciler(
          logger, db, health, cfg.StorageNames(), cfg.reconciliation.histogram_buckets);
      keep.push_back(r);
      regs.collectors->Add({r});
      background.emplace_back([r, logger, c, interval = cfg.reconciliation.scheduling_interval] {
        auto ticker = helper::NewTimerTicker(interval);
        if (Error err = r->Run(c, *ticker); err && !c.Err()) logger.WithError(err).Error("reconciler finished execution");
      });
    }
  }

  // Three outcomes: no positive run interval, no database, or a running cleaner. The first two
  // only warn, so a router without cleanup still starts.
  if (cfg.repositories_cleanup.run_interval <= Duration{}) {
    logger.Warn(
        "Repository cleanup background task disabled as \"repositories_cleanup.run_interval\" is not set or 0.");
  } else if (!db) {
    logger.Warn("Repository cleanup background task disabled as there is no database connection configured.");
  } else {
    auto state =
        std::make_shared<k::repocleaner::StorageCleanupState>(std::make_shared<k::datastore::StorageCleanup>(db));
    // Two intervals are at work: check_interval drives the ticker that wakes the runner, while
    // run_interval goes into the runner's own settings. The one state object fills two of the
    // runner's parameters, and the action passed in is the one that logs warnings.
    auto runner = std::make_shared<k::repocleaner::Runner>(k::repocleaner::NewRunner(
        {cfg.repositories_cleanup.run_interval, 30 * kSecond,
         static_cast<int>(cfg.repositories_cleanup.repositories_in_batch)},
        logger, conns, state, state,
        std::make_shared<k::repocleaner::LogWarnAction>(
            logger.WithField("component", "repocleaner.log_warn_action"))));
    background.emplace_back([runner, logger, c, interval = cfg.repositories_cleanup.check_interval] {
      auto ticker = helper::NewTimerTicker(interval);
      Error err = runner->Run(c, *ticker);
      // An end caused by the cancellation is logged as information, even when Run returns an error
      // for it; an error with the context still live is logged as one.
      if (!err || c.Err()) {
        logger.Info("repository cleaner finished execution");
      } else {
        logger.WithError(err).Error("repository cleaner finished execution");
      }
    });
  }
}

namespace {

// A socket file left by an earlier run would make the bind fail with "address already in use", so
// it is removed first. The result is ignored because usually there is no such file.
Result<std::unique_ptr<net::Listener>> listenOn(std::string_view network, const std::string& address) {
  if (network == "unix") (void)::unlink(address.c_str());
  return net::Listen(network, address);
}

// An open database that passed the version test, within 30 seconds of
// ctx.
Result<std::shared_ptr<wxsql::DB>> initDatabase(const Context& ctx, const log::Logger& logger,
                                                const k::config::Config& cfg) {
  auto [openCtx, cancel] = WithTimeout(ctx, 30 * kSecond);
  auto db = wxsql::OpenDB(openCtx, cfg.db);
  // The 30 seconds bound OpenDB alone: the context is cancelled here on success as well as on
  // failure, before the version check, which takes no context.
  cancel();
  if (!db) {
    logger.WithError(db.error()).Error("SQL connection open failed");
    return std::unexpected(db.error());
  }
  // The database is open at this point and no one else holds it yet, so a failed check has to
  // close it before returning.
  if (Error err = k::datastore::CheckPostgresVersion(**db)) {
    (*db)->Close();
    return std::unexpected(err);
  }
  return *db;
}

// A null pointer without an error is a valid result and means that the configuration needs no SQL.
// Callers must test the Result for failure and treat the pointer inside it as optional.
Result<std::shared_ptr<wxsql::DB>> openIfNeeded(const Context& ctx, const log::Logger& logger,
                                                const k::config::Config& cfg) {
  if (!cfg.NeedsSQL()) return std::shared_ptr<wxsql::DB>();
  logger.WithField("database_address", Sprintf("%s:%d", cfg.db.host, cfg.db.port))
      .Info("establishing database connection");
  auto db = initDatabase(ctx, logger, cfg);
  if (!db) return db;
  logger.Info("database connection established");
  return db;
}

// Stops at the first failure; histograms registered before it stay in the registry. Router::Start
// passes a fresh registry, so several routers in one process do not collide, while server passes
// the process-wide one.
Result<Histograms> registerHistograms(const k::config::Config& cfg, ::prometheus::Registry& registry) {
  Histograms h;
  auto latency = k::metrics::RegisterNodeLatency(cfg.prometheus, registry);
  if (latency.err) return std::unexpected(latency.err);
  auto delay = k::metrics::RegisterReplicationDelay(cfg.prometheus, registry);
  if (delay.err) return std::unexpected(delay.err);
  auto replLatency = k::metrics::RegisterReplicationLatency(cfg.prometheus, registry);
  if (replLatency.err) return std::unexpected(replLatency.err);
  return Histograms{latency.vec, delay.vec, replLatency.vec};
}

// The HTTP routes of the metrics listener besides the process-wide ones:
// "/db_metrics" with the database gauges.
std::shared_ptr<httplib::Server> databaseMux(std::shared_ptr<CollectorSet> database) {
  // This server is never told to listen here; it only carries the route into monitoring::Start.
  // The gauges are collected anew on each request to /db_metrics.
  auto mux = std::make_shared<httplib::Server>();
  mux->Get("/db_metrics", [database](const httplib::Request&, httplib::Response& res) {
    res.set_content(::prometheus::TextSerializer().Serialize(database->Collect()), "text/plain; version=0.0.4");
  });
  return mux;
}

}  // namespace

// Any error return destroys the router and with it the parts, which stops what had been started.
// With background false the StartBackground tasks are left out, but the tasks begun in Assemble,
// such as health checks, run all the same.
Result<std::unique_ptr<Router>> Router::Start(const Context& parent, k::config::Config cfg, log::Logger logger,
                                              bool background) {
  // Done before checkServeConfig, so the check sees the strategy that will really be used. Serve
  // makes no such change and takes the configured strategy.
  if (!cfg.allow_legacy_electors) cfg.failover.election_strategy = std::string(k::config::ElectionStrategyPerRepository);
  if (Error err = checkServeConfig(cfg)) return std::unexpected(err);
  auto listeners = getStarterConfigs(cfg);
  if (!listeners) return std::unexpected(listeners.error());

  // A router of its own in a process that may run several: its metrics
  // stay apart.
  Registries regs{std::make_shared<::prometheus::Registry>(), std::make_shared<CollectorSet>(),
                  std::make_shared<CollectorSet>()};
  auto hist = registerHistograms(cfg, *regs.registry);
  if (!hist) return std::unexpected(hist.error());

  auto router = std::make_unique<Router>();
  router->parts_ = std::make_unique<Parts>();
  Parts& p = *router->parts_;
  p.ctx = parent;
  auto db = openIfNeeded(parent, logger, cfg);
  if (!db) return std::unexpected(db.error());
  p.db = *db;
  if (Error err = p.Assemble(parent, cfg, logger, regs, *hist)) return std::unexpected(err);

  for (const Listener& l : *listeners) {
    auto server = p.factory->Create(l.Name == starter::kTLS);
    if (!server) return std::unexpected(Errorf("create gRPC server: %w", server.error()));
    // TLS is a matter of the server made by Create, so its listener is a plain TCP one.
    auto listener = listenOn(l.Name == starter::kUnix ? "unix" : "tcp", l.Addr);
    if (!listener) return std::unexpected(listener.error());
    const std::string addr = (*listener)->Addr();
    router->addresses_.push_back(l.Name == starter::kUnix ? "unix:" + l.Addr : l.Name + "://" + addr);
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
    // Shared between the thread and Release: the thread serves on it, and Release closes it to
    // make the thread return.
    p.metrics = std::move(*listener);
    router->metrics_address_ = p.metrics->Addr();
    p.metrics_thread = std::jthread([l = p.metrics, mux = databaseMux(regs.database)] {
      (void)monitoring::Start({monitoring::WithListener(l), monitoring::WithServeMux(mux)});
    });
  }
  if (background) p.StartBackground(cfg, logger, regs);
  // The sets and the registry would otherwise go with the local regs at the end of this function.
  p.keep.push_back(regs.registry);
  p.keep.push_back(regs.collectors);
  p.keep.push_back(regs.database);
  return router;
}

// Defined here, where Parts is a complete type, as the destructor of the unique_ptr requires.
Router::~Router() = default;

// Leaves parts_ in place, so the destructor releases again with graceful false. By then the
// servers are gone and the second pass has little left to do.
void Router::Stop(bool graceful) {
  if (parts_) parts_->Release(graceful);
}

namespace {

// Process-wide monitoring: the RPC latency histograms when metrics are
// served, then error tracking.
void configure(const log::Logger& logger, const k::config::Config& cfg) {
  // Without a metrics listener nobody could read the RPC histograms, so they are left
  // unconfigured. Error tracking is set up in either case.
  if (!cfg.prometheus_listen_addr.empty()) {
    cfg.prometheus.Configure(logger, grpcmetrics::DefaultServerMetrics(), grpcmetrics::DefaultClientMetrics());
  }
  sentry::ConfigureSentry(logger, version::GetVersionString(), cfg.sentry.sentry_dsn, cfg.sentry.sentry_environment);
}

// Open, assemble, start, wait; released in reverse when it returns.
Error server(const std::vector<Listener>& listeners, const log::Logger& logger, bootstrap::Bootstrap& boot,
             const k::config::Config& cfg, std::shared_ptr<CollectorSet> database) {
  Registries regs{monitoring::DefaultRegistry(), std::make_shared<CollectorSet>(), std::move(database)};
  auto hist = registerHistograms(cfg, *regs.registry);
  if (!hist) return hist.error();
  // The set is registered while still empty and is filled later by Assemble and StartBackground.
  // It holds weak references, so the registry can outlive this run without keeping the router's
  // parts.
  monitoring::RegisterCollector(regs.collectors);

  Router::Parts p;
  std::tie(p.ctx, p.cancel) = WithCancel(Context::Background());

  // TERM and INT end the start-up: the bootstrap holds them until its wait,
  // and the waits for the database and the first health pass may be long.
  auto [startCtx, cancelStart] = WithCancel(p.ctx);
  auto interrupts = std::make_shared<Chan<int>>(2);
  // With room for one value, the send in endWatch does not block even when the watcher has already
  // left its Select because of a signal.
  auto started = std::make_shared<Chan<bool>>(1);
  std::atomic<int> interrupted{0};
  signals::Notify(interrupts, {SIGTERM, SIGINT});
  // Waits for one event, either the first signal or the end of the start-up. The signal number is
  // stored before the cancel, so whoever sees the cancelled context can also learn the reason.
  std::jthread watch([&interrupted, interrupts, started, cancel = cancelStart] {
    Select({RecvCase(*interrupts,
                     [&](int sig) {
                       interrupted = sig;
                       cancel();
                     }),
            RecvCase(*started, [](bool) {})});
  });
  // Joins the watcher before interrupted is read, which makes the value final, and then gives up
  // the signal subscription so that the bootstrap handles TERM and INT from here on.
  auto endWatch = [&] {
    started->TrySend(true);
    if (watch.joinable()) watch.join();
    signals::Stop(interrupts);
  };
  auto startError = [&](Error err) {
    endWatch();
    // The error passed in is often just the cancelled context; naming the signal tells the
    // operator why the start-up ended. The original error stays wrapped in the new one.
    if (int sig = interrupted.load()) {
      return Errorf("start-up interrupted by signal %q: %w", signals::Name(sig), err);
    }
    return err;
  };

  auto db = openIfNeeded(startCtx, logger, cfg);
  if (!db) return startError(db.error());
  p.db = *db;
  if (Error err = p.Assemble(startCtx, cfg, logger, regs, *hist)) return startError(err);
  endWatch();
  // A signal can come after the last wait in Assemble, which then succeeds. The watcher has
  // consumed that signal, so without this test the start-up would carry on in spite of it.
  if (int sig = interrupted.load()) {
    return Errorf("start-up interrupted by signal %q", signals::Name(sig));
  }

  for (const Listener& l : listeners) {
    auto srv = p.factory->Create(l.Name == starter::kTLS);
    if (!srv) return Errorf("create gRPC server: %w", srv.error());
    // The starter runs inside boot.Start below. It refers to p by reference, because the serving
    // thread has to land in p.serving for Release to join it.
    boot.RegisterStarter([&p, l, srv = *srv, logger](const bootstrap::ListenFunc& listen,
                                                     const bootstrap::ServingErrors& errors,
                                                     bootstrap::ConnectionCounter& counter) -> Error {
      // The bootstrap is asked for a TCP listener for TLS too, while the counting wrapper below
      // still gets the configured scheme, so TLS connections are counted apart from plain ones.
      auto listener = listen(l.Name == starter::kTLS ? starter::kTCP : l.Name, l.Addr);
      if (!listener) return listener.error();
      logger.WithField("address", l.Addr).WithField("schema", l.Name).Info("listening at address");
      auto counted = std::make_unique<starter::CountingListener>(l.Name, std::move(*listener), counter);
      p.serving.emplace_back([srv, counted = std::move(counted), errors]() mutable {
        Error err = srv->Serve(std::move(counted));
        // Sent without blocking: a thread stuck on a full channel could not be joined in Release.
        errors->TrySend(err);
      });
      return Error();
    });
  }
  if (!cfg.prometheus_listen_addr.empty()) {
    logger.WithField("address", cfg.prometheus_listen_addr).Info("Starting prometheus listener");
    boot.RegisterStarter([&p, &cfg, logger, database = regs.database](const bootstrap::ListenFunc& listen,
                                                                      const bootstrap::ServingErrors&,
                                                                      bootstrap::ConnectionCounter&) -> Error {
      auto listener = listen("tcp", cfg.prometheus_listen_addr);
      if (!listener) return listener.error();
      p.metrics = std::move(*listener);
      p.metrics_thread = std::jthread([l = p.metrics, mux = databaseMux(database), logger, &p,
                                       address = cfg.prometheus_listen_addr] {
        const monitoring::BuildInfo build{.toolchain_version = version::CompilerVersion(),
                                          .module_path = "ostrel",
                                          .module_version = version::GetVersionString()};
        Error err = monitoring::Start(
            {monitoring::WithListener(l), monitoring::WithServeMux(mux), monitoring::WithBuildInformation(build)});
        // The release closes the listener: that end is no failure.
        if (err && !p.closing) {
          logger.WithError(err).WithField("listen_address", address).Error("unable to start prometheus listener");
        }
      });
      return Error();
    });
  }
  if (Error err = boot.Start()) return Errorf("unable to start the bootstrap: %w", err);
  for (const Listener& l : listeners) {
    logger.WithField("schema", l.Name).WithField("address", l.Addr).Info("listening");
  }
  // Follows boot.Start, so a listener that cannot be opened ends the run before any replication or
  // cleanup task has begun.
  p.StartBackground(cfg, logger, regs);

  // A graceful stop timeout of zero or less falls back to 60 seconds instead of cutting the stop
  // short at once.
  auto grace = helper::NewTimerTicker(cfg.graceful_stop_timeout > Duration{} ? cfg.graceful_stop_timeout
                                                                                    : 60 * kSecond);
  auto factory = p.factory;
  Error err = boot.Wait(*grace, [factory] { factory->GracefulStop(); });
  grace->Stop();
  // The graceful stop was the callback's part inside Wait, bounded by the grace ticker, so
  // whatever is still running now is stopped hard.
  p.Release(false);
  return err;
}

}  // namespace

// Returns the process's exit status: 0 after an orderly shutdown, 1 for a logger that cannot be
// configured or any error from the run. secrets may be null and must stay valid for the whole
// call, since the log writer refers to it.
int Serve(const std::string& appName, const k::config::Config& cfg, const Secrets* secrets) {
  auto logger = log::Configure(std::make_shared<ScrubbingWriter>(std::make_shared<FdWriter>(STDOUT_FILENO), secrets),
                               cfg.logging.Format, cfg.logging.Level);
  if (!logger) {
    // There is no logger to report through yet, so this message goes to stderr.
    std::fprintf(stderr, "%s\n", Errorf("configuring logger: %w", logger.error()).Message().c_str());
    return 1;
  }
  // Declared right after the logger so that it is destroyed after the last log line on each return
  // path, the "Kestrane shutdown" record included.
  struct Flush {
    const log::Logger& logger;
    ~Flush() {
      if (Error err = logger.Flush()) logger.WithError(err).Warn("failed to flush logs to disk on shutdown");
    }
  } flush{*logger};

  logger->WithField("version", version::GetVersionString()).Info("Starting Kestrane");
  // A warning only: cfg is not changed, and checkServeConfig below still looks at both fields.
  if (!cfg.failover.enabled && !cfg.failover.election_strategy.empty()) {
    logger->WithField("election_strategy", cfg.failover.election_strategy)
        .Warn("ignoring configured election strategy as failover is disabled");
  }

  // The lambda gives the run a scope of its own: the bootstrap and the tracer are gone before the
  // outcome is logged and turned into an exit status.
  auto run = [&]() -> Error {
    configure(*logger, cfg);
    auto [closer, tracing_err] = tracing::InitializeTracerProvider(Context::Background(), appName);
    // Tracing is optional, so a failure here is logged and the router starts all the same.
    if (tracing_err) logger->WithError(tracing_err).Error("error initializing distributed tracing");
    // Spans still buffered are sent before "Kestrane shutdown" is logged.
    struct CloseTracer {
      const tracing::Closer& closer;
      ~CloseTracer() { (void)closer.Close(); }
    } close_tracer{closer};

    if (Error err = checkServeConfig(cfg)) return err;
    auto listeners = getStarterConfigs(cfg);
    if (!listeners) return listeners.error();
    auto& counter = ::prometheus::BuildCounter()
                        .Name("ostrel_kestrane_connections_total")
                        .Help("Total number of connections to Kestrane")
                        .Register(*monitoring::DefaultRegistry());
    auto boot = bootstrap::NewBootstrap(Context::Background(), *logger, counter);
    if (!boot) return Errorf("unable to create a bootstrap: %w", boot.error());
    return server(*listeners, *logger, **boot, cfg, std::make_shared<CollectorSet>());
  };
  if (Error err = run()) {
    logger->WithError(err).Error("Kestrane shutdown");
    return 1;
  }
  logger->Info("Kestrane shutdown");
  return 0;
}

}  // namespace ostrel::cli::kestrane
