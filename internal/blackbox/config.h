// The prober's configuration: where it serves its metrics, how long it
// pauses between rounds, how it logs, and the probes, each a Git repository
// served over smart HTTP that it clones (a fetch probe) or pushes to (a push
// probe) every round.
//
//   prometheus_listen_addr = "127.0.0.1:9237"
//   sleep = 60                      # seconds between rounds; 0 or none: 900
//   [logging]
//   format = "json"
//   level = "info"
//   [[probe]]
//   name = "clone"
//   url = "https://git.example.com/group/project.git"
//   timeout = 120                   # seconds a probe may take; 0 or none: 600
//   [[probe]]
//   name = "push"
//   type = "push"
//   url = "https://git.example.com/group/probe.git"
//   user = "prober"
//   password = "..."
//   [probe.push]
//   object_format = "sha1"
//   packfile = "/etc/ostrel/probe.pack"
//   [[probe.push.commands]]
//   reference = "refs/heads/probe"
//   old_oid = "..."
//   new_oid = "..."
//
// Thread safety: plain values.
#ifndef OSTREL_INTERNAL_BLACKBOX_CONFIG_H_
#define OSTREL_INTERNAL_BLACKBOX_CONFIG_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/log/config.h"

namespace ostrel::blackbox {

using ProbeType = std::string;
inline const ProbeType kFetch = "fetch";
inline const ProbeType kPush = "push";

// One reference update of a push probe.
struct PushCommand {
  std::string OldOID;
  std::string NewOID;
  std::string Reference;
};

struct PushConfig {
  std::string ObjectFormat;  // "sha1" when empty
  std::vector<PushCommand> Commands;
  std::string Packfile;
};

struct Probe {
  std::string Name;
  ProbeType Type;  // "fetch" when the file gives none
  std::string URL;
  std::string User;
  std::string Password;
  std::optional<PushConfig> Push;
  // How long one run of the probe may take before it is abandoned.
  Duration Timeout;
};

struct Config {
  std::string PrometheusListenAddr;
  // The pause after each round of probes.
  Duration Sleep;
  log::Config Logging;
  std::vector<Probe> Probes;
};

// The pause and the probe time limit when the file gives none (or 0).
inline constexpr Duration kDefaultSleep = 900 * kSecond;
inline constexpr Duration kDefaultProbeTimeout = 600 * kSecond;

// Decodes and checks the TOML text. A decoding error comes first ("toml:
// ..."), then, in this order: "missing prometheus_listen_addr", "sleep time
// is less than 0", "must define at least one probe", and for each probe
// "all probes must have a 'name' attribute", "push probe %q must have push
// configuration", "push probe %q must have at least one command", "fetch
// probe %q cannot have push configuration", "unsupported probe type: %q",
// "timeout of probe %q is less than 0", the URL's parse error and
// "unsupported probe URL scheme: %v". URLs in errors carry no user
// information.
Result<Config> ParseConfig(std::string_view text);

}  // namespace ostrel::blackbox

#endif  // OSTREL_INTERNAL_BLACKBOX_CONFIG_H_
