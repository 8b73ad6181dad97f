#include "internal/ostrel/config/runtime_dir.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"

namespace ostrel::config {
namespace {

// Refuses, with advice, a directory in which the internal socket cannot be
// created, before any listener is set up.
Error trySocketCreation(const std::string& dir) {
  const std::string path = filepath::Join(dir, "tsocket");
  struct Unlinker {
    const std::string& path;
    ~Unlinker() { ::unlink(path.c_str()); }
  } unlink_at_end{path};

  auto listen = [&]() -> Result<int> {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The name may fill the whole field without a terminating NUL, as the
    // kernel allows; anything longer cannot be addressed.
    if (path.size() > sizeof(addr.sun_path)) return std::unexpected(SyscallError("listen unix " + path, EINVAL));
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(SyscallError("socket", errno));
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(SyscallError("listen unix " + path, err));
    }
    return fd;
  };

  const Result<int> fd = listen();
  if (!fd) {
    const auto* sys = As<SyscallError>(fd.error());
    if (sys != nullptr && sys->errnum() == EINVAL) {
      return Errorf("%w: your socket path is likely too long, please change Ostrel's runtime directory", fd.error());
    }
    return Errorf("socket could not be created in %s: %w", dir, fd.error());
  }
  if (::close(*fd) != 0) return SyscallError("close", errno);
  return nullptr;
}

// The process ID a directory name "ostrel-<pid>" stands for, or nothing for
// any other name.
std::optional<int64_t> ParsePidDirName(const std::string& name) {
  const size_t dash = name.find('-');
  if (dash == std::string::npos || name.find('-', dash + 1) != std::string::npos) return std::nullopt;
  if (name.compare(0, dash, "ostrel") != 0) return std::nullopt;
  std::string_view digits = std::string_view(name).substr(dash + 1);
  // A decimal number with an optional plus sign; a minus sign cannot occur
  // here, since it would have been another dash.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  int64_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

Error PruneEntry(const log::Logger& logger, const std::string& dir, const std::string& name) {
  const std::string path = filepath::Join(dir, name);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return SyscallError("lstat " + path, errno);
  if (!S_ISDIR(st.st_mode)) {
    logger.Info("ignoring file found in ostrel process directory");
    return nullptr;
  }

  const std::optional<int64_t> pid = ParsePidDirName(name);
  if (!pid) return Errorf("ostrel process directory contains an unexpected directory: %q", name);

  if (*pid == 0) {
    if (Error err = os::RemoveAll(path)) return Errorf("removing leftover ostrel process directory: %w", err);
    logger.Info("removed ostrel directory with no pid");
    return nullptr;
  }

  // Signal 0 only asks whether the process exists. EPERM means the ID now
  // belongs to another user's process, which cannot be a server of ours. No
  // process can have an ID beyond the kernel's range.
  int err = ESRCH;
  if (*pid <= INT_MAX) err = ::kill(static_cast<pid_t>(*pid), 0) == 0 ? 0 : errno;
  if (err == 0) return nullptr;
  if (err != ESRCH && err != EPERM) return Errorf("sending signal 0 to process: %w", SyscallError("kill", err));
  if (Error rm = os::RemoveAll(path)) return Errorf("removing leftover ostrel process directory: %w", rm);
  logger.Info("removed leftover ostrel process directory");
  return nullptr;
}

}  // namespace

std::string GetOstrelProcessTempDir(std::string_view parent, int pid) {
  return filepath::Join(parent, Sprintf("ostrel-%d", pid));
}

Result<Cfg> SetupRuntimeDirectory(Cfg cfg, int pid) {
  std::string dir;
  if (!cfg.runtime_dir.empty()) {
    dir = GetOstrelProcessTempDir(cfg.runtime_dir, pid);
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      // A leftover of an earlier process that had the same ID.
      if (Error err = os::RemoveAll(dir)) return std::unexpected(Errorf("removing old runtime directory: %w", err));
    } else if (errno != ENOENT) {
      return std::unexpected(Errorf("statting runtime directory: %w", SyscallError("stat " + dir, errno)));
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
      return std::unexpected(Errorf("creating runtime directory: %w", SyscallError("mkdir " + dir, errno)));
    }
  } else {
    std::string tmpl = filepath::Join(os::TempDir(), "ostrel-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return std::unexpected(Errorf("creating temporary runtime directory: %w", SyscallError("mkdtemp " + tmpl, errno)));
    }
    dir = tmpl;
  }
  cfg.runtime_dir = dir;

  if (cfg.offloading.enabled && cfg.offloading.cache_root.empty()) {
    cfg.offloading.cache_root = filepath::Join(dir, "offloading", "transient");
    if (Error err = os::MkdirAll(cfg.offloading.cache_root, 0700)) {
      return std::unexpected(Errorf("creating cache root directory: %w", err));
    }
  }

  const std::string sock_dir = cfg.InternalSocketDir();
  if (::mkdir(sock_dir.c_str(), 0700) != 0) {
    return std::unexpected(Errorf("create internal socket directory: %w", SyscallError("mkdir " + sock_dir, errno)));
  }
  if (Error err = trySocketCreation(sock_dir)) {
    return std::unexpected(Errorf("failed creating internal test socket: %w", err));
  }
  return cfg;
}

Error PruneOldOstrelProcessDirectories(const log::Logger& logger, std::string_view dir) {
  const std::string parent(dir);
  auto names = os::ReadDirNames(parent);
  if (!names) return Errorf("list ostrel process directory: %w", names.error());

  for (const std::string& name : *names) {
    const log::Logger entry_logger = logger.WithField("path", filepath::Join(parent, name));
    if (Error err = PruneEntry(entry_logger, parent, name)) {
      entry_logger.WithError(err).Error("could not prune entry");
    }
  }
  return nullptr;
}

}  // namespace ostrel::config
