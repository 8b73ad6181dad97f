// The continuous profiler, set up from WENDEX_CONTINUOUS_PROFILING.
//
// The variable (when set, even empty) is read as a URL whose path names the
// driver and whose query holds its settings: "stackdriver?service=...&
// service_version=...&project_id=...&debug_logging=true". Only "stackdriver"
// is known. No client of that profiling service exists here, so the agent
// is an interface; the default one checks the settings as that service's
// agent would and writes to the log instead of uploading profiles.
//
// Thread safety: SetUpProfiler runs once at start-up.
#ifndef OSTREL_CORVIK_MONITORING_PROFILER_H_
#define OSTREL_CORVIK_MONITORING_PROFILER_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/log/logger.h"

namespace ostrel::monitoring {

inline constexpr char kContinuousProfilingEnv[] = "WENDEX_CONTINUOUS_PROFILING";

struct ProfilerSettings {
  std::string service;
  std::string service_version;
  std::string project_id;
  bool debug_logging = false;
  bool mutex_profiling = false;
  std::string credentials_file;  // empty: the agent's default credentials
};

class ProfilerAgent {
 public:
  virtual ~ProfilerAgent() = default;
  // Starts profiling in the background for the life of the process.
  virtual Error Start(const ProfilerSettings& settings) = 0;
};

// The default agent: refuses an empty service or project ID, and otherwise
// notes in logger's output that profiles are not uploaded.
std::unique_ptr<ProfilerAgent> NewLogProfilerAgent(log::Logger logger);

// Reads the variable and starts agent as it asks, logging through logger:
// warning "unable to parse env var content", warning "unknown driver",
// warning "unable to initialize <driver> profiler", or info "profiler
// enabled". A non-empty version overrides "service_version".
void SetUpProfiler(const log::Logger& logger, ProfilerAgent& agent, std::string_view version,
                   std::string_view credentials_file);

}  // namespace ostrel::monitoring

#endif  // OSTREL_CORVIK_MONITORING_PROFILER_H_
