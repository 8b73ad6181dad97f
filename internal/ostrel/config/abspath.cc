/*
 * Turns a configured path into an absolute one, asking for the working directory only when the
 * path is relative.
 */
#include "internal/ostrel/config/abspath.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/filepath.h"
#include "internal/base/format.h"

namespace ostrel::config {

Result<std::string> AbsPath(const std::string& path) {
  if (filepath::IsAbs(path)) return filepath::Clean(path);
  std::string cwd(4096, '\0');
  // ERANGE means the buffer was too small, so it doubles from 4096 until the name fits.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected(Errorf("getwd: %s", std::strerror(errno)));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return filepath::Join(cwd, path);
}

}  // namespace ostrel::config
