// The number of processor threads the process uses for parallel work of
// its own (Git's thread settings among them), fitted to the CPU quota of the
// control group the process runs in.
//
// Until Set fits it, the count is the number of CPUs the process may run on.
// A quota of 2.5 CPUs gives 2 threads, one below a whole CPU gives 1; no
// quota (or no control-group file system) leaves the count alone.
//
// Thread safety: ProcessorThreads may be read from any thread; Set runs
// once at start-up.
#ifndef OSTREL_INTERNAL_MAXPROCS_MAXPROCS_H_
#define OSTREL_INTERNAL_MAXPROCS_MAXPROCS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace ostrel::maxprocs {

int ProcessorThreads();

// The CPU quota of the process's control group, in CPUs, read below root
// ("/" in production): cgroup v2's cpu.max or v1's cpu.cfs_quota_us and
// cpu.cfs_period_us, found through proc/self/cgroup and
// proc/self/mountinfo. Nothing when no quota is set.
Result<std::optional<double>> CPUQuota(std::string_view root = "/");

// The same over files that `read` gives by path (a missing file is an
// error for which os::IsNotExist holds).
using FileReader = std::function<Result<std::string>(const std::string& path)>;
Result<std::optional<double>> CPUQuotaFrom(const FileReader& read, std::string_view root);

// The thread count for a quota of `quota` CPUs: its whole CPUs, at least 1
// and at most 65536.
int ThreadsForQuota(double quota);

// Fits ProcessorThreads to the quota and tells logf what it did
// ("maxprocs: Updating processor threads=2: determined from CPU quota").
// Returns the function that undoes the change, and the error that kept it
// from reading the quota (the count is then unchanged).
std::pair<std::function<void()>, Error> Set(const std::function<void(std::string)>& logf,
                                            std::string_view root = "/");

}  // namespace ostrel::maxprocs

#endif  // OSTREL_INTERNAL_MAXPROCS_MAXPROCS_H_
