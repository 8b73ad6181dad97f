#include "internal/cgroups/cgroups.h"

namespace ostrel::cgroups {

AddCommandOption WithCgroupKey(std::string key) {
  return [key = std::move(key)](addCommandCfg& cfg) { cfg.cgroupKey = key; };
}

std::string RepositoryKey(const storages::Repository& repo) {
  return repo.GetStorageName() + "/" + storages::RelativePathKey(repo.GetRelativePath());
}

std::shared_ptr<Manager> NewManager(const log::Logger& logger, pid_t /*pid*/, const Config& cfg) {
  if (cfg.repositories.count == 0 && (cfg.memory_bytes > 0 || cfg.cpu_shares != 0)) {
    logger.Warn(
        "cgroups repositories.count value was not configured or set to 0. Cgroup support will be disabled. "
        "Please set a positive value for repositories.count");
  }
  return std::make_shared<NoopManager>();
}

namespace {

// Removes the groups that earlier server processes left behind. There are
// none on this platform.
void pruneOldCgroups(const log::Logger& /*logger*/, const Config& /*cfg*/) {}

}  // namespace

// Pruning does nothing here, so it needs no task of its own.
void StartPruningOldCgroups(const Config& cfg, const log::Logger& logger) { pruneOldCgroups(logger, cfg); }

}  // namespace ostrel::cgroups
