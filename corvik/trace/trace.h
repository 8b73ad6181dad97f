// Tracing settings from the WENDEX_TRACING connection string, and the
// recording tracer provider built from them.
//
// Connection string: scheme "://" host [":" port] [path] ["?" parameters],
// scheme "otlp" (plain HTTP), "otlps" or "otlp+tls" (TLS), in any case.
// Parameters: "service_name"; "sampler=probabilistic" with "sampler_param"
// in [0, 1]; "header_<Name>=<value>" for each extra HTTP header.
//
// Thread safety: pure functions, apart from reading the environment.
#ifndef OSTREL_CORVIK_TRACE_TRACE_H_
#define OSTREL_CORVIK_TRACE_TRACE_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvik/trace/sdk.h"
#include "corvik/trace/span.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel::trace {

inline constexpr char kTracingEnv[] = "WENDEX_TRACING";

// What a connection string yields.
struct TracingConfig {
  std::string Endpoint;  // "http://host:port" or "https://host:port"
  std::string URLPath;   // the path, unless it is "" or "/"
  bool Insecure = false;
  std::string ServiceName;
  double SampleRate = 0;
  bool SamplerSet = false;
  std::map<std::string, std::string> Headers;
  friend bool operator==(const TracingConfig&, const TracingConfig&) = default;
};

// Nothing for an empty or invalid connection string.
std::optional<TracingConfig> ParseTracingConfig(std::string_view connection);
std::optional<TracingConfig> ParseTracingConfigFromEnv();

// What a recording provider is built from.
struct Config {
  std::string ServiceName;
  std::string ServiceVersion;
  std::string Endpoint;  // the exporter's URL
  bool Insecure = false;
  std::map<std::string, std::string> Headers;
  double SampleRate = 0;
  friend bool operator==(const Config&, const Config&) = default;
};

// The caller's config (or none) completed from the environment's settings
// (or none): a caller's empty endpoint, service name and headers take the
// environment's, its sampling rate stays. Without a caller's config: rate
// 0.01 unless the environment sets one, everything else from the
// environment.
Config MergeConfig(const std::optional<Config>& caller, const std::optional<TracingConfig>& env);

struct Built {
  std::shared_ptr<Tracer> tracer;
  std::function<Error(const Context&)> shutdown;  // flushes and stops the export
  std::shared_ptr<TracerProvider> provider;       // the provider tracer comes from
};

// Builds a recording provider for cfg merged with WENDEX_TRACING (an
// invalid value warns on standard error and is ignored), exporting in
// batches through the OTLP exporter; options come last and may add
// processors or replace the sampler and resource. The resource names the
// host, the attributes of OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME,
// "service.name" (the program's base name when the config has none) and
// "service.version".
Result<Built> NewWithConfig(const Context& ctx, const std::optional<Config>& cfg,
                            const std::vector<ProviderOption>& options = {});

}  // namespace ostrel::trace

#endif  // OSTREL_CORVIK_TRACE_TRACE_H_
