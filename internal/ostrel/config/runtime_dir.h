// The runtime directory of a server process: "ostrel-<pid>" inside the
// configured runtime_dir (or a fresh "ostrel-*" directory in the system's
// temporary directory), holding the internal socket directory "sock.d", the
// unpacked executables and, when offloading has no cache of its own, the
// offloading cache. The start-up prunes the directories of processes that
// no longer exist before it creates its own, and removes its own at exit.
//
// Thread safety: both operations run on the start-up thread before the
// record is shared.
#ifndef OSTREL_INTERNAL_OSTREL_CONFIG_RUNTIME_DIR_H_
#define OSTREL_INTERNAL_OSTREL_CONFIG_RUNTIME_DIR_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::config {

// Creates the process's runtime directory (replacing a leftover of an
// earlier process with the same ID) and returns cfg with runtime_dir set to
// it and, when offloading needs one, cache_root set and created.
Result<Cfg> SetupRuntimeDirectory(Cfg cfg, int pid);

// parent joined with "ostrel-<pid>".
std::string GetOstrelProcessTempDir(std::string_view parent, int pid);

// Removes the directories in dir that belong to processes that no longer
// exist; logs and skips entries it cannot handle. Fails only when dir
// cannot be listed.
Error PruneOldOstrelProcessDirectories(const log::Logger& logger, std::string_view dir);

}  // namespace ostrel::config

#endif  // OSTREL_INTERNAL_OSTREL_CONFIG_RUNTIME_DIR_H_
