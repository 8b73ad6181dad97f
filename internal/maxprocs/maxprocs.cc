/*
 * Works out how many processor threads the process should use from the CPU quota of its control
 * group. Set reads the group list and the mount table under a root directory, finds the group's
 * directory, divides quota by period and stores the whole part, at least 1, in one shared atomic.
 * ProcessorThreads reads that atomic, which starts from the CPU affinity count. Without a quota or
 * on an error the stored count stays as it was. Set also returns a function that puts the earlier
 * count back.
 */
#include "internal/maxprocs/maxprocs.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <thread>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/os.h"

namespace ostrel::maxprocs {
namespace {

int AffinityCount() {
  cpu_set_t set;
  // An affinity mask can hold fewer CPUs than the machine has, so it is asked first.
  // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1
  // below.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return n;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

std::atomic<int>& Threads() {
  // Initialized once, on the first call, even when threads race; a later change of affinity is not
  // noticed.
  static std::atomic<int> threads{AffinityCount()};
  return threads;
}

// Empty parts are kept: "a,,b" gives three parts and "" gives one. The parts are views into s, so
// its text must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Result<int64_t> ParseInt(std::string_view s, std::string_view file) {
  s = TrimSpace(s);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole trimmed text must be the number, so "100 ms" is refused although its start would
  // parse. A value beyond int64_t fails through ec.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::unexpected(Errorf("parse %s: invalid number %q", file, s));
  return v;
}

struct Mount {
  std::string root;         // the path inside the hierarchy that is mounted
  std::string mount_point;  // where
  std::string fstype;
  std::vector<std::string> super_options;
};

Result<std::vector<Mount>> ReadMounts(const FileReader& read, const std::string& path) {
  auto text = read(path);
  if (!text) return std::unexpected(text.error());
  std::vector<Mount> mounts;
  for (std::string_view line : Split(*text, '\n')) {
    std::vector<std::string_view> fields;
    for (std::string_view f : Split(line, ' ')) {
      if (!f.empty()) fields.push_back(f);
    }
    // The number of optional fields before "-" varies, so the type is found from the dash. In "30
    // 24 0:26 / /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2 rw" the dash is field 7, the type 8
    // and the options 10.
    size_t sep = 0;
    while (sep < fields.size() && fields[sep] != "-") ++sep;
    if (fields.size() < 5 || sep + 1 >= fields.size()) continue;
    Mount m{std::string(fields[3]), std::string(fields[4]), std::string(fields[sep + 1]), {}};
    if (sep + 3 < fields.size()) {
      for (std::string_view o : Split(fields[sep + 3], ',')) m.super_options.emplace_back(o);
    }
    mounts.push_back(std::move(m));
  }
  return mounts;
}

// The directory of the group at path under a mount of the hierarchy, or
// nothing when the mount does not show it.
std::optional<std::string> GroupDir(std::string_view root, const Mount& m, std::string_view path) {
  auto rel = filepath::Rel(m.root, path);
  // Both tests are needed to mean "outside the mounted root": a group named "..x" is inside and
  // must pass.
  if (!rel || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return filepath::Join(root, m.mount_point, *rel);
}

// cgroup v2: "max 100000" or "<quota> <period>".
Result<std::optional<double>> QuotaV2(const FileReader& read, const std::string& dir) {
  const std::string file = filepath::Join(dir, "cpu.max");
  auto text = read(file);
  if (!text) {
    // No file means no quota here, and the search goes on; other read errors are reported.
    if (os::IsNotExist(text.error())) return std::nullopt;
    return std::unexpected(text.error());
  }
  std::vector<std::string_view> fields;
  for (std::string_view f : Split(TrimSpace(*text), ' ')) {
    if (!f.empty()) fields.push_back(f);
  }
  if (fields.size() != 2) return std::unexpected(Errorf("parse %s: unexpected content %q", file, TrimSpace(*text)));
  if (fields[0] == "max") return std::nullopt;
  auto quota = ParseInt(fields[0], file);
  if (!quota) return std::unexpected(quota.error());
  auto period = ParseInt(fields[1], file);
  if (!period) return std::unexpected(period.error());
  if (*period <= 0) return std::unexpected(Errorf("parse %s: period %d is not positive", file, *period));
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// cgroup v1: cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us.
Result<std::optional<double>> QuotaV1(const FileReader& read, const std::string& dir) {
  const std::string quota_file = filepath::Join(dir, "cpu.cfs_quota_us");
  auto quota_text = read(quota_file);
  if (!quota_text) {
    if (os::IsNotExist(quota_text.error())) return std::nullopt;
    return std::unexpected(quota_text.error());
  }
  auto quota = ParseInt(*quota_text, quota_file);
  if (!quota) return std::unexpected(quota.error());
  // Checked before the period is read, so a group without a limit needs no period file.
  if (*quota <= 0) return std::nullopt;
  const std::string period_file = filepath::Join(dir, "cpu.cfs_period_us");
  auto period_text = read(period_file);
  if (!period_text) return std::unexpected(period_text.error());
  auto period = ParseInt(*period_text, period_file);
  if (!period) return std::unexpected(period.error());
  if (*period <= 0) return std::unexpected(Errorf("parse %s: period %d is not positive", period_file, *period));
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

}  // namespace

int ProcessorThreads() { return Threads().load(std::memory_order_relaxed); }

int ThreadsForQuota(double quota) {
  if (!(quota >= 1)) return 1;  // NaN included
  // Rounds down, so 2.9 gives 2. The cap comes before the cast because converting a double too
  // large for int is undefined.
  return static_cast<int>(std::floor(std::min(quota, 65536.0)));
}

Result<std::optional<double>> CPUQuota(std::string_view root) {
  return CPUQuotaFrom([](const std::string& path) { return os::ReadFile(path); }, root);
}

Result<std::optional<double>> CPUQuotaFrom(const FileReader& read, std::string_view root) {
  const std::string root_dir(root);
  auto groups = read(filepath::Join(root_dir, "proc/self/cgroup"));
  if (!groups) {
    if (os::IsNotExist(groups.error())) return std::nullopt;
    return std::unexpected(groups.error());
  }
  auto mounts = ReadMounts(read, filepath::Join(root_dir, "proc/self/mountinfo"));
  if (!mounts) return std::unexpected(mounts.error());

  // "<id>:<controllers>:<path>"; v2 is "0::<path>".
  for (std::string_view line : Split(*groups, '\n')) {
    // Only the first two colons split the line, so a path may contain more of them.
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    bool v2 = line.substr(0, first) == "0" && controllers.empty();
    bool v1_cpu = false;
    // Compares whole names: "cpu,cpuacct" matches, "cpuset" does not.
    for (std::string_view c : Split(controllers, ',')) v1_cpu |= c == "cpu";
    if (!v2 && !v1_cpu) continue;
    for (const Mount& m : *mounts) {
      bool matches = v2 ? m.fstype == "cgroup2"
                        : m.fstype == "cgroup" &&
                              std::find(m.super_options.begin(), m.super_options.end(), "cpu") != m.super_options.end();
      if (!matches) continue;
      auto dir = GroupDir(root, m, path);
      if (!dir) continue;
      auto quota = v2 ? QuotaV2(read, *dir) : QuotaV1(read, *dir);
      // The first quota or error ends the search; a group without a limit lets later mounts and
      // lines be tried.
      if (!quota || quota->has_value()) return quota;
    }
  }
  return std::nullopt;
}

std::pair<std::function<void()>, Error> Set(const std::function<void(std::string)>& logf, std::string_view root) {
  // Read before the store and captured by value, so undo stays valid after this call returns.
  // Undoing several calls needs reverse order to get back to the first count.
  const int previous = ProcessorThreads();
  auto undo = [previous] { Threads().store(previous, std::memory_order_relaxed); };
  auto quota = CPUQuota(root);
  if (!quota) return {undo, quota.error()};
  if (!quota->has_value()) {
    logf(Sprintf("maxprocs: Leaving processor threads=%d: CPU quota undefined", previous));
    return {undo, Error()};
  }
  const int threads = ThreadsForQuota(**quota);
  Threads().store(threads, std::memory_order_relaxed);
  if (**quota < 1) {
    logf(Sprintf("maxprocs: Updating processor threads=%d: using minimum allowed processor threads", threads));
    return {undo, Error()};
  }
  logf(Sprintf("maxprocs: Updating processor threads=%d: determined from CPU quota", threads));
  return {undo, Error()};
}

}  // namespace ostrel::maxprocs
