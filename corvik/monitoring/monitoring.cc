/*
 * Turns a list of options into one configuration, starts the profiler from it and serves metrics
 * and profiling pages until the listener goes away. The With functions return closures that edit
 * an OptionsConfig; Start runs them in order, asks the factory for a listener and sets up the
 * profiler before it looks at whether there is anything to serve. A scrape then runs through
 * MetricsHandler, which gathers the registry and writes it out as text.
 */
#include "corvik/monitoring/monitoring.h"

#include <httplib.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <fcntl.h>

#include <cerrno>

#include "corvik/monitoring/pprof.h"
#include "corvik/monitoring/profiler.h"
#include "corvik/monitoring/registry.h"
#include "internal/base/format.h"
#include "internal/log/logger.h"

namespace ostrel::monitoring {

struct OptionsConfig {
  // The default succeeds with a null pointer, which Start takes as "no listener"; an error from
  // the factory is a different outcome and is returned to the caller.
  std::function<Result<std::shared_ptr<net::Listener>>()> listener_factory = [] {
    return Result<std::shared_ptr<net::Listener>>(nullptr);
  };
  std::map<std::string, std::string> build_info_gauge_labels;
  // The registry serves as both registerer and gatherer.
  std::shared_ptr<::prometheus::Registry> registry = DefaultRegistry();
  std::string version;
  bool continuous_profiling_disabled = false;
  bool metrics_disabled = false;
  bool pprof_disabled = false;
  std::string metrics_handler_pattern = "/metrics";
  std::string profiler_credentials_file;
  std::shared_ptr<httplib::Server> serve_mux;
};

namespace {

// httplib serves only sockets it bound itself; its listening socket is a
// protected member, which a derived class may name.
struct ListeningSocket : httplib::Server {
  // Naming the member through the derived class satisfies the access check, while the pointer
  // formed has the type of a member of httplib::Server. It therefore applies to a plain server
  // without a cast.
  static std::atomic<socket_t>& Of(httplib::Server& server) { return server.*(&ListeningSocket::svr_sock_); }
};

// The handler's own metrics, as scrapers expect them of every exporter.
class MetricsHandler {
 public:
  explicit MetricsHandler(std::shared_ptr<::prometheus::Registry> registry)
      : registry_(std::move(registry)),
        requests_(::prometheus::BuildCounter()
                      .Name("promhttp_metric_handler_requests_total")
                      .Help("Total number of scrapes by HTTP status code.")
                      .Register(*registry_)),
        in_flight_(::prometheus::BuildGauge()
                       .Name("promhttp_metric_handler_requests_in_flight")
                       .Help("Current number of scrapes being served.")
                       .Register(*registry_)
                       .Add({})) {}

  // The gauge goes up before gathering, so a body counts its own scrape as in flight. The counter
  // goes up after serializing, so a body counts only earlier scrapes: the second one reports 1.
  void Serve(const httplib::Request&, httplib::Response& res) {
    in_flight_.Increment();
    const std::string body = ::prometheus::TextSerializer().Serialize(Gather(*registry_));
    in_flight_.Decrement();
    requests_.Add({{"code", "200"}}).Increment();
    res.set_content(body, "text/plain; version=0.0.4; charset=utf-8");
  }

 private:
  // Keeps the two references below valid, since the registry owns what they refer to. It must stay
  // declared first, because their initializers read it.
  std::shared_ptr<::prometheus::Registry> registry_;
  ::prometheus::Family<::prometheus::Counter>& requests_;
  ::prometheus::Gauge& in_flight_;
};

void RegisterBuildInfo(::prometheus::Registry& registry, const std::map<std::string, std::string>& labels) {
  ::prometheus::BuildGauge()
      .Name("wendex_build_info")
      .Help("Current build info for this Wendex Service")
      .Labels(labels)
      .Register(registry)
      .Add({})
      .Set(1);
}

}  // namespace

Option WithListener(std::shared_ptr<net::Listener> listener) {
  return [listener = std::move(listener)](OptionsConfig& cfg) {
    cfg.listener_factory = [listener] { return Result<std::shared_ptr<net::Listener>>(listener); };
  };
}

Option WithBuildExtraLabels(std::map<std::string, std::string> labels) {
  return [labels = std::move(labels)](OptionsConfig& cfg) {
    // Merges by key, so for an equal label the option applied last wins.
    for (const auto& [k, v] : labels) cfg.build_info_gauge_labels[k] = v;
  };
}

Option WithBuildInformation(const BuildInfo& info) {
  return [info](OptionsConfig& cfg) {
    auto& labels = cfg.build_info_gauge_labels;
    labels["compiler_version"] = info.toolchain_version;
    labels["module_path"] = info.module_path;
    labels["module_version"] = info.module_version;
    if (info.vcs_time) labels["committed"] = *info.vcs_time;
    if (info.vcs_modified) labels["modified"] = *info.vcs_modified ? "true" : "false";
    // Without a revision cfg.version stays empty, and SetUpProfiler falls back to
    // "service_version" from the environment variable.
    if (info.vcs_revision) {
      labels["version"] = *info.vcs_revision;
      cfg.version = *info.vcs_revision;
    }
  };
}

Option WithServeMux(std::shared_ptr<httplib::Server> mux) {
  return [mux = std::move(mux)](OptionsConfig& cfg) { cfg.serve_mux = mux; };
}

Error Start(const std::vector<Option>& options) {
  OptionsConfig cfg;
  for (const Option& option : options) option(cfg);

  auto listener = cfg.listener_factory();
  if (!listener) return listener.error();

  if (!cfg.continuous_profiling_disabled) {
    const log::Logger logger = log::Global();
    auto agent = NewLogProfilerAgent(logger);
    SetUpProfiler(logger, *agent, cfg.version, cfg.profiler_credentials_file);
  }
  // No listener is a success, and by now the profiler has been set up.
  if (*listener == nullptr) return Error();

  auto mux = cfg.serve_mux ? cfg.serve_mux : std::make_shared<httplib::Server>();
  if (!cfg.metrics_disabled) {
    if (!cfg.build_info_gauge_labels.empty()) RegisterBuildInfo(*cfg.registry, cfg.build_info_gauge_labels);
    auto handler = std::make_shared<MetricsHandler>(cfg.registry);
    // The route shares ownership of the handler, because a server passed in by the caller can
    // outlive this call.
    mux->Get(cfg.metrics_handler_pattern,
             [handler](const httplib::Request& req, httplib::Response& res) { handler->Serve(req, res); });
  }
  if (!cfg.pprof_disabled) AddProfilingEndpoints(*mux);

  // The server closes the socket it serves on; it gets a descriptor of its
  // own, which still fails when the listener is closed (the listener shuts
  // the socket down).
  const int fd = ::fcntl((*listener)->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Errorf("serve on %s: %w", (*listener)->Addr(), SyscallError("fcntl", errno));
  // Must come before listen_after_bind, which accepts connections on the descriptor stored here.
  ListeningSocket::Of(*mux) = fd;
  // Blocks while serving. Its result is not needed: with a listener, every way out of Start is an
  // error.
  mux->listen_after_bind();
  return Errorf("serve on %s: the listener failed or was closed", (*listener)->Addr());
}

}  // namespace ostrel::monitoring
