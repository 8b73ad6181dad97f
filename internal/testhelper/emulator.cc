#include "internal/testhelper/emulator.h"

#include <stdlib.h>

namespace ostrel::testhelper {

std::string EmulatorProgram(const char* env, std::string_view relative) {
  if (const char* path = ::getenv(env); path != nullptr && *path != '\0') return path;
  std::string cache;
  if (const char* dir = ::getenv("OSTREL_CACHE_DIR"); dir != nullptr && *dir != '\0') {
    cache = dir;
  } else if (const char* xdg = ::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    cache = std::string(xdg) + "/ostrel";
  } else {
    const char* home = ::getenv("HOME");
    cache = std::string(home != nullptr ? home : "") + "/.cache/ostrel";
  }
  return cache + "/" + std::string(relative);
}

}  // namespace ostrel::testhelper
