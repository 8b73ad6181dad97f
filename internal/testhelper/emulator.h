// Shared pieces of the test helpers that run the npm emulators of object
// stores (s3rver, azurite) as child processes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/base/io.h"
#include "internal/testhelper/fs.h"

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

// An emulator running as a child process with a temporary directory for
// its data; its output is collected, and it is stopped (SIGTERM, then
// waited for) when the object goes. Not safe for concurrent use.
class EmulatorProcess {
 public:
  EmulatorProcess() = default;
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  // Where the emulator may keep its data.
  const TempDir& dir() const { return dir_; }
  // Starts argv with the environment env.
  Error Start(std::vector<std::string> argv, std::vector<std::string> env);
  // The port the emulator listens on, once its output names it right after
  // marker; an error naming name and the log when that takes over a minute.
  Result<std::string> WaitForPort(std::string_view marker, std::string_view name);
  // Everything the emulator wrote so far, its standard output first.
  std::string Log() const;

 private:
  TempDir dir_;
  LockedBuffer out_, err_;
  std::unique_ptr<exec::Cmd> cmd_;
};

}  // namespace ostrel::testhelper
