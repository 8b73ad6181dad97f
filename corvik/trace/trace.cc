/*
 * Sets up tracing from the caller's configuration and a connection string in the environment. The
 * string is parsed first, then merged with the caller's Config, and the result feeds the exporter,
 * the resource attributes and the sampler of a new provider. The caller gets a tracer, a shutdown
 * function and the provider; nothing here installs it as the process-wide one.
 */
#include "corvik/trace/trace.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>

#include "corvik/trace/otlp.h"
#include "corvik/url/url.h"
#include "internal/base/filepath.h"
#include "internal/log/logger.h"

namespace ostrel::trace {

namespace {

constexpr std::string_view kInvalidTracingWarning =
    "trace: WENDEX_TRACING is set but is not a valid connection string; ignoring it and falling back to defaults "
    "(expected otlp://host:port or otlps://host:port \xe2\x80\x94 legacy v1 opentracing:// connection strings are "
    "not supported)";

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// strtod would skip leading white space, so that is refused up front. Text after the number, as in
// "0.5x", is refused through end, and the range test is written so that NaN fails it too.
std::optional<double> ParseRate(const std::string& s) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (*end != '\0' || !(v >= 0 && v <= 1)) return std::nullopt;
  return v;
}

std::string_view TrimSpace(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\n\r");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\n\r") - b + 1);
}

// Updates an existing key in place, so the last of several settings wins and each key stays
// unique.
void SetAttribute(std::vector<Attribute>& attrs, std::string key, std::string value) {
  for (Attribute& a : attrs) {
    if (a.first == key) {
      a.second = std::move(value);
      return;
    }
  }
  attrs.emplace_back(std::move(key), std::move(value));
}

std::vector<Attribute> BuildResource(const Config& cfg) {
  std::vector<Attribute> attrs;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) SetAttribute(attrs, "host.name", host);
  // The standard variables of tracing SDKs; malformed pairs are skipped.
  const std::string env_attrs = Getenv("OTEL_RESOURCE_ATTRIBUTES");
  for (size_t start = 0; start < env_attrs.size();) {
    size_t end = env_attrs.find(',', start);
    if (end == std::string::npos) end = env_attrs.size();
    const std::string_view pair = std::string_view(env_attrs).substr(start, end - start);
    // Moved on before the checks, since the continue below would otherwise repeat the same pair
    // forever.
    start = end + 1;
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view raw = TrimSpace(pair.substr(eq + 1));
    // Values may be percent-encoded: x%20y becomes "x y". One that does not decode is kept as
    // written.
    auto decoded = url::PathUnescape(raw);
    SetAttribute(attrs, std::string(TrimSpace(pair.substr(0, eq))), decoded ? *decoded : std::string(raw));
  }
  if (const std::string name = Getenv("OTEL_SERVICE_NAME"); !name.empty()) SetAttribute(attrs, "service.name", name);
  SetAttribute(attrs, "service.name",
               cfg.ServiceName.empty() ? filepath::Base(program_invocation_name) : cfg.ServiceName);
  if (!cfg.ServiceVersion.empty()) SetAttribute(attrs, "service.version", cfg.ServiceVersion);
  return attrs;
}

}  // namespace

std::optional<TracingConfig> ParseTracingConfig(std::string_view connection) {
  if (connection.empty()) return std::nullopt;
  auto u = url::Parse(connection);
  if (!u) return std::nullopt;
  TracingConfig cfg;
  if (u->scheme == "otlp") {
    cfg.Endpoint = "http://" + u->host;
    cfg.Insecure = true;
  } else if (u->scheme == "otlps" || u->scheme == "otlp+tls") {
    cfg.Endpoint = "https://" + u->host;
  } else {
    return std::nullopt;
  }
  if (u->host.empty()) return std::nullopt;
  // A lone slash counts as no path, so URLPath keeps its default.
  if (u->path != "" && u->path != "/") cfg.URLPath = u->path;

  const url::Values query = url::ParseQuery(u->raw_query);
  for (const auto& [key, values] : query) {
    const std::string& value = values.front();
    if (key == "service_name" && !value.empty()) {
      cfg.ServiceName = value;
    } else if (key.starts_with("header_") && key.size() > 7) {
      // The prefix has 7 characters, so header_x-team sets the header x-team; a bare header_ names
      // nothing and is ignored.
      cfg.Headers[key.substr(7)] = value;
    }
  }
  auto sampler = query.find("sampler");
  auto param = query.find("sampler_param");
  // The rate counts only with sampler=probabilistic and a sampler_param from 0 to 1. Anything else
  // leaves SamplerSet alone, which lets MergeConfig tell a given rate of 0 from none.
  if (sampler != query.end() && sampler->second.front() == "probabilistic" && param != query.end()) {
    if (auto rate = ParseRate(param->second.front())) {
      cfg.SampleRate = *rate;
      cfg.SamplerSet = true;
    }
  }
  return cfg;
}

std::optional<TracingConfig> ParseTracingConfigFromEnv() { return ParseTracingConfig(Getenv(kTracingEnv)); }

Config MergeConfig(const std::optional<Config>& caller, const std::optional<TracingConfig>& env) {
  if (caller) {
    // The caller's values win, and the environment fills in an empty endpoint, service name or
    // header set. The sample rate stays the caller's; the environment's sampler is not used here.
    Config cfg = *caller;
    if (!env) return cfg;
    if (cfg.Endpoint.empty()) {
      cfg.Endpoint = env->Endpoint + env->URLPath;
      if (env->Insecure) cfg.Insecure = true;
    }
    if (cfg.ServiceName.empty()) cfg.ServiceName = env->ServiceName;
    if (cfg.Headers.empty()) cfg.Headers = env->Headers;
    return cfg;
  }
  Config cfg;
  // Without a caller's configuration, about one trace in a hundred is recorded unless the
  // environment gives a rate.
  cfg.SampleRate = 0.01;
  if (!env) return cfg;
  cfg.Endpoint = env->Endpoint + env->URLPath;
  cfg.Insecure = env->Insecure;
  cfg.ServiceName = env->ServiceName;
  cfg.Headers = env->Headers;
  if (env->SamplerSet) cfg.SampleRate = env->SampleRate;
  return cfg;
}

Result<Built> NewWithConfig(const Context&, const std::optional<Config>& caller,
                            const std::vector<ProviderOption>& options) {
  const auto env = ParseTracingConfigFromEnv();
  // An unset variable and an unusable one both parse to nothing; the second check limits the
  // warning to the unusable one.
  if (!env && !Getenv(kTracingEnv).empty()) {
    // Diagnostics of the tracing set-up go to standard error, whatever the
    // server's log output is.
    log::Logger(std::make_shared<log::Backend>(std::make_shared<FdWriter>(2), log::Format::kText,
                                               log::Level::kWarning))
        .Warn(kInvalidTracingWarning);
  }
  const Config cfg = MergeConfig(caller, env);

  auto exporter = NewOTLPExporter(OTLPOptions{cfg.Endpoint, cfg.Insecure, cfg.Headers});
  std::vector<ProviderOption> all = {WithSpanProcessor(NewBatchSpanProcessor(exporter)),
                                     WithResource(BuildResource(cfg)), WithSampler(Sampler(cfg.SampleRate))};
  // Appended last, so a caller's sampler or resource replaces the one built here, while its
  // processors run beside the batch processor.
  all.insert(all.end(), options.begin(), options.end());
  auto provider = NewTracerProvider(all);
  return Built{provider->GetTracer("corvik/trace"),
               [provider](const Context& ctx) { return provider->Shutdown(ctx); }, provider};
}

}  // namespace ostrel::trace
