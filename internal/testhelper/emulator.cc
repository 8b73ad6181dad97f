/*
 * Finds an emulator's program, runs it and learns its port. EmulatorProgram prefers the variable
 * named by env, then looks under the cache directory. Start collects both output streams in
 * memory, where WaitForPort searches for the port, so it must come first. The destructor ends the
 * process.
 */
#include "internal/testhelper/emulator.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "internal/base/format.h"

namespace ostrel::testhelper {

std::string EmulatorProgram(const char* env, std::string_view relative) {
  // A variable set to an empty string counts as unset, here and for the cache directories below.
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

EmulatorProcess::~EmulatorProcess() {
  if (cmd_ == nullptr) return;
  (void)cmd_->Signal(SIGTERM);
  (void)cmd_->Wait();
}

Error EmulatorProcess::Start(std::vector<std::string> argv, std::vector<std::string> env) {
  cmd_ = std::make_unique<exec::Cmd>(Context::Background(), std::move(argv));
  cmd_->Env = std::move(env);
  cmd_->Stdout = &out_;
  cmd_->Stderr = &err_;
  return cmd_->Start();
}

Result<std::string> EmulatorProcess::WaitForPort(std::string_view marker, std::string_view name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const std::string out = out_.str();
    if (const size_t at = out.find(marker); at != std::string::npos) {
      // The number counts once another character follows it: output that so far ends in "100" may
      // be the start of "10000", so the loop waits for more.
      const size_t end = out.find_first_not_of("0123456789", at + marker.size());
      if (end != std::string::npos) return out.substr(at + marker.size(), end - at - marker.size());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(Errorf("%s did not start: %s", std::string(name), Log()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string EmulatorProcess::Log() const { return out_.str() + err_.str(); }

}  // namespace ostrel::testhelper
