/*
 * Brings up the whole server, keeps it serving and takes it down again. runWith builds the
 * components in order of dependency and pushes a release for those that need one, so an early
 * return and a normal end unwind the same way, newest first. It then creates one gRPC server per
 * listener, all with the same Dependencies, and registers a starter for each with the bootstrap.
 * Start sets them serving, Wait blocks until serving is to end, and the shutdown steps follow
 * before the releases. The helpers before runWith build the listener rows, the starters and the
 * limiters.
 */
#include "internal/cli/ostrel/run.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/dial.h"
#include "corvik/monitoring/monitoring.h"
#include "corvik/monitoring/registry.h"
#include "internal/backup/layout.h"
#include "internal/backup/sink.h"
#include "internal/base/defer.h"
#include "internal/base/os.h"
#include "internal/bootstrap/bootstrap.h"
#include "internal/bootstrap/starter/starter.h"
#include "internal/bootstrap/watchdog.h"
#include "internal/bucket/bucket.h"
#include "internal/bundleuri/bundleuri.h"
#include "internal/burdenmonitor/load_shedder.h"
#include "internal/cgroups/cgroups.h"
#include "internal/cache/cache.h"
#include "internal/cli/ostrel/burden.h"
#include "internal/cli/ostrel/repositories.h"
#include "internal/dontpanic/dontpanic.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/housekeeping/housekeeping.h"
#include "internal/git/housekeeping/manager/manager.h"
#include "internal/git/mvcc/factory.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/client/dial.h"
#include "internal/grpc/client/pool.h"
#include "internal/grpc/middleware/housekeeping/housekeeping.h"
#include "internal/grpc/middleware/limithandler/limithandler.h"
#include "internal/grpc/middleware/mvcc/cache.h"
#include "internal/grpc/middleware/mvcc/migration.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/ostrel/maintenance/maintenance.h"
#include "internal/helper/env/env.h"
#include "internal/helper/ticker.h"
#include "internal/limiter/adaptive_calculator.h"
#include "internal/limiter/dual_limiter.h"
#include "internal/limiter/limiter.h"
#include "internal/limiter/monitor.h"
#include "internal/loadmonitor/loadmonitor.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/config/runtime_dir.h"
#include "internal/ostrel/hook/manager.h"
#include "internal/ostrel/hook/updateref/updateref.h"
#include "internal/ostrel/mvcc/migration/metrics.h"
#include "internal/ostrel/mvcc/migration/migration_handler.h"
#include "internal/ostrel/server/server_factory.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/ostrel/storage/counter/counter.h"
#include "internal/ostrel/storage/mdfile/mdfile.h"
#include "internal/ostrel/storage/relational/relational.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/streamcache/streamcache.h"
#include "internal/tempdir/tempdir.h"
#include "internal/tracing/stats.h"
#include "internal/tracing/tracing.h"
#include "internal/version/version.h"
#include "internal/wendex/wendex.h"
#include "ostrel/packed_binaries.h"

namespace ostrel::cli {
namespace {

// A start-up progress line with the whole milliseconds the step took.
void Finished(const log::Logger& logger, std::string_view message, TimePoint step_start) {
  // duration_cast cuts off the fraction: a step of 1.9 ms is logged as 1, one of 0.4 ms as 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - step_start).count();
  logger.WithField("duration_ms", static_cast<int64_t>(ms)).Info(message);
}

// The listeners of the server, in the order they get their servers: the
// socket, the internal socket, TCP and TLS. Rows without an address are
// left out; only the internal socket is not handed to a successor.
std::vector<starter::Config> ListenerTable(const config::Cfg& cfg) {
  // Both socket rows bear the name kUnix, so code that must tell the internal one apart goes by
  // the handover flag, as RPCStarter and runWith do. With only listen_addr set and a non-empty
  // internal path, two rows remain: the internal socket, then TCP.
  std::vector<starter::Config> rows = {
      {starter::kUnix, cfg.socket_path, true},
      {starter::kUnix, cfg.InternalSocketPath(), false},
      {starter::kTCP, cfg.listen_addr, true},
      {starter::kTLS, cfg.tls_listen_addr, true},
  };
  std::erase_if(rows, [](const starter::Config& row) { return row.Addr.empty(); });
  return rows;
}

// The serving tasks of the RPC listeners, joined once the servers have
// stopped (which ends their serving), so that none runs on while the
// process exits.
class ServingTasks {
 public:
  // Called by a starter once its listener is open. A std::thread that is destroyed while joinable
  // terminates the process, so Join must run before the last owner of this object lets go of it.
  void Add(std::thread task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  void Join() {
    std::vector<std::thread> tasks;
    {
      // The tasks are taken out under the lock and joined without it, so a long wait for one of
      // them does not block Add. A second Join finds an empty vector and returns at once.
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (std::thread& task : tasks) task.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> tasks_;
};

// The starter of one RPC listener: listens (the internal socket anew, after
// removing a stale socket file, the others through the bootstrap so that
// they can be handed over), counts its connections and serves it on a task
// of its own (one of `tasks`) that reports the end of serving to the
// bootstrap.
bootstrap::Starter RPCStarter(starter::Config row, std::shared_ptr<server::Server> server, log::Logger logger,
                              std::shared_ptr<ServingTasks> tasks) {
  return [row = std::move(row), server = std::move(server), logger = std::move(logger), tasks = std::move(tasks)](
             const bootstrap::ListenFunc& listen, const bootstrap::ServingErrors& errors,
             bootstrap::ConnectionCounter& conns) -> Error {
    Result<std::unique_ptr<net::Listener>> listener;
    // The bootstrap's listen function is used just for rows that may pass to a successor. The
    // internal socket is opened directly with net::Listen, so the bootstrap is not given it to
    // hand over.
    if (row.HandoverOnUpgrade) {
      listener = listen(row.family(), row.Addr);
    } else {
      // Binding a Unix socket to a path that already exists fails, so the file has to go first.
      // ENOENT means there was nothing to remove and is no error; with another errno the starter
      // gives up before it listens.
      if (row.Name == starter::kUnix && ::unlink(row.Addr.c_str()) != 0 && errno != ENOENT) {
        return Errorf("remove previous socket file: %w", SyscallError("remove " + row.Addr, errno));
      }
      listener = net::Listen(row.family(), row.Addr);
    }
    if (!listener) return listener.error();
    logger.WithFields({{"address", Value(row.Addr)}, {"schema", Value(row.Name)}}).Info("listening at address");

    auto counted = std::make_unique<starter::CountingListener>(row.Name, std::move(*listener), conns);
    // Serve blocks while the server runs, so it needs a thread for the starter to return. The
    // thread shares ownership of the server and owns the listener, which keeps both alive for the
    // whole call. Whatever Serve returns is sent on, an empty Error included, since even an
    // orderly end is the end of serving.
    tasks->Add(std::thread([server, counted = std::move(counted), errors]() mutable {
      errors->Send(server->Serve(std::move(counted)));
    }));
    return Error();
  };
}

// The starter of the metrics and profiling endpoints. Their failure is only
// logged: it does not end the server.
bootstrap::Starter MetricsStarter(std::string address, std::string git_version, log::Logger logger) {
  return [address = std::move(address), git_version = std::move(git_version), logger = std::move(logger)](
             const bootstrap::ListenFunc& listen, const bootstrap::ServingErrors&,
             bootstrap::ConnectionCounter&) -> Error {
    // A listener that cannot be opened is returned and fails this starter. It is an error from
    // serving, later on the thread, that is merely logged.
    auto listener = listen("tcp", address);
    if (!listener) return listener.error();
    logger.WithField("address", address).Info("starting prometheus listener");

    std::shared_ptr<net::Listener> shared = std::move(*listener);
    // Detached and not added to ServingTasks: nothing waits for this thread, and it may run until
    // the process exits. It therefore captures its own copies of the listener, the version and the
    // logger instead of referring to the starter's.
    std::thread([shared, git_version, logger] {
      monitoring::BuildInfo build{
          .toolchain_version = version::CompilerVersion(),
          .module_path = "ostrel",
          .module_version = version::GetVersionString(),
      };
      Error err = monitoring::Start({monitoring::WithListener(shared),
                                     monitoring::WithBuildExtraLabels({{"git_version", git_version}}),
                                     monitoring::WithBuildInformation(build)});
      if (err) logger.WithError(err).Error("Unable to serve prometheus");
    }).detach();
    return Error();
  };
}

// The limit of a pack-objects limiter, from its limits block: adaptive
// between min_limit and max_limit from initial_limit, or fixed at
// max_concurrency (max_per_repo when that is not positive). An adaptive one
// joins those the calculator adjusts.
std::shared_ptr<limiter::AdaptiveLimit> PackObjectsLimit(
    std::string name, const config::ConcurrencyLimits& limits,
    std::vector<std::shared_ptr<limiter::AdaptiveLimiter>>& adaptive) {
  // This branch alone appends to adaptive. A fixed limit has its Max, Min and BackoffFactor at 0
  // and stays out of the vector, so the calculator is not given it and it keeps the value of
  // Concurrency().
  if (limits.adaptive) {
    auto limit = limiter::NewAdaptiveLimit(std::move(name), {.Initial = static_cast<int>(limits.initial_limit),
                                                             .Max = static_cast<int>(limits.max_limit),
                                                             .Min = static_cast<int>(limits.min_limit),
                                                             .BackoffFactor = 0.5});
    adaptive.push_back(limit);
    return limit;
  }
  return limiter::NewAdaptiveLimit(std::move(name), {.Initial = static_cast<int>(limits.Concurrency()),
                                                     .Max = 0,
                                                     .Min = 0,
                                                     .BackoffFactor = 0});
}

// The pack-objects limiter: the authenticated one alone, or, when the
// unauthenticated limits are set, the dual limiter over it and one for
// anonymous callers (with a global stage when those limits have one). The
// metrics its monitors share are registered.
std::shared_ptr<limiter::Limiter> PackObjectsLimiter(const config::Cfg& cfg,
                                                     std::vector<std::shared_ptr<limiter::AdaptiveLimiter>>& adaptive) {
  const config::PackObjectsLimiting& limits = cfg.pack_objects_limiting;
  // One metrics object serves the monitors of all stages and is registered once. The monitors
  // differ by name: authenticated, unauthenticated and unauthenticated-global.
  auto metrics = std::make_shared<limiter::PackObjectsMetrics>(cfg.prometheus.grpc_latency_buckets);
  monitoring::RegisterCollector(metrics);
  auto monitor = [&](const std::string& name) { return limiter::NewPackObjectsConcurrencyMonitor(metrics, name); };

  auto limit = PackObjectsLimit("packObjects", limits, adaptive);
  std::shared_ptr<limiter::Limiter> authenticated = limiter::NewConcurrencyLimiter(
      limit, static_cast<int>(limits.QueueMax()), limits.max_queue_wait, monitor("authenticated"));
  if (!limits.unauthenticated.IsSet()) return authenticated;

  const config::ConcurrencyUnauthenticated& anon = limits.unauthenticated;
  auto anon_limit = PackObjectsLimit("packObjects-unauthenticated", anon, adaptive);
  auto anon_monitor = monitor("unauthenticated");
  std::vector<limiter::Option> options;
  // The global stage is an option of the anonymous limiter and not a limiter of its own. It gets
  // its own limit, queue size, queue wait and monitor, and when adaptive its limit joins the same
  // vector as the others.
  if (anon.global.IsSet()) {
    auto global_limit = PackObjectsLimit("packObjects-unauthenticated-global", anon.global, adaptive);
    options.push_back(limiter::WithGlobalLimit(global_limit, static_cast<int>(anon.global.max_queue_size),
                                               anon.global.max_queue_wait, monitor("unauthenticated-global")));
  }
  std::shared_ptr<limiter::Limiter> unauthenticated =
      limiter::NewConcurrencyLimiter(anon_limit, static_cast<int>(anon.max_queue_size), anon.max_queue_wait,
                                     anon_monitor, std::move(options));
  return limiter::NewDualLimiter(std::move(authenticated), std::move(unauthenticated));
}

// The adaptive per-RPC limits, entry by entry in configuration order: the
// RPC's own, its global one, its unauthenticated one and that one's global
// one, each when adaptive and built.
std::vector<std::shared_ptr<limiter::AdaptiveLimiter>> AdaptivePerRPCLimits(const config::Cfg& cfg,
                                                                            const limithandler::PerRPCLimits& limits) {
  std::vector<std::shared_ptr<limiter::AdaptiveLimiter>> adaptive;
  // Adds a limit if the configuration calls it adaptive and the map holds one under the RPC's
  // name; a missing one is passed over without an error. An entry that is adaptive itself and in
  // its unauthenticated global part, but nowhere else, yields two limits, the RPC's own first.
  auto take = [&](const limithandler::LimitMap& map, const std::string& rpc, bool wanted) {
    if (!wanted) return;
    if (auto it = map.find(rpc); it != map.end()) adaptive.push_back(it->second);
  };
  for (const config::Concurrency& entry : cfg.concurrency) {
    take(limits.Authenticated, entry.rpc, entry.adaptive);
    take(limits.AuthenticatedGlobal, entry.rpc, entry.global.adaptive);
    take(limits.Unauthenticated, entry.rpc, entry.unauthenticated.adaptive);
    take(limits.UnauthenticatedGlobal, entry.rpc, entry.unauthenticated.global.adaptive);
  }
  return adaptive;
}

}  // namespace

Error run(const Command& cmd, const log::Logger& logger, config::Cfg cfg) {
  return runWith(cmd, logger, std::move(cfg), runHooks{});
}

Error runWith(const Command&, const log::Logger& logger, config::Cfg cfg, const runHooks& hooks) {
  // What run has set up and must release, released last first when run
  // returns, whichever way it does. Declared first, so it outlives every
  // other local: a release holds what it needs by value.
  DeferStack releases;
  // The name and the function are moved into the stack, while hooks is held by reference: it
  // belongs to the caller and outlives this call. onRelease hears a name after its function has
  // returned, so the order of the names is the order in which the releases finished.
  auto release = [&releases, &hooks](std::string_view name, std::function<void()> fn) {
    releases.Push([name = std::string(name), fn = std::move(fn), &hooks] {
      fn();
      if (hooks.onRelease) hooks.onRelease(name);
    });
  };
  // Asked with a step's name just before that step. For the steps of the start an error ends
  // runWith on the spot, and what has been pushed so far is released. Without a beforeStep hook
  // the answer is an empty Error and the step goes ahead.
  auto injected = [&hooks](std::string_view step) { return hooks.beforeStep ? hooks.beforeStep(step) : Error(); };

  // The first release pushed is the last to run, so this context is still live while the other
  // components are being released. Pushing something before it would take that away from it.
  auto [server_ctx, cancel_server] = WithCancel(Context::Background());
  release("server context", cancel_server);
  // Kept apart from the server context because it ends earlier: it is cancelled as soon as Wait
  // returns, before the servers are stopped. The services receive it as ShutdownContext.
  auto [shutdown_ctx, cancel_shutdown] = WithCancel(Context::Background());
  release("shutdown context", cancel_shutdown);
  const TimePoint begin = Clock::now();

  auto [span, span_ctx] = tracing::StartSpan(server_ctx, "ostrel-bootstrap");
  // From here on the name stands for the context that carries the span, so the steps below are
  // traced under ostrel-bootstrap. The cancel function pushed above was made for the context the
  // span started from.
  server_ctx = span_ctx;
  release("start-up span", [span = span] { span->End(); });

  if (Error err = injected("stale runtime directories")) return err;
  // Directories left by earlier processes are cleared before this one makes its own. With an empty
  // runtime_dir there is no configured place to look in, and the step is skipped.
  if (!cfg.runtime_dir.empty()) {
    if (Error err = config::PruneOldOstrelProcessDirectories(logger, cfg.runtime_dir)) {
      return Errorf("prune runtime directories: %w", err);
    }
  }

  const int pid = ::getpid();
  if (Error err = injected("runtime directory")) return err;
  auto runtime_cfg = config::SetupRuntimeDirectory(cfg, pid);
  if (!runtime_cfg) return Errorf("setup runtime directory: %w", runtime_cfg.error());
  // The configuration is replaced here, with the runtime directory for this pid in it. Code that
  // reads or copies runtime_dir for use by this process has to come after this line; before it,
  // cfg still holds the value from the configuration.
  cfg = std::move(*runtime_cfg);

  TimePoint step = Clock::now();
  if (Error err = injected("control groups")) return err;
  std::shared_ptr<cgroups::Manager> cgroup_mgr = cgroups::NewManager(logger, pid, cfg.cgroups);

  if (Error err = injected("load monitor")) return err;
  std::shared_ptr<loadmonitor::DefaultMonitor> load_monitor = loadmonitor::NewLoadMonitor(
      loadmonitor::Config{.PollInterval = 10 * kSecond, .NotifyTimeout = 3 * kSecond}, logger, cgroup_mgr);
  // The release is pushed after Start has succeeded, so Stop is not called for a monitor that did
  // not start. The other components with a fallible start below keep the same order.
  if (Error err = load_monitor->Start(server_ctx)) return Errorf("starting load monitor: %w", err);
  release("load monitor", [load_monitor] { load_monitor->Stop(); });
  monitoring::RegisterCollector(load_monitor);

  if (Error err = injected("control-group set-up")) return err;
  // The Git command factory further down is given this manager, so the groups are set up before
  // this function runs its first Git command. A manager that is not ready after a successful Setup
  // is no error; it only leaves out the progress line.
  if (Error err = cgroup_mgr->Setup()) return Errorf("failed setting up cgroups: %w", err);
  if (cgroup_mgr->Ready()) Finished(logger, "finished initializing cgroups", step);
  // Only now: a failure above leaves the directory for the next start to prune.
  release("runtime directory", [logger, dir = cfg.runtime_dir] {
    // Being pushed this early, the removal runs after the command factory, the MVCC caches and the
    // servers, which are built on this directory or on components that are, have been released. A
    // directory that cannot be removed is logged and does not change what run returns.
    if (Error err = os::RemoveAll(dir)) logger.WithError(err).Warn("could not clean up runtime dir");
  });

  step = Clock::now();
  if (Error err = injected("packed executables")) return err;
  // The predicate takes each packed file, whereas the git command unpacks those whose names start
  // with ostrel-git. Unpacking comes before the command factory is built, because that step
  // already reports and runs a Git binary.
  if (Error err = UnpackAuxiliaryBinaries(cfg.runtime_dir, [](std::string_view) { return true; })) {
    return Errorf("unpack auxiliary binaries: %w", err);
  }
  Finished(logger, "finished unpacking auxiliary binaries", step);

  step = Clock::now();
  if (Error err = injected("bootstrap")) return err;
  // Register returns a reference to a counter family that the registry owns, so what the bootstrap
  // is given does not depend on a local of this function.
  auto& connections = ::prometheus::BuildCounter()
                          .Name("ostrel_connections_total")
                          .Help("Total number of connections to Ostrel")
                          .Register(*monitoring::DefaultRegistry());
  auto bootstrapper = bootstrap::NewBootstrap(server_ctx, logger, connections);
  if (!bootstrapper) return Errorf("init bootstrap: %w", bootstrapper.error());
  // Made shared so that wait_for_parent below can hold the bootstrap weakly, which a unique
  // pointer would not allow.
  std::shared_ptr<bootstrap::Bootstrap> b = std::move(*bootstrapper);
  Finished(logger, "finished initializing bootstrap", step);

  // The locator is the configuration's view of its storages; the command
  // factory resolves repositories through the same one (so the server's own
  // staging repositories resolve too).
  std::shared_ptr<const storages::Locator> locator = config::NewLocator(cfg);

  step = Clock::now();
  if (Error err = injected("git")) return err;
  auto git_factory = gitcmd::NewExecCommandFactory(
      cfg, logger, {gitcmd::WithCgroupsManager(cgroup_mgr), gitcmd::WithLocator(locator)});
  if (!git_factory) return Errorf("creating Git command factory: %w", git_factory.error());
  // The factory and its cleanup are taken apart: one is passed to the components below, the other
  // goes on the stack. Components with a release of their own that are built on the factory are
  // pushed later, so they are gone by the time the cleanup runs.
  auto [git_cmd_factory, git_cleanup] = std::move(*git_factory);
  release("Git command factory", git_cleanup);
  Finished(logger, "finished initializing command factory", step);
  logger.WithField("binary_path", git_cmd_factory->GetExecutionEnvironment(server_ctx).BinaryPath)
      .Info("using Git binary");
  step = Clock::now();
  // Asking for the version tries the factory out: if the version cannot be found, the start ends
  // here, before a listener is open. The result is needed again below as the git_version label of
  // the metrics endpoint.
  auto git_version = git_cmd_factory->GitVersion(server_ctx);
  if (!git_version) return Errorf("git version detection: %w", git_version.error());
  Finished(logger, "finished detecting git version", step);
  logger.WithField("version", *git_version).Info("using Git version");

  if (Error err = injected("transactions")) return err;
  // The same registry goes to the transaction manager here and to the server factory below. With
  // two separate ones, neither side would see what the other puts in.
  auto backchannels = std::make_shared<backchannel::Registry>();
  auto tx_manager = transaction::NewManager(logger, backchannels, cfg);
  monitoring::RegisterCollector(tx_manager);

  if (Error err = injected("storage")) return err;
  auto repo_counter = counter::NewRepositoryCounter(cfg.storage);
  monitoring::RegisterCollector(repo_counter);
  monitoring::RegisterCollector(git_cmd_factory);

  if (Error err = injected("connection pool")) return err;
  const tracing::ClientStatsHandler client_stats = tracing::NewGRPCClientStatsHandler();
  std::shared_ptr<client::Pool> conns = client::NewPool({
      client::WithDialer(client::HealthCheckDialer([](const Context& ctx, std::string_view address,
                                                      const std::vector<rpc::DialOption>& opts) {
        return client::New(ctx, address, {client::WithGrpcOptions(opts)});
      })),
      client::WithDialOptions({
          rpc::WithChainUnaryInterceptor(client_stats.unary),
          rpc::WithChainStreamInterceptor(client_stats.stream),
          client::UnaryInterceptor(),
          client::StreamInterceptor(),
          client::WithOstrelDNSResolver(client::DefaultDNSResolverBuilderConfig()),
      }),
  });
  release("connection pool", [conns] { (void)conns->Close(); });

  if (Error err = injected("cat-file cache")) return err;
  std::shared_ptr<catfile::ProcessCache> catfile_cache = catfile::NewCache(cfg);
  release("cat-file cache", [catfile_cache] { catfile_cache->Stop(); });
  monitoring::RegisterCollector(catfile_cache);

  if (Error err = injected("repositories")) return err;
  // Handles built from this factory share one locator, one command factory and one cat-file cache.
  // The closures made from it below for housekeeping, migration and daily maintenance each own a
  // copy of the factory, so they do not refer to this local.
  const localrepo::Factory repo_factory = localrepo::NewFactory(logger, locator, git_cmd_factory, catfile_cache);

  if (Error err = injected("disk cache")) return err;
  std::shared_ptr<cache::DiskCache> disk_cache = cache::New(cfg, locator, logger);
  monitoring::RegisterCollector(disk_cache);
  if (Error err = disk_cache->StartWalkers()) return Errorf("disk cache walkers: %w", err);
  // The walkers would run to the process's end; a run that returns (a test
  // running the server in its process) stops them.
  release("disk cache walkers", [disk_cache] { disk_cache->StopWalkers(); });

  if (Error err = injected("per-RPC limits")) return err;
  // One call yields both the limit maps and the set-up function. The maps are searched for
  // adaptive limits to give the calculator; the function goes to the middleware that applies the
  // limits to calls.
  auto [per_rpc_limits, setup_limiters] = limithandler::WithConcurrencyLimiters(cfg);
  std::vector<std::shared_ptr<limiter::AdaptiveLimiter>> adaptive_limits = AdaptivePerRPCLimits(cfg, per_rpc_limits);
  std::shared_ptr<limithandler::LimiterMiddleware> limit_handler =
      limithandler::New(cfg, limithandler::LimitConcurrencyByRepo, setup_limiters);
  monitoring::RegisterCollector(limit_handler);

  if (Error err = injected("pack-objects limiter")) return err;
  // Has to run before the calculator is built, because it appends its own adaptive limits to the
  // vector that the calculator is given. Moved further down, the pack-objects limits would be left
  // unadjusted.
  std::shared_ptr<limiter::Limiter> pack_objects_limiter = PackObjectsLimiter(cfg, adaptive_limits);

  if (Error err = injected("adaptive limiting")) return err;
  // Without an adaptive limit there is nothing to adjust, and no calculator is made. One that
  // fails to start is a warning and not an error: the server comes up without it, and no release
  // is pushed.
  if (!adaptive_limits.empty()) {
    auto calculator = limiter::NewAdaptiveCalculator(
        limiter::Config{.CalibrationInterval = 30 * kSecond,
                        .CPUThreshold = cfg.adaptive_limiting.cpu_throttled_threshold,
                        .MemoryThreshold = cfg.adaptive_limiting.memory_threshold,
                        .PSIConfig = cfg.adaptive_limiting.psi_pressure},
        logger, load_monitor, adaptive_limits);
    monitoring::RegisterCollector(calculator);
    auto stop_calculator = calculator->Start(server_ctx);
    if (!stop_calculator) {
      logger.WithError(stop_calculator.error()).Warn("error starting adaptive limiter calculator");
    } else {
      release("adaptive calculator", *stop_calculator);
    }
  }

  if (Error err = injected("MVCC object storage")) return err;
  // A configured bucket ends the start instead of being ignored, so the server does not run with a
  // setting that has no effect.
  if (!cfg.mvcc.object_storage_bucket_url.empty()) {
    return Errorf("configure MVCC object storage: %w",
                  NewError("object storage for MVCC is not supported: unset mvcc.object_storage_bucket_url"));
  }

  if (Error err = injected("MVCC cache factory")) return err;
  std::shared_ptr<mvcc::CacheFactory> mvcc_caches = mvcc::NewCacheFactory(cfg.runtime_dir, locator);
  release("MVCC cache factory", [mvcc_caches, server_ctx = server_ctx, logger] {
    // Close is given the server context, which is still live at this point because its
    // cancellation is the last release to run. An error from Close is logged, as a release has no
    // way to return one.
    if (Error err = mvcc_caches->Close(server_ctx)) logger.WithError(err).Warn("failed to close MVCC cache factory");
  });
  monitoring::RegisterCollector(mvcc_caches);

  if (Error err = injected("housekeeping")) return err;
  // The middleware, the migrations, the services and the daily maintenance all get this one
  // manager, so housekeeping goes through the same object whoever asks for it. It takes the MVCC
  // cache factory and therefore has to be built after it.
  std::shared_ptr<manager::RepositoryManager> housekeeping_manager =
      manager::New(cfg.prometheus, logger, locator, tx_manager, {manager::WithMVCCCacheSupport(mvcc_caches)});
  monitoring::RegisterCollector(housekeeping_manager);
  std::shared_ptr<migration::Metrics> migration_metrics = migration::NewMetrics();
  monitoring::RegisterCollector(migration_metrics);

  const protoregistry::Registry& methods = protoregistry::OstrelProtoPreregistered();
  if (Error err = injected("housekeeping middleware")) return err;
  std::shared_ptr<middleware::housekeeping::Middleware> housekeeping_middleware =
      middleware::housekeeping::NewHousekeepingMiddleware(
          logger, methods, housekeeping_manager,
          {{housekeeping::OperationRepackRefs, 10}, {housekeeping::OperationCollectMVCCGarbage, 100}}, 20,
          HousekeepingRepositories(repo_factory));
  release("housekeeping middleware", [housekeeping_middleware] { housekeeping_middleware->Stop(); });

  if (Error err = injected("MVCC migration")) return err;
  std::shared_ptr<migration::Handler> migrations =
      migration::NewHandler(logger, migration_metrics, housekeeping_manager);
  // The worker of a successor migrates only once the old process is gone.
  // (Held weakly: the bootstrap keeps the hooks below, which hold this.)
  auto wait_for_parent = [weak = std::weak_ptr<bootstrap::Bootstrap>(b)](const Context& ctx) {
    // A bootstrap that no longer exists leaves nothing to wait on, so the function returns an
    // empty Error at once. Otherwise the locked pointer keeps the bootstrap alive for the length
    // of the wait.
    auto bootstrap = weak.lock();
    return bootstrap ? bootstrap->WaitForParent(ctx) : Error();
  };
  migrations->Run(server_ctx, wait_for_parent);
  release("migration handler", [migrations] { migrations->Close(); });
  // Not two processes migrating at once: the worker stops before a
  // successor starts, and goes on when this process keeps serving.
  b->BeforeSpawningChild([migrations] { migrations->Close(); });
  // Close and Run have to be repeatable on one handler. In a failed upgrade the hook above has
  // closed the worker, this one runs it again with the same context and the same wait, and the
  // release closes it once more at the end.
  b->AfterFailedUpgrade(
      [migrations, server_ctx = server_ctx, wait_for_parent] { migrations->Run(server_ctx, wait_for_parent); });

  if (Error err = injected("migration interceptors")) return err;
  auto [migration_unary, migration_stream] =
      middleware::mvcc::NewMigrationInterceptors(MigrationRepositories(repo_factory), methods, migrations);

  if (Error err = injected("burden monitor")) return err;
  auto burden_monitor = std::make_shared<burdenmonitor::BurdenMonitor>(logger);
  burden_monitor->StartPollerWithInterval(server_ctx, 2 * kSecond);
  // Stays null unless load shedding is enabled. The burden monitor polls in either case, because
  // the burden interceptors of the servers below use it too.
  std::unique_ptr<burdenmonitor::LoadShedder> load_shedder;
  if (cfg.load_shedder.enabled) {
    auto shedder =
        burdenmonitor::NewLoadShedder(cfg.adaptive_limiting.psi_pressure, logger, burden_monitor, *load_monitor);
    if (!shedder) return Errorf("creating load shedder: %w", shedder.error());
    load_shedder = std::move(*shedder);
    load_shedder->Start(server_ctx);
  }

  if (Error err = injected("server factory")) return err;
  std::shared_ptr<middleware::mvcc::CacheInterceptor> mvcc_interceptor =
      middleware::mvcc::NewCacheInterceptor(mvcc_caches, methods, locator, logger);
  // What the servers have in common, such as the limit handler and the housekeeping and MVCC cache
  // interceptors, is handed over once here. What differs between listeners is passed as options
  // when each server is created, further down.
  std::shared_ptr<server::OstrelServerFactory> servers = server::NewOstrelServerFactory(
      cfg, logger, backchannels, disk_cache, {limit_handler}, {}, housekeeping_middleware, mvcc_interceptor);

  if (Error err = injected("internal API client")) return err;
  std::shared_ptr<const wendex::Client> wendex_client;
  // A value that GetBool cannot read counts as false and leads to the real client. That client is
  // the one registered for metrics; the stub is not. Both end up behind the same const pointer, so
  // the hook manager and the services are built the same way in either case.
  if (env::GetBool("OSTREL_TESTING_NO_GIT_HOOKS", false).value_or(false)) {
    logger.Warn("skipping Wendex API client creation since hooks are bypassed via OSTREL_TESTING_NO_GIT_HOOKS");
    wendex_client = std::make_shared<wendex::stubClient>();
  } else {
    auto http_client = wendex::NewHTTPClient(logger, cfg.wendex, cfg.tls, cfg.prometheus);
    if (!http_client) return Errorf("could not create Wendex API client: %w", http_client.error());
    monitoring::RegisterCollector(*http_client);
    wendex_client = std::move(*http_client);
  }

  if (Error err = injected("post-receive registry")) return err;
  std::shared_ptr<hook::PostReceiveRegistry> post_receive_registry = hook::NewPostReceiveRegistry(cfg);

  if (Error err = injected("hook manager")) return err;
  // Needs the command factory, the transaction manager, the API client and the post-receive
  // registry, so it follows them. The updater built next takes this same manager, and the services
  // receive both.
  std::shared_ptr<hook::WendexHookManager> hook_manager = hook::NewManager(
      cfg, locator, logger, git_cmd_factory, tx_manager, wendex_client, cgroup_mgr, post_receive_registry);
  monitoring::RegisterCollector(hook_manager);

  if (Error err = injected("updater with hooks")) return err;
  std::shared_ptr<hook::updateref::UpdaterWithHooks> updater_with_hooks = hook::updateref::NewUpdaterWithHooks(
      cfg, logger, locator, hook_manager, git_cmd_factory, catfile_cache);

  // The stream caches live until the process exits; their background loops
  // with them.
  std::shared_ptr<streamcache::Cache> pack_objects_cache = streamcache::New(cfg.pack_objects_cache, logger);
  std::shared_ptr<streamcache::Cache> archive_cache = streamcache::New(cfg.archive_cache, logger);

  if (Error err = injected("pool metadata store")) return err;
  std::shared_ptr<relational::PoolStore> pool_store;
  // An empty path leaves pool_store null, and the state manager and the services are then given
  // the null pointer. The branch depends on the configuration alone: a path that is set but cannot
  // be opened as a store ends the start.
  if (const std::string& path = cfg.pool_metadata.database_path; !path.empty()) {
    auto store = relational::NewSQLitePoolStore(path);
    if (!store) return Errorf("create pool metadata store: %w", store.error());
    pool_store = std::move(*store);
    release("pool metadata store", [pool_store, logger] {
      if (Error err = pool_store->Close()) logger.WithError(err).Warn("failed to close pool metadata store");
    });
    logger.Info(Sprintf("pool metadata store configured: %s", path));
  }

  if (Error err = injected("object-pool state")) return err;
  std::shared_ptr<relational::ObjectPoolStateManager> pool_states = relational::NewObjectPoolStateManager(pool_store);

  if (Error err = injected("bundle URIs")) return err;
  std::shared_ptr<bundleuri::GenerationManager> bundle_uri_manager;
  if (const std::string& url = cfg.bundle_uri.bucket_url; !url.empty()) {
    Result<std::shared_ptr<bundleuri::Sink>> sink = bundleuri::NewSink(server_ctx, url);
    if (!sink) return Errorf("create bundle-URI sink: %w", sink.error());
    auto strategy = bundleuri::NewOccurrenceStrategy(logger, 5, kMinute, 5, 24 * kHour);
    if (!strategy) return Errorf("error creating bundle generation strategy: %w", strategy.error());
    monitoring::RegisterCollector(*strategy);
    // Start returns the function that stops the strategy, and it is pushed at once. If the manager
    // below cannot be built, the early return therefore still stops the strategy.
    release("bundle generation strategy", (*strategy)->Start(server_ctx));
    auto manager = bundleuri::NewGenerationManager(server_ctx, *sink, logger, *strategy);
    if (!manager) return Errorf("error creating bundle manager: %w", manager.error());
    bundle_uri_manager = *manager;
    // The URL goes through Redacted first, because a URL can carry credentials and this line ends
    // up in the log.
    logger.Info(Sprintf("bundle-uri bucket configured: %s", bucket::Redacted(url)));
    monitoring::RegisterCollector(bundle_uri_manager);
  }

  if (Error err = injected("backup sink")) return err;
  std::shared_ptr<backup::Sink> backup_sink;
  std::shared_ptr<backup::Locator> backup_locator;
  if (const std::string& url = cfg.backup.bucket_url; !url.empty()) {
    Result<std::shared_ptr<backup::Sink>> sink =
        backup::ResolveSink(server_ctx, url, {backup::WithBufferSize(cfg.backup.buffer_size)});
    if (!sink) return Errorf("resolve backup sink: %w", sink.error());
    backup_sink = *sink;
    // The locator works on the sink, so either both are set or both stay null. The services
    // receive the two side by side.
    backup_locator = std::make_shared<backup::ManifestLocator>(backup_sink);
    release("backup sink", [backup_sink, logger] {
      if (Error err = backup_sink->Close()) logger.WithError(err).Warn("failed to close backup sink");
    });
  }

  // Listeners, servers and serving.
  const service::Dependencies deps{
      .Logger = logger,
      .Cfg = cfg,
      .OstrelHookManager = hook_manager,
      .TransactionManager = tx_manager,
      .StorageLocator = locator,
      .ClientPool = conns,
      .GitCmdFactory = git_cmd_factory,
      .WendexClient = wendex_client,
      .CatfileCache = catfile_cache,
      .DiskCache = disk_cache,
      .BundleURIManager = bundle_uri_manager,
      .PackObjectsLimiter = pack_objects_limiter,
      .PackObjectsCache = pack_objects_cache,
      .RepositoryCounter = repo_counter,
      .HousekeepingManager = housekeeping_manager,
      .PostReceiveRegistry = post_receive_registry,
      .UpdaterWithHooks = updater_with_hooks,
      .BackupSink = backup_sink,
      .BackupLocator = backup_locator,
      .LocalRepositoryFactory = repo_factory,
      .PoolMetadataStore = pool_store,
      .ObjectPoolStateManager = pool_states,
      .CgroupsManager = cgroup_mgr,
      .ArchiveCache = archive_cache,
      .ShutdownContext = shutdown_ctx,
  };
  if (Error err = injected("servers")) return err;
  // The repository count (a background task) stops once the servers have,
  // and is waited for: its walk would otherwise end only with the server's
  // context, the last thing released, and run on while the process exits.
  auto [count_ctx, stop_count] = WithCancel(server_ctx);
  // Still an empty thread: the release is pushed now, but the task starts much further down. If
  // run returns in between, joinable() is false and the join is skipped; joining an empty
  // std::thread would throw.
  auto count = std::make_shared<std::thread>();
  release("repository count", [count, stop_count = stop_count] {
    stop_count();
    if (count->joinable()) count->join();
  });
  // Whichever way run ends, no server goes on serving with the components
  // released after it (after the wait they are stopped already), and no
  // serving task runs on.
  auto serving = std::make_shared<ServingTasks>();
  // Pushed after the repository count and so run before it. Stop must come before Join, because it
  // is what makes Serve return in the tasks; the other way round, Join would wait on servers that
  // are still serving. If no starter has run, there are no tasks and Join returns at once.
  release("servers", [servers, serving] {
    servers->Stop();
    serving->Join();
  });
  for (const starter::Config& row : ListenerTable(cfg)) {
    std::vector<server::Option> options{
        server::WithUnaryInterceptor(BurdenMonitorUnaryInterceptor(burden_monitor, logger, methods)),
        server::WithStreamInterceptor(BurdenMonitorStreamInterceptor(burden_monitor, logger, methods)),
    };
    Result<std::shared_ptr<server::Server>> server;
    // Rows that can be handed over get the migration interceptors in addition to the burden ones
    // and a server from CreateExternal, whose first argument is true for the TLS row alone. The
    // internal socket gets the burden interceptors and a server from CreateInternal. A row that
    // cannot get its server ends the start.
    if (row.HandoverOnUpgrade) {
      options.push_back(server::WithUnaryInterceptor(migration_unary));
      options.push_back(server::WithStreamInterceptor(migration_stream));
      server = servers->CreateExternal(row.Name == starter::kTLS, options);
      if (!server) return Errorf("create external gRPC server: %w", server.error());
    } else {
      server = servers->CreateInternal(options);
      if (!server) return Errorf("create internal gRPC server: %w", server.error());
    }
    // gRPC wants the services registered before a server begins to serve. Serve is called in the
    // starter, which is registered on the next line and not run here, so this order must stay.
    service::setup::RegisterAll(**server, deps);
    b->RegisterStarter(RPCStarter(row, *server, logger, serving));
  }
  // Without an address there is no metrics endpoint. The components above register their
  // collectors regardless, so a start without this listener takes the same path otherwise.
  if (!cfg.prometheus_listen_addr.empty()) {
    b->RegisterStarter(MetricsStarter(cfg.prometheus_listen_addr, *git_version, logger));
  }

  if (Error err = injected("metadata files")) return err;
  for (const config::Storage& storage : cfg.storage) {
    // A storage whose file cannot be written is logged and the loop goes on to the next one; the
    // start does not depend on it.
    if (Error err = mdfile::WriteMetadataFile(server_ctx, storage.path)) {
      logger.WithError(err).Error("Unable to write ostrel metadata file");
    }
  }

  if (Error err = injected("background tasks")) return err;
  // Nothing joins this task or the cleaning of temporary directories below, so both may still run
  // when this function has returned. That is why they capture copies and not references to locals.
  dontpanic::Go(logger, [cgroups_cfg = cfg.cgroups, logger] { cgroups::StartPruningOldCgroups(cgroups_cfg, logger); });
  *count = std::thread([repo_counter, count_ctx = count_ctx, locator, logger] {
    // The count runs on a plain thread and not through dontpanic::Go because the release above has
    // to join it; Try takes Go's place inside the thread. The reference capture of this inner
    // lambda is sound because it refers to the outer lambda's own copies, which live as long as
    // the thread runs it.
    dontpanic::Try(logger, [&] { repo_counter->CountRepositories(count_ctx, *locator, logger); });
  });
  dontpanic::Go(logger, [logger, locator, storages = cfg.storage] {
    tempdir::StartCleaning(logger, locator, storages, kHour);
  });

  if (Error err = injected("start")) return err;
  // Comes after the components, the servers and their starters are in place, since calls may
  // arrive from here on. What must exist before the first request belongs above this line.
  if (Error err = b->Start()) return Errorf("unable to start the bootstrap: %w", err);
  span->End();
  Finished(logger, "Started Ostrel", begin);

  if (!cfg.daily_maintenance.IsDisabled()) {
    auto repositories = HousekeepingRepositories(repo_factory);
    auto optimizer = std::make_shared<maintenance::OptimizerFunc>(
        [housekeeping_manager, repositories](const Context& ctx, const log::Logger&,
                                             const storages::Repository& repo) -> Error {
          ::ostrel::Repository message;
          // The worker names a repository by storage and relative path, while the manager needs a
          // handle to run Git on. The two values are copied into a message, because that is what
          // the repository factory takes, and a fresh handle is built for each call.
          message.set_storage_name(repo.GetStorageName());
          message.set_relative_path(repo.GetRelativePath());
          std::shared_ptr<gitcmd::RepositoryExecutor> local = repositories(message);
          return housekeeping_manager->OptimizeRepository(ctx, *local);
        });
    auto [shutdown_workers, workers_err] = maintenance::StartWorkers(
        server_ctx, logger, {maintenance::DailyOptimizationWorker(cfg, locator, optimizer)});
    if (workers_err) return Errorf("initialize auxiliary workers: %w", workers_err);
    // Pushed near the end and so released among the first: the workers are shut down while the
    // housekeeping manager, the Git command factory and the runtime directory they depend on are
    // still there.
    release("daily maintenance", shutdown_workers);
  }

  std::shared_ptr<helper::Ticker> grace_period = helper::NewTimerTicker(cfg.graceful_restart_timeout);
  release("grace-period ticker", [grace_period] { grace_period->Stop(); });
  logger.WithField("duration_s", cfg.graceful_restart_timeout.String()).Info("Ostrel graceful stop timeout duration");

  Error wait_err = injected("wait");
  // Unlike the steps above, an injected error does not return here but takes the place of Wait's
  // result, so the shutdown below runs in this case as well. GracefulStop is passed as a callback
  // for the bootstrap to call within Wait; the forced Stop comes later.
  if (!wait_err) wait_err = b->Wait(*grace_period, [servers] { servers->GracefulStop(); });
  logger.WithField("error_message", wait_err ? wait_err.Message() : std::string()).Info("Wait has returned with error");

  // Calls that watch the shutdown context learn of the end while their server is still up, which
  // lets them finish on their own before Stop cuts them off.
  cancel_shutdown();
  // Started before Stop and before the releases, so the time these take counts as well. Placed
  // after Stop, it would not be running if Stop itself hung.
  bootstrap::StartShutdownWatchdog(logger, cfg.graceful_restart_timeout);
  // Needed even after a graceful stop was requested, because Wait can also return with an error
  // while calls are still open. The release named servers calls Stop again, so Stop must bear
  // being repeated.
  servers->Stop();
  return wait_err;
}

}  // namespace ostrel::cli
