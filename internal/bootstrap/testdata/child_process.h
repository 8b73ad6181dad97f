// What the bootstrap tests share: a temporary directory, environment
// variables set for a scope, and the child server process
// (testdata/child.cc) that they start and signal.
#ifndef OSTREL_INTERNAL_BOOTSTRAP_TESTDATA_CHILD_PROCESS_H_
#define OSTREL_INTERNAL_BOOTSTRAP_TESTDATA_CHILD_PROCESS_H_

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/os.h"
#include "internal/testhelper/log.h"

namespace ostrel::bootstrap {

class TempDir {
 public:
  TempDir() : path_(*os::MkdirTemp("", "bootstrap-test-*")) {}
  ~TempDir() { (void)os::RemoveAll(path_); }
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The child server process of the signal tests, with what it prints.
class Child {
 public:
  Child(std::vector<std::string> args, std::vector<std::string> env = {})
      : cmd_(Context(), [&] {
          std::vector<std::string> argv{BOOTSTRAP_TEST_CHILD};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
        }()) {
    cmd_.Env = std::move(env);
    cmd_.Stdout = out_.get();
    cmd_.Stderr = log_.get();
    start_err_ = cmd_.Start();
  }

  bool started() const { return !start_err_; }
  int pid() const { return cmd_.Pid(); }
  // Waits until standard output holds text.
  bool WaitForOutput(std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_->Text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::string Output() const { return out_->Text(); }
  testhelper::LogCapture& Log() { return *log_; }
  void Signal(int sig) { ASSERT_FALSE(cmd_.Signal(sig)); }
  // Whether the child has exited (or was killed) within timeout; it is not
  // reaped.
  bool WaitForExit(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, cmd_.Pid(), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == cmd_.Pid()) {
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Reaps the child; how it ended. Returns once every process holding its
  // output (a successor too) has closed it.
  exec::ProcessState Wait() {
    (void)cmd_.Wait();
    return *cmd_.State();
  }

 private:
  std::shared_ptr<testhelper::LogCapture> out_ = testhelper::LogCapture::New();
  std::shared_ptr<testhelper::LogCapture> log_ = testhelper::LogCapture::New();
  exec::Cmd cmd_;
  Error start_err_;
};

}  // namespace ostrel::bootstrap

#endif  // OSTREL_INTERNAL_BOOTSTRAP_TESTDATA_CHILD_PROCESS_H_
