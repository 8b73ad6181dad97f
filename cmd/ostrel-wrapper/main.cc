// ostrel-wrapper runs the server under a service supervisor that expects one
// long-lived foreground process, although the server replaces itself with a
// new process at every zero-downtime upgrade:
//
//   OSTREL_PID_FILE=/run/ostrel/ostrel.pid ostrel-wrapper /opt/ostrel/bin/ostrel serve config.toml
//
// It adopts the server that the pid file names when that process is alive
// and runs the same executable, or else starts the server with upgrades
// enabled; it forwards every signal it receives to that process and exits 0
// as soon as the process is gone, so that the supervisor starts the wrapper
// again, which then adopts the server's successor from the pid file.
//
// An adopted process is reached only through a pidfd opened when it was
// found: once it has ended, no signal can reach another process that
// reuses its ID. A spawned child is reaped by the wrapper itself, so its ID
// cannot be reused while the wrapper signals it.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/base/signal.h"
#include "internal/helper/env/env.h"
#include "internal/log/logger.h"
#include "internal/ps/ps.h"

extern char** environ;

namespace ostrel::wrapper {
namespace {

constexpr char kPidFileEnv[] = "OSTREL_PID_FILE";
constexpr char kJSONLoggingEnv[] = "WRAPPER_JSON_LOGGING";
constexpr char kUpgradesEnabledEnv[] = "OSTREL_UPGRADES_ENABLED";
// The kernel keeps this many bytes of a process's command name.
constexpr size_t kCommandNameLen = 15;

// The process the wrapper watches and forwards signals to.
class Process {
 public:
  virtual ~Process() = default;
  virtual int Pid() const = 0;
  // Sends sig; signal 0 only asks whether the process is still there.
  virtual Error Signal(int sig) = 0;
};

// A process found through the pid file, held by a pidfd.
class AdoptedProcess final : public Process {
 public:
  AdoptedProcess(int pid, net::Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  int Pid() const override { return pid_; }
  Error Signal(int sig) override {
    // A process that has ended but is not yet reaped still takes signals;
    // its pidfd already reads as ended.
    pollfd p{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 0) > 0) return exec::ErrProcessDone;
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0) {
      return errno == ESRCH ? exec::ErrProcessDone : Error(SyscallError("pidfd_send_signal", errno));
    }
    return Error();
  }

 private:
  int pid_;
  net::Fd pidfd_;
};

// The server the wrapper started; a thread of its own reaps it.
class ChildProcess final : public Process {
 public:
  explicit ChildProcess(std::unique_ptr<exec::Cmd> cmd) : cmd_(std::move(cmd)) {}
  int Pid() const override { return cmd_->Pid(); }
  Error Signal(int sig) override { return cmd_->Signal(sig); }
  exec::Cmd& cmd() { return *cmd_; }

 private:
  std::unique_ptr<exec::Cmd> cmd_;
};

struct FindResult {
  std::unique_ptr<AdoptedProcess> process;  // null when none is alive
  Error err;
  bool recoverable = false;  // the wrapper may go on without a process
};

// The live process whose ID the pid file holds (the file's whole content,
// in decimal). A missing file or content that is no number is a
// recoverable error; a process that is gone is no error.
FindResult FindProcess(const std::string& pidFile) {
  auto content = os::ReadFile(pidFile);
  if (!content) return {nullptr, content.error(), os::IsNotExist(content.error())};
  const std::string& text = *content;
  size_t digits = text.starts_with('+') || text.starts_with('-') ? 1 : 0;
  const bool number = text.size() > digits && text.size() - digits <= 18 &&
                      text.find_first_not_of("0123456789", digits) == std::string::npos;
  if (!number) return {nullptr, Errorf("strconv.Atoi: parsing %q: invalid syntax", text), true};
  const long long pid = std::stoll(text);
  // No ID of one process: 0 and negative IDs would name process groups.
  if (pid <= 0 || pid > INT32_MAX) return {};
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    if (errno == ESRCH) return {};
    return {nullptr, Errorf("find process %d: %w", pid, SyscallError("pidfd_open", errno)), false};
  }
  auto process = std::make_unique<AdoptedProcess>(static_cast<int>(pid), net::Fd(fd));
  if (process->Signal(0)) return {};
  return {std::move(process), Error(), false};
}

// Whether the process runs executable: the base names agree, the
// executable's cut as the kernel cuts command names.
bool IsExpectedProcess(Process& process, const std::string& executable) {
  auto comm = ps::Exec(process.Pid(), "comm=");
  if (!comm) return false;
  const std::string want = filepath::Base(executable).substr(0, kCommandNameLen);
  // ps spoke of the ID; the process held must still be the one it saw.
  return filepath::Base(*comm) == want && !process.Signal(0);
}

Result<std::unique_ptr<ChildProcess>> Spawn(const std::vector<std::string>& argv, const log::Logger& logger) {
  static FdReader in(0);
  static FdWriter out(1), err(2);
  auto cmd = std::make_unique<exec::Cmd>(Context::Background(), argv);
  for (char** e = environ; *e != nullptr; ++e) cmd->Env.emplace_back(*e);
  // Appended last, it wins over an inherited setting.
  cmd->Env.push_back(Sprintf("%s=true", kUpgradesEnabledEnv));
  cmd->Stdin = &in;
  cmd->Stdout = &out;
  cmd->Stderr = &err;
  if (Error e = cmd->Start()) return std::unexpected(e);
  auto child = std::make_unique<ChildProcess>(std::move(cmd));
  std::thread([&cmd = child->cmd(), logger] {
    if (Error e = cmd.Wait()) logger.WithError(e).Error("waiting for supervised command");
  }).detach();
  return child;
}

// Every signal a process can be sent from outside, but those the kernel
// raises for a fault of the wrapper itself, which it must not catch.
std::vector<int> ForwardableSignals() {
  std::vector<int> sigs;
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    switch (sig) {
      case SIGKILL:
      case SIGSTOP:
      case SIGSEGV:
      case SIGBUS:
      case SIGFPE:
      case SIGILL:
      case SIGTRAP:
      case SIGSYS:
        continue;
      default:
        if (sig > SIGSYS && sig < SIGRTMIN) continue;  // reserved by the C library
        sigs.push_back(sig);
    }
  }
  return sigs;
}

void ForwardSignals(Process& process, const log::Logger& logger) {
  auto ch = std::make_shared<Chan<int>>(1);
  for (int sig : ForwardableSignals()) signals::Notify(ch, {sig});
  std::thread([ch, &process, logger] {
    while (auto sig = ch->Recv()) {
      if (*sig == SIGURG) continue;
      const log::Logger l = logger.WithField("signal", signals::Name(*sig));
      l.Warn("forwarding signal");
      if (Error err = process.Signal(*sig)) l.WithError(err).Error("can't forward the signal");
    }
  }).detach();
}

[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

int Main(int argc, char** argv) {
  const bool json = env::GetBool(kJSONLoggingEnv, false).value_or(false);
  auto configured = log::Configure(std::make_shared<FdWriter>(1), json ? "json" : "text", "info");
  if (!configured) {
    std::printf("%s", Sprintf("configuring logger failed: %v", configured.error()).c_str());
    return 1;
  }
  const log::Logger logger = configured->WithField("wrapper", static_cast<int64_t>(::getpid()));

  if (argc < 2) {
    logger.Error(Sprintf("usage: %s forking_binary [args]", argv[0]));
    return 1;
  }
  logger.Info("Wrapper started");

  const char* pidFileEnv = std::getenv(kPidFileEnv);
  const std::string pidFile = pidFileEnv != nullptr ? pidFileEnv : "";
  if (pidFile.empty()) {
    logger.Error(Sprintf("missing pid file ENV variable %q", kPidFileEnv));
    return 1;
  }

  logger.WithField("pid_file", pidFile).Info("finding process");
  FindResult found = FindProcess(pidFile);
  if (found.err) {
    logger.WithError(found.err).Error("find process");
    if (!found.recoverable) return 1;
  }

  const std::vector<std::string> command(argv + 1, argv + argc);
  std::unique_ptr<Process> process;
  if (found.process != nullptr && IsExpectedProcess(*found.process, command[0])) {
    logger.Info("adopting a process");
    process = std::move(found.process);
  } else {
    logger.Info("spawning a process");
    auto child = Spawn(command, logger);
    if (!child) {
      logger.WithError(child.error()).Error("spawn ostrel");
      return 1;
    }
    process = std::move(*child);
  }

  logger.WithField("process", static_cast<int64_t>(process->Pid())).Info("monitoring process");
  ForwardSignals(*process, logger);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (process->Signal(0)) {
      logger.Error("wrapper for process shutting down");
      Exit(0);
    }
  }
}

}  // namespace
}  // namespace ostrel::wrapper

int main(int argc, char** argv) { return ostrel::wrapper::Main(argc, argv); }
