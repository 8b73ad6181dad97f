/*
 * Turns a single configuration path into a running server: serveAction checks the arguments,
 * configure loads the file and sets up the process, and run then holds control until the server
 * ends. The configuration has to come first, because the logger takes its format and level from
 * it; that is why a load failure is reported without a logger. Once the logger exists, trouble
 * with the CPU quota or with tracing is logged and start-up goes on, while an error from run ends
 * the process as an unclean shutdown.
 */
#include "internal/cli/ostrel/serve.h"

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/cli/ostrel/run.h"
#include "internal/grpc/grpcmetrics/grpcmetrics.h"
#include "internal/helper/env/env.h"
#include "internal/log/hooks.h"
#include "internal/log/sync_writer.h"
#include "internal/maxprocs/maxprocs.h"
#include "internal/ostrel/config/sentry/sentry.h"
#include "internal/oxlune/tarvex/tarvex.h"
#include "internal/tracing/tracing.h"
#include "internal/version/version.h"

namespace ostrel::cli {

Result<config::Cfg> loadConfig(const std::string& path) {
  auto file = os::Open(path);
  if (!file) return std::unexpected(file.error());
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    auto n = (*file)->Read(buf);
    if (!n) {
      // End of file arrives as an error value too. It alone ends the loop normally; after another
      // error the text read so far is dropped.
      if (n.error() == ErrEOF) break;
      return std::unexpected(n.error());
    }
    text.append(buf, *n);
  }
  std::istringstream in(std::move(text));
  auto cfg = config::Load(in);
  if (!cfg) return std::unexpected(cfg.error());
  if (Error err = cfg->Validate()) return std::unexpected(Errorf("invalid config: %w", err));
  return cfg;
}

Result<std::pair<log::Logger, config::Cfg>> configure(const std::string& path) {
  auto cfg = loadConfig(path);
  if (!cfg) return std::unexpected(Errorf("load config: config_path %q: %w", path, cfg.error()));

  auto url_sanitizer = log::NewURLSanitizerHook();
  url_sanitizer->AddPossibleGrpcMethod({"CreateRepositoryFromURL", "FetchRemote", "UpdateRemoteMirror"});
  std::vector<std::shared_ptr<log::Hook>> hooks{url_sanitizer, std::make_shared<log::ErrorTruncatorHook>(1024)};
  auto logger = log::Configure(log::NewSyncWriter(std::make_shared<FdWriter>(STDOUT_FILENO)), cfg->logging.Format,
                               cfg->logging.Level, std::move(hooks));
  if (!logger) return std::unexpected(Errorf("configuring logger failed: %w", logger.error()));

  // The result of ValidateV2 only decides whether to warn: its text is not logged, and start-up
  // goes on either way.
  if (cfg->ValidateV2()) {
    logger->Warn(Sprintf(
        "The current configurations will cause Ostrel to fail to start up in future versions. Please run 'ostrel "
        "configuration validate < %s' and fix the errors that are printed.",
        path));
  }

  auto [undo, err] = maxprocs::Set([&](std::string line) { logger->Info(line); });
  if (err) {
    logger->WithError(err).Error("failed to set the processor-thread count from the CPU quota");
    undo();
  }

  sentry::ConfigureSentry(*logger, version::GetVersionString(), cfg->logging.sentry_dsn,
                          cfg->logging.sentry_environment);

  // The process makes no measured client calls yet: only the served calls
  // have handling-time histograms to switch on.
  class NoClientMetrics final : public prometheus::HandlingTimeHistograms {
   public:
    void EnableHandlingTimeHistogram(const std::vector<double>&) override {}
  } no_client_metrics;
  // no_client_metrics is a local of configure, so Configure may use it during this call but must
  // not keep a reference to it.
  cfg->prometheus.Configure(*logger, grpcmetrics::DefaultServerMetrics(), no_client_metrics);

  // The licence database takes a few seconds to build: built now, beside
  // start-up, the first FindLicense does not wait for it. It shares only the
  // logger, which is safe for concurrent use. The servers tests start by the
  // hundred leave it to their first FindLicense.
  if (!env::GetBool("OSTREL_TESTING_NO_LICENSE_PRELOAD", false).value_or(false)) {
    // The thread is detached and may outlive this function, which moves *logger away on return, so
    // it works on a logger copy of its own.
    std::thread([preloadLogger = *logger] {
      const auto start = std::chrono::steady_clock::now();
      tarvex::Preload();
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      preloadLogger.WithField("duration_ms", static_cast<int64_t>(took.count())).Info("License database preloaded");
    }).detach();
  }

  return std::pair{std::move(*logger), std::move(*cfg)};
}

Error serveAction(const Context& ctx, Command& cmd) {
  if (cmd.Args().size() != 1 || cmd.Args().front().empty()) {
    cmd.ShowHelp();
    return ExitError("", 2);
  }
  const std::string& path = cmd.Args().front();

  auto configured = configure(path);
  if (!configured) return exitWithError(nullptr, "failed to configure Ostrel", configured.error());
  // Both names refer into configured, which is declared before the two guards below and so
  // outlives them; their destructors can still log.
  auto& [logger, cfg] = *configured;

  // Released in reverse: the tracer's closer, then the log flush.
  struct FlushLogs {
    const log::Logger& logger;
    ~FlushLogs() {
      if (Error err = logger.Flush()) logger.WithError(err).Warn("failed to flush logs to disk on shutdown");
    }
  } flush{logger};

  auto [closer, tracing_err] = tracing::InitializeTracerProvider(ctx, "ostrel");
  if (tracing_err) logger.WithError(tracing_err).Error("error initializing distributed tracing");
  struct CloseTracer {
    const tracing::Closer& closer;
    ~CloseTracer() { (void)closer.Close(); }
  } close_tracer{closer};

  if (cfg.auth.transitioning && !cfg.auth.GetToken().empty()) {
    logger.Warn(
        "Authentication is enabled but not enforced because transitioning=true. Ostrel will accept unauthenticated "
        "requests.");
  }

  logger.WithField("version", version::GetVersionString()).Info("Starting Ostrel");

  // cfg is moved into run and must not be read afterwards. The logger is only lent, since the
  // guards still need it. An error returns here, so the "Ostrel shutdown" line below stands for a
  // clean end.
  if (Error err = run(cmd, logger, std::move(cfg))) return exitWithError(&logger, "unclean Ostrel shutdown", err);

  logger.Info("Ostrel shutdown");
  return Error();
}

}  // namespace ostrel::cli
