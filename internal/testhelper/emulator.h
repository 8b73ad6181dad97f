// Shared pieces of the test helpers that run the npm emulators of object
// stores (s3rver, azurite) as child processes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/io.h"

namespace ostrel::testhelper {

// The path of an emulator's program: the variable `env` when set, else
// `relative` under the cache directory where scripts/setup.sh installs it
// (OSTREL_CACHE_DIR, else $XDG_CACHE_HOME/ostrel, else ~/.cache/ostrel).
std::string EmulatorProgram(const char* env, std::string_view relative);

// Collects a child's output; safe to write and read from several threads.
class LockedBuffer final : public Writer {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    buf_.append(data);
    return Error();
  }
  std::string str() const {
    std::lock_guard lock(mu_);
    return buf_;
  }

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

}  // namespace ostrel::testhelper
