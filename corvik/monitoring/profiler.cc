/*
 * Reads the profiler's settings from an environment variable and starts an agent with them.
 * SetUpProfiler takes the driver from the URL's path and the settings from its query, then calls
 * the agent through its interface. A failure at any step is logged as a warning and ends the
 * set-up, so the caller's start-up carries on.
 */
#include "corvik/monitoring/profiler.h"

#include <cstdlib>

#include "corvik/url/url.h"
#include "internal/base/format.h"

namespace ostrel::monitoring {

namespace {

class LogProfilerAgent final : public ProfilerAgent {
 public:
  explicit LogProfilerAgent(log::Logger logger) : logger_(std::move(logger)) {}

  Error Start(const ProfilerSettings& settings) override {
    if (settings.service.empty()) return NewError("service name must be configured");
    if (settings.project_id.empty()) return NewError("project ID must be configured");
    logger_.WithFields({{"service", settings.service}, {"projectId", settings.project_id}})
        .Info("continuous profiling has no upload client in this build: profiles are not collected");
    return Error();
  }

 private:
  log::Logger logger_;
};

// A missing key and an empty value list both give ""; for a repeated key the first value counts,
// so "service=a&service=b" gives "a".
std::string First(const url::Values& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace

std::unique_ptr<ProfilerAgent> NewLogProfilerAgent(log::Logger logger) {
  return std::make_unique<LogProfilerAgent>(std::move(logger));
}

void SetUpProfiler(const log::Logger& logger, ProfilerAgent& agent, std::string_view version,
                   std::string_view credentials_file) {
  const char* raw = std::getenv(kContinuousProfilingEnv);
  // Only an unset variable ends here silently; an empty one goes on and is reported as an unknown
  // driver.
  if (raw == nullptr) return;
  auto u = url::Parse(raw);
  if (!u) {
    logger.WithError(u.error()).Warn("unable to parse env var content");
    return;
  }
  const std::string& driver = u->path;
  if (driver != "stackdriver") {
    logger.WithField("driver", driver).Warn("unknown driver");
    return;
  }
  const url::Values query = url::ParseQuery(u->raw_query);
  ProfilerSettings settings{
      .service = First(query, "service"),
      .service_version = version.empty() ? First(query, "service_version") : std::string(version),
      .project_id = First(query, "project_id"),
      .debug_logging = First(query, "debug_logging") == "true",
      .mutex_profiling = true,
      .credentials_file = std::string(credentials_file),
  };
  if (Error err = agent.Start(settings)) {
    logger.WithError(err).Warn(Sprintf("unable to initialize %v profiler", driver));
    return;
  }
  logger
      .WithFields({{"driver", driver},
                   {"service", settings.service},
                   {"serviceVersion", settings.service_version},
                   {"projectId", settings.project_id}})
      .Info("profiler enabled");
}

}  // namespace ostrel::monitoring
