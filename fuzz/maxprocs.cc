// The control-group files the processor-thread count is read from
// (proc/self/cgroup, proc/self/mountinfo, cpu.max, cpu.cfs_quota_us,
// cpu.cfs_period_us): whatever they hold, reading them gives a quota or an
// error, and the thread count stays between 1 and 65536.
#include <cerrno>

#include "fuzz/fuzz.h"
#include "internal/base/io.h"
#include "internal/maxprocs/maxprocs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const std::string cgroup(in.Piece());
  const std::string mountinfo(in.Piece());
  const std::string cpu_max(in.Piece());
  const std::string cfs_quota(in.Piece());
  const std::string cfs_period(in.Rest());
  auto read = [&](const std::string& path) -> ostrel::Result<std::string> {
    auto ends = [&](std::string_view suffix) { return std::string_view(path).ends_with(suffix); };
    if (ends("/proc/self/cgroup")) return cgroup;
    if (ends("/proc/self/mountinfo")) return mountinfo;
    if (ends("/cpu.max")) return cpu_max;
    if (ends("/cpu.cfs_quota_us")) return cfs_quota;
    if (ends("/cpu.cfs_period_us")) return cfs_period;
    return std::unexpected(ostrel::SyscallError("open " + path, ENOENT));
  };
  auto quota = ostrel::maxprocs::CPUQuotaFrom(read, "/");
  if (quota && quota->has_value()) {
    const int threads = ostrel::maxprocs::ThreadsForQuota(**quota);
    FUZZ_CHECK(threads >= 1 && threads <= 65536, std::to_string(**quota));
  }
  return 0;
}
