// The control-group manager: the seam through which the server would place
// its child processes into operating-system control groups, one group per
// repository key, and read the groups' memory, CPU and pressure statistics.
//
// This platform has no control groups to manage, so the only manager is
// the no-op one: it reports itself not ready, adds no process to any group,
// cannot start processes inside one and returns empty statistics. Callers
// are written against the interface and the full statistics all the same.
//
// Thread safety: managers may be used from any number of threads.
#ifndef OSTREL_INTERNAL_CGROUPS_CGROUPS_H_
#define OSTREL_INTERNAL_CGROUPS_CGROUPS_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/cgroups/cgroups.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::cgroups {

// What chooses the group of a command.
struct addCommandCfg {
  std::string cgroupKey;
};
using AddCommandOption = std::function<void(addCommandCfg&)>;

// The group is chosen by key (usually RepositoryKey of the repository).
AddCommandOption WithCgroupKey(std::string key);

// The key of a repository's group: "<storage name>/<relative path>".
std::string RepositoryKey(const storages::Repository& repo);

// Pressure-stall averages over 10, 60 and 300 seconds, and the total stall time.
struct PSIData {
  double Avg10 = 0;
  double Avg60 = 0;
  double Avg300 = 0;
  uint64_t Total = 0;
};

// Time in which some tasks, and in which all tasks, were stalled.
struct PSIMetrics {
  PSIData Some;
  PSIData Full;
};

struct CgroupStats {
  std::string Path;
  uint64_t CPUThrottledCount = 0;
  double CPUThrottledDuration = 0;
  uint64_t MemoryUsage = 0;
  uint64_t MemoryLimit = 0;
  uint64_t OOMKills = 0;
  bool UnderOOM = false;
  uint64_t TotalAnon = 0;
  uint64_t TotalActiveAnon = 0;
  uint64_t TotalInactiveAnon = 0;
  uint64_t TotalFile = 0;
  uint64_t TotalActiveFile = 0;
  uint64_t TotalInactiveFile = 0;
  PSIMetrics MemoryPSI;
  PSIMetrics IOPSI;
  PSIMetrics CPUPSI;
  uint64_t MemoryHighEvents = 0;
  uint64_t MemoryMaxEvents = 0;
  uint64_t MemoryOOMEvents = 0;
  uint64_t PgFault = 0;
  uint64_t PgMajFault = 0;
};

// A statistics snapshot of the server's groups.
class Stats {
 public:
  // An empty snapshot: nothing was measured.
  Stats() = default;
  // A snapshot of a hierarchy of version 1 or 2.
  Stats(CgroupStats parent, uint8_t version) : ParentStats(std::move(parent)), isEmpty(false), version(version) {}

  bool IsEmpty() const { return isEmpty; }
  bool CgroupV1() const { return !isEmpty && version == 1; }
  bool CgroupV2() const { return !isEmpty && version == 2; }

  CgroupStats ParentStats;

 private:
  bool isEmpty = true;
  uint8_t version = 0;
};

// What CloneIntoCgroup prepared: the group's path, and a closer the caller
// calls once the process has started.
struct CloneInto {
  std::string path;
  std::function<Error()> close;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Moves a started process into the group the options choose; the group's path.
  virtual Result<std::string> AddCommand(exec::Cmd& cmd, const std::vector<AddCommandOption>& opts) = 0;
  // Prepares cmd so that the process starts inside the group.
  virtual Result<CloneInto> CloneIntoCgroup(exec::Cmd& cmd, const std::vector<AddCommandOption>& opts) = 0;
  // Whether the manager has set up its groups.
  virtual bool Ready() const = 0;
  // Creates the manager's groups.
  virtual Error Setup() = 0;
  virtual Result<cgroups::Stats> Stats() const = 0;
  // Whether CloneIntoCgroup may be used.
  virtual bool SupportsCloneIntoCgroup() const = 0;
};

// The manager of a platform without control groups.
class NoopManager final : public Manager {
 public:
  Result<std::string> AddCommand(exec::Cmd&, const std::vector<AddCommandOption>&) override { return std::string(); }
  Result<CloneInto> CloneIntoCgroup(exec::Cmd&, const std::vector<AddCommandOption>&) override {
    return CloneInto{std::string(), [] { return Error(); }};
  }
  bool Ready() const override { return false; }
  Error Setup() override { return Error(); }
  Result<cgroups::Stats> Stats() const override { return cgroups::Stats(); }
  bool SupportsCloneIntoCgroup() const override { return false; }
};

// The server's manager for its `cgroups` section. Warns when limits are
// configured without repository groups to apply them to; on this platform
// it is always the no-op manager.
std::shared_ptr<Manager> NewManager(const log::Logger& logger, pid_t pid, const Config& cfg);

// Removes the groups that earlier server processes left behind. There are
// none on this platform, so it returns at once; the start-up sequence need
// not wait for it.
void StartPruningOldCgroups(const Config& cfg, const log::Logger& logger);

}  // namespace ostrel::cgroups

#endif  // OSTREL_INTERNAL_CGROUPS_CGROUPS_H_
