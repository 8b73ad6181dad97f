// The configuration of the LFS smudge filter: what the server hands Git so
// that Git runs `ostrel-lfs-smudge` for files marked with the "lfs" filter,
// and what that filter needs to fetch the objects from the platform.
//
// The configuration travels in one environment entry of the Git run, as
// JSON. It carries the internal API's shared secret and the TLS key, so the
// entry is a secret itself: it goes into the child's environment only, never
// onto a command line, into a log line, an error text or a trace. The Git
// configuration entry that installs the filter holds nothing but the
// filter's path.
//
// Thread safety: plain values.
#ifndef OSTREL_INTERNAL_GIT_SMUDGE_SMUDGE_H_
#define OSTREL_INTERNAL_GIT_SMUDGE_SMUDGE_H_

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::smudge {

// The environment variable through which the filter receives its Config.
inline constexpr char kConfigEnvironmentKey[] = "OSTREL_LFS_SMUDGE_CONFIG";

// How Git runs the filter.
enum class DriverType : int {
  // Once per file: content on standard input, result on standard output.
  kFilter = 0,
  // Once per Git process, speaking Git's long-running filter protocol.
  kProcess = 1,
};

struct Config {
  // The repository's identifier on the platform.
  std::string WxRepository;
  // Where and how to reach the platform's internal API.
  config::Wendex Wendex;
  // The client certificate for the internal API.
  config::TLS TLS;
  DriverType Driver = DriverType::kFilter;

  // The JSON form: "wx_repository", "wendex", "tls" and "driver_type", in
  // that order; every key is written but "min_version" of "tls" when unset.
  std::string JSON() const;

  // The environment entry "OSTREL_LFS_SMUDGE_CONFIG=<JSON>".
  Result<std::string> Environment() const;

  // The Git configuration entry that installs the filter:
  // "filter.lfs.smudge" (kFilter) or "filter.lfs.process" (kProcess) set to
  // the path of `ostrel-lfs-smudge` of cfg, quoted for the shell that Git
  // runs it with; "unknown driver type: %v" for
  // any other driver type.
  Result<config::GitConfig> GitConfiguration(const config::Cfg& cfg) const;
};

// The configuration handed to the filter in env (entries "NAME=value"; of
// several entries of one name the last wins, an empty value is absent):
// the JSON of OSTREL_LFS_SMUDGE_CONFIG ("unable to unmarshal config: %w"),
// else the older variables WX_REPOSITORY, WX_INTERNAL_CONFIG (the JSON of
// the internal API settings) and OSTREL_TLS (the JSON of the TLS
// settings), all three required, with the one-shot driver. Error texts
// never quote the values.
Result<Config> ConfigFromEnvironment(const std::vector<std::string>& env);

}  // namespace ostrel::smudge

#endif  // OSTREL_INTERNAL_GIT_SMUDGE_SMUDGE_H_
