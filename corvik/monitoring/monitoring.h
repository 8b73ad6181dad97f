// The monitoring listener: metrics and profiling endpoints over HTTP, and
// the continuous profiler when the environment asks for it.
//
// Endpoints, on the listener given with WithListener:
//   "/metrics"              every metric of the registry in the text
//                           exposition format, with the build-information
//                           gauge "wendex_build_info"
//   "/debug/pprof/"         index of the profiles below
//   "/debug/pprof/cmdline"  the process's command line, NUL-separated
//   "/debug/pprof/profile"  CPU time per thread over ?seconds= (default 30)
//   "/debug/pprof/symbol"   symbol names of program addresses
//   "/debug/pprof/trace"    thread states sampled over ?seconds= (default 1)
//   "/debug/pprof/threads", "/debug/pprof/memory"  current statistics
// No sampling profiler is available here: the profiling endpoints report
// what the kernel and the allocator tell about the process, as text.
//
// Thread safety: Start blocks while it serves, so it runs in a thread of its
// own; requests are served by a pool of threads.
#ifndef OSTREL_CORVIK_MONITORING_MONITORING_H_
#define OSTREL_CORVIK_MONITORING_MONITORING_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/net.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace ostrel::monitoring {

struct OptionsConfig;
using Option = std::function<void(OptionsConfig&)>;

// Serve on listener.
Option WithListener(std::shared_ptr<net::Listener> listener);
// Add labels to the build-information gauge.
Option WithBuildExtraLabels(std::map<std::string, std::string> labels);

// What the executable records about its build.
struct BuildInfo {
  std::string toolchain_version;  // "g++ 12.2.0"
  std::string module_path;        // "ostrel"
  std::string module_version;
  // The version-control settings, when the build recorded them.
  std::optional<std::string> vcs_time;
  std::optional<bool> vcs_modified;
  std::optional<std::string> vcs_revision;
};
// Gauge labels from the build: "compiler_version", "module_path",
// "module_version", and "committed", "modified" and "version" when
// recorded; the revision also becomes the version handed to the profiler.
Option WithBuildInformation(const BuildInfo& info);

// Add the endpoints to mux (which may hold routes of its own) and serve it.
Option WithServeMux(std::shared_ptr<httplib::Server> mux);

// Applies options in order and sets up the continuous profiler; without a
// listener, returns at once. Otherwise serves until the listener fails or
// is closed, and returns that error. The gauge is registered once per
// process; registering it again with other labels throws (a programming
// fault).
Error Start(const std::vector<Option>& options = {});

}  // namespace ostrel::monitoring

#endif  // OSTREL_CORVIK_MONITORING_MONITORING_H_
