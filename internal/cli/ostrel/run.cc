#include "internal/cli/ostrel/run.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "corvik/monitoring/monitoring.h"
#include "corvik/monitoring/registry.h"
#include "internal/base/defer.h"
#include "internal/base/os.h"
#include "internal/bootstrap/bootstrap.h"
#include "internal/bootstrap/starter/starter.h"
#include "internal/bootstrap/watchdog.h"
#include "internal/burdenmonitor/load_shedder.h"
#include "internal/cgroups/cgroups.h"
#include "internal/cli/ostrel/burden.h"
#include "internal/dontpanic/dontpanic.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/helper/ticker.h"
#include "internal/loadmonitor/loadmonitor.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/config/runtime_dir.h"
#include "internal/ostrel/server/server_factory.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/ostrel/storage/counter/counter.h"
#include "internal/ostrel/storage/mdfile/mdfile.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/tempdir/tempdir.h"
#include "internal/tracing/tracing.h"
#include "internal/version/version.h"
#include "ostrel/packed_binaries.h"

namespace ostrel::cli {
namespace {

// A start-up progress line with the whole milliseconds the step took.
void Finished(const log::Logger& logger, std::string_view message, TimePoint step_start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - step_start).count();
  logger.WithField("duration_ms", static_cast<int64_t>(ms)).Info(message);
}

// The listeners of the server, in the order they get their servers: the
// socket, the internal socket, TCP and TLS. Rows without an address are
// left out; only the internal socket is not handed to a successor.
std::vector<starter::Config> ListenerTable(const config::Cfg& cfg) {
  std::vector<starter::Config> rows = {
      {starter::kUnix, cfg.socket_path, true},
      {starter::kUnix, cfg.InternalSocketPath(), false},
      {starter::kTCP, cfg.listen_addr, true},
      {starter::kTLS, cfg.tls_listen_addr, true},
  };
  std::erase_if(rows, [](const starter::Config& row) { return row.Addr.empty(); });
  return rows;
}

// The starter of one RPC listener: listens (the internal socket anew, after
// removing a stale socket file, the others through the bootstrap so that
// they can be handed over), counts its connections and serves it on a task
// of its own that reports the end of serving to the bootstrap.
bootstrap::Starter RPCStarter(starter::Config row, std::shared_ptr<server::Server> server, log::Logger logger) {
  return [row = std::move(row), server = std::move(server), logger = std::move(logger)](
             const bootstrap::ListenFunc& listen, const bootstrap::ServingErrors& errors,
             bootstrap::ConnectionCounter& conns) -> Error {
    Result<std::unique_ptr<net::Listener>> listener;
    if (row.HandoverOnUpgrade) {
      listener = listen(row.family(), row.Addr);
    } else {
      if (row.Name == starter::kUnix && ::unlink(row.Addr.c_str()) != 0 && errno != ENOENT) {
        return Errorf("remove previous socket file: %w", SyscallError("remove " + row.Addr, errno));
      }
      listener = net::Listen(row.family(), row.Addr);
    }
    if (!listener) return listener.error();
    logger.WithFields({{"address", Value(row.Addr)}, {"schema", Value(row.Name)}}).Info("listening at address");

    auto counted = std::make_unique<starter::CountingListener>(row.Name, std::move(*listener), conns);
    std::thread([server, counted = std::move(counted), errors]() mutable {
      errors->Send(server->Serve(std::move(counted)));
    }).detach();
    return Error();
  };
}

// The starter of the metrics and profiling endpoints. Their failure is only
// logged: it does not end the server.
bootstrap::Starter MetricsStarter(std::string address, std::string git_version, log::Logger logger) {
  return [address = std::move(address), git_version = std::move(git_version), logger = std::move(logger)](
             const bootstrap::ListenFunc& listen, const bootstrap::ServingErrors&,
             bootstrap::ConnectionCounter&) -> Error {
    auto listener = listen("tcp", address);
    if (!listener) return listener.error();
    logger.WithField("address", address).Info("starting prometheus listener");

    std::shared_ptr<net::Listener> shared = std::move(*listener);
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

}  // namespace

Error run(const Command& cmd, const log::Logger& logger, config::Cfg cfg) {
  // What run has set up and must release, released last first when run
  // returns, whichever way it does. Declared first, so it outlives every
  // other local: a release holds what it needs by value.
  DeferStack releases;

  auto [server_ctx, cancel_server] = WithCancel(Context::Background());
  releases.Push(cancel_server);
  auto [shutdown_ctx, cancel_shutdown] = WithCancel(Context::Background());
  releases.Push(cancel_shutdown);
  const TimePoint begin = Clock::now();

  auto [span, span_ctx] = tracing::StartSpan(server_ctx, "ostrel-bootstrap");
  server_ctx = span_ctx;
  releases.Push([span = span] { span->End(); });

  if (!cfg.runtime_dir.empty()) {
    if (Error err = config::PruneOldOstrelProcessDirectories(logger, cfg.runtime_dir)) {
      return Errorf("prune runtime directories: %w", err);
    }
  }

  const int pid = ::getpid();
  auto runtime_cfg = config::SetupRuntimeDirectory(cfg, pid);
  if (!runtime_cfg) return Errorf("setup runtime directory: %w", runtime_cfg.error());
  cfg = std::move(*runtime_cfg);

  TimePoint step = Clock::now();
  std::shared_ptr<cgroups::Manager> cgroup_mgr = cgroups::NewManager(logger, pid, cfg.cgroups);

  auto load_monitor = loadmonitor::NewLoadMonitor(
      loadmonitor::Config{.PollInterval = 10 * kSecond, .NotifyTimeout = 3 * kSecond}, logger, cgroup_mgr);
  if (Error err = load_monitor->Start(server_ctx)) return Errorf("starting load monitor: %w", err);
  releases.Push([load_monitor] { load_monitor->Stop(); });
  monitoring::RegisterCollector(load_monitor);

  if (Error err = cgroup_mgr->Setup()) return Errorf("failed setting up cgroups: %w", err);
  if (cgroup_mgr->Ready()) Finished(logger, "finished initializing cgroups", step);
  // Only now: a failure above leaves the directory for the next start to prune.
  releases.Push([logger, dir = cfg.runtime_dir] {
    if (Error err = os::RemoveAll(dir)) logger.WithError(err).Warn("could not clean up runtime dir");
  });

  step = Clock::now();
  if (Error err = UnpackAuxiliaryBinaries(cfg.runtime_dir, [](std::string_view) { return true; })) {
    return Errorf("unpack auxiliary binaries: %w", err);
  }
  Finished(logger, "finished unpacking auxiliary binaries", step);

  step = Clock::now();
  auto& connections = ::prometheus::BuildCounter()
                          .Name("ostrel_connections_total")
                          .Help("Total number of connections to Ostrel")
                          .Register(*monitoring::DefaultRegistry());
  auto bootstrapper = bootstrap::NewBootstrap(server_ctx, logger, connections);
  if (!bootstrapper) return Errorf("init bootstrap: %w", bootstrapper.error());
  std::shared_ptr<bootstrap::Bootstrap> b = std::move(*bootstrapper);
  Finished(logger, "finished initializing bootstrap", step);

  step = Clock::now();
  auto git_factory = gitcmd::NewExecCommandFactory(cfg, logger, {gitcmd::WithCgroupsManager(cgroup_mgr)});
  if (!git_factory) return Errorf("creating Git command factory: %w", git_factory.error());
  auto [git_cmd_factory, git_cleanup] = std::move(*git_factory);
  releases.Push(git_cleanup);
  Finished(logger, "finished initializing command factory", step);
  logger.WithField("binary_path", git_cmd_factory->GetExecutionEnvironment(server_ctx).BinaryPath)
      .Info("using Git binary");
  step = Clock::now();
  auto git_version = git_cmd_factory->GitVersion(server_ctx);
  if (!git_version) return Errorf("git version detection: %w", git_version.error());
  Finished(logger, "finished detecting git version", step);
  logger.WithField("version", *git_version).Info("using Git version");

  auto backchannels = std::make_shared<backchannel::Registry>();
  auto tx_manager = transaction::NewManager(logger, backchannels, cfg);
  monitoring::RegisterCollector(tx_manager);

  std::shared_ptr<const storages::Locator> locator = config::NewLocator(cfg);
  auto repo_counter = counter::NewRepositoryCounter(cfg.storage);
  monitoring::RegisterCollector(repo_counter);
  monitoring::RegisterCollector(git_cmd_factory);

  auto burden_monitor = std::make_shared<burdenmonitor::BurdenMonitor>(logger);
  burden_monitor->StartPollerWithInterval(server_ctx, 2 * kSecond);
  std::unique_ptr<burdenmonitor::LoadShedder> load_shedder;
  if (cfg.load_shedder.enabled) {
    auto shedder =
        burdenmonitor::NewLoadShedder(cfg.adaptive_limiting.psi_pressure, logger, burden_monitor, *load_monitor);
    if (!shedder) return Errorf("creating load shedder: %w", shedder.error());
    load_shedder = std::move(*shedder);
    load_shedder->Start(server_ctx);
  }

  std::shared_ptr<server::OstrelServerFactory> servers =
      server::NewOstrelServerFactory(cfg, logger, backchannels, nullptr, {}, {}, nullptr, nullptr);

  // Listeners, servers and serving.
  const service::Dependencies deps{
      .Logger = logger,
      .Cfg = cfg,
      .TransactionManager = tx_manager,
      .StorageLocator = locator,
      .GitCmdFactory = git_cmd_factory,
      .RepositoryCounter = repo_counter,
      .CgroupsManager = cgroup_mgr,
      .ShutdownContext = shutdown_ctx,
  };
  const auto& registry = protoregistry::OstrelProtoPreregistered();
  for (const starter::Config& row : ListenerTable(cfg)) {
    const std::vector<server::Option> burden{
        server::WithUnaryInterceptor(BurdenMonitorUnaryInterceptor(burden_monitor, logger, registry)),
        server::WithStreamInterceptor(BurdenMonitorStreamInterceptor(burden_monitor, logger, registry)),
    };
    Result<std::shared_ptr<server::Server>> server;
    if (row.HandoverOnUpgrade) {
      server = servers->CreateExternal(row.Name == starter::kTLS, burden);
      if (!server) return Errorf("create external gRPC server: %w", server.error());
    } else {
      server = servers->CreateInternal(burden);
      if (!server) return Errorf("create internal gRPC server: %w", server.error());
    }
    service::Dependencies server_deps = deps;
    service::setup::RegisterAll(**server, server_deps);
    b->RegisterStarter(RPCStarter(row, *server, logger));
  }
  if (!cfg.prometheus_listen_addr.empty()) {
    b->RegisterStarter(MetricsStarter(cfg.prometheus_listen_addr, *git_version, logger));
  }

  for (const config::Storage& storage : cfg.storage) {
    if (Error err = mdfile::WriteMetadataFile(server_ctx, storage.path)) {
      logger.WithError(err).Error("Unable to write ostrel metadata file");
    }
  }

  dontpanic::Go(logger, [cgroups_cfg = cfg.cgroups, logger] { cgroups::StartPruningOldCgroups(cgroups_cfg, logger); });
  dontpanic::Go(logger, [repo_counter, server_ctx = server_ctx, locator, logger] {
    repo_counter->CountRepositories(server_ctx, *locator, logger);
  });
  dontpanic::Go(logger, [logger, locator, storages = cfg.storage] {
    tempdir::StartCleaning(logger, locator, storages, kHour);
  });

  if (Error err = b->Start()) return Errorf("unable to start the bootstrap: %w", err);
  span->End();
  Finished(logger, "Started Ostrel", begin);

  std::shared_ptr<helper::Ticker> grace_period = helper::NewTimerTicker(cfg.graceful_restart_timeout);
  releases.Push([grace_period] { grace_period->Stop(); });
  logger.WithField("duration_s", cfg.graceful_restart_timeout.String()).Info("Ostrel graceful stop timeout duration");

  const Error wait_err = b->Wait(*grace_period, [servers] { servers->GracefulStop(); });
  logger.WithField("error_message", wait_err ? wait_err.Message() : std::string()).Info("Wait has returned with error");

  cancel_shutdown();
  bootstrap::StartShutdownWatchdog(logger, cfg.graceful_restart_timeout);
  servers->Stop();
  return wait_err;
}

}  // namespace ostrel::cli
