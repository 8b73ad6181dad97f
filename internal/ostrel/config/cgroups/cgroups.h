// The `cgroups` section of the server configuration: control-group limits
// for the server's hierarchy and for the groups of repository commands. On
// this platform the control-group manager does nothing with them; they are
// still loaded and validated.
//
// `Fields` declares each record's keys once for the configuration loader.
// These records have no JSON names: the JSON form uses the field names,
// matched regardless of letter case.
//
// Thread safety: plain values; built by one thread, then read-only.
#ifndef OSTREL_INTERNAL_OSTREL_CONFIG_CGROUPS_CGROUPS_H_
#define OSTREL_INTERNAL_OSTREL_CONFIG_CGROUPS_CGROUPS_H_

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace ostrel::cgroups {

// The groups that repository commands run in.
struct Repositories {
  uint64_t count = 0;
  uint64_t max_cgroups_per_repo = 0;
  int64_t memory_bytes = 0;
  uint64_t cpu_shares = 0;
  int64_t cpu_quota_us = 0;

  static constexpr bool kJSONFieldNames = true;
  template <typename V>
  static void Fields(V& v) {
    v.Field("count", "Count", &Repositories::count);
    v.Field("max_cgroups_per_repo", "MaxCgroupsPerRepo", &Repositories::max_cgroups_per_repo);
    v.Field("memory_bytes", "MemoryBytes", &Repositories::memory_bytes);
    v.Field("cpu_shares", "CPUShares", &Repositories::cpu_shares);
    v.Field("cpu_quota_us", "CPUQuotaUs", &Repositories::cpu_quota_us);
  }

  // The table's problems, given the limits of the whole hierarchy that
  // these groups live in.
  Error Validate(int64_t parent_memory_bytes, uint64_t parent_cpu_shares, int64_t parent_cpu_quota_us) const;

  friend bool operator==(const Repositories&, const Repositories&) = default;
};

// Older form of the repositories' CPU shares.
struct CPU {
  bool enabled = false;
  uint64_t shares = 0;

  static constexpr bool kJSONFieldNames = true;
  template <typename V>
  static void Fields(V& v) {
    v.Field("enabled", "Enabled", &CPU::enabled);
    v.Field("shares", "Shares", &CPU::shares);
  }
  friend bool operator==(const CPU&, const CPU&) = default;
};

// Older form of the repositories' memory limit.
struct Memory {
  bool enabled = false;
  int64_t limit = 0;

  static constexpr bool kJSONFieldNames = true;
  template <typename V>
  static void Fields(V& v) {
    v.Field("enabled", "Enabled", &Memory::enabled);
    v.Field("limit", "Limit", &Memory::limit);
  }
  friend bool operator==(const Memory&, const Memory&) = default;
};

struct Config {
  std::string mountpoint;
  std::string hierarchy_root;
  Repositories repositories;
  int64_t memory_bytes = 0;
  uint64_t cpu_shares = 0;
  int64_t cpu_quota_us = 0;
  bool metrics_enabled = false;
  uint64_t count = 0;  // older form of repositories.count
  CPU cpu;
  Memory memory;

  static constexpr bool kJSONFieldNames = true;
  template <typename V>
  static void Fields(V& v) {
    v.Field("mountpoint", "Mountpoint", &Config::mountpoint);
    v.Field("hierarchy_root", "HierarchyRoot", &Config::hierarchy_root);
    v.Field("repositories", "Repositories", &Config::repositories);
    v.Field("memory_bytes", "MemoryBytes", &Config::memory_bytes);
    v.Field("cpu_shares", "CPUShares", &Config::cpu_shares);
    v.Field("cpu_quota_us", "CPUQuotaUs", &Config::cpu_quota_us);
    v.Field("metrics_enabled", "MetricsEnabled", &Config::metrics_enabled);
    v.Field("count", "Count", &Config::count);
    v.Field("cpu", "CPU", &Config::cpu);
    v.Field("memory", "Memory", &Config::memory);
  }

  // Moves the older forms (count, cpu, memory) into repositories when its
  // count is 0.
  void FallbackToOldVersion();

  // The section's problems, with paths relative to the section.
  Error Validate() const;

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace ostrel::cgroups

#endif  // OSTREL_INTERNAL_OSTREL_CONFIG_CGROUPS_CGROUPS_H_
