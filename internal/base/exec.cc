#include "internal/base/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>
#include <string_view>

#include "internal/base/drain.h"
#include "internal/base/format.h"

namespace ostrel::exec {

namespace {

constexpr size_t kCopyBufferSize = 32 * 1024;

// The null device, opened once for every child that gets no stream.
int DevNull() {
  static const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  return fd;
}

Result<std::pair<net::Fd, net::Fd>> RawPipe() {
  io_internal::IgnoreSIGPIPE();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SyscallError("pipe2", errno));
  return std::make_pair(net::Fd(fds[0]), net::Fd(fds[1]));
}

// The descriptor behind a stream that is one, or -1.
int DescriptorOf(Reader* r) {
  if (auto* f = dynamic_cast<FdReader*>(r)) return f->fd();
  if (auto* p = dynamic_cast<PipeReader*>(r)) return p->fd();
  return -1;
}

int DescriptorOf(Writer* w) {
  if (auto* f = dynamic_cast<FdWriter*>(w)) return f->fd();
  if (auto* p = dynamic_cast<PipeWriter*>(w)) return p->fd();
  return -1;
}

bool IsBrokenPipe(const Error& err) {
  const auto* sys = As<SyscallError>(err);
  return sys != nullptr && sys->errnum() == EPIPE;
}

// Copies r into w until r's end. Returns the first error, and whether it
// was the writer's.
std::pair<Error, bool> CopyStream(Reader& r, Writer& w) {
  std::vector<char> buf(kCopyBufferSize);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return {Is(n.error(), ErrEOF) ? Error() : n.error(), false};
    if (Error err = w.Write(std::string_view(buf.data(), *n))) return {err, true};
  }
}

// The copy of a child's output, read from the server's end of its pipe,
// into w; the end is closed when the copy stops, so that a child still
// writing gets EPIPE.
std::function<Error()> CopyOut(std::shared_ptr<PipeReader> server_end, Writer* w) {
  return [server_end = std::move(server_end), w] {
    Error err;
    if (auto* pulling = dynamic_cast<ReaderFrom*>(w)) {
      if (auto n = pulling->ReadFrom(*server_end); !n) err = n.error();
    } else {
      err = CopyStream(*server_end, *w).first;
    }
    (void)server_end->Close();
    return err;
  };
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// env with only the last value of each variable, in the order of those
// last values: a program reading its environment sees the first entry of a
// name, while a setting added late (for one command) is meant to win.
std::vector<std::string> LastValues(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string_view entry = *it;
    if (seen.insert(entry.substr(0, entry.find('='))).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

std::string SignalDescription(int sig) {
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && static_cast<size_t>(sig) < kNames.size()) return kNames[sig];
  return Sprintf("signal %d", sig);
}

bool ProcessState::Exited() const { return pid_ > 0 && WIFEXITED(status_); }

int ProcessState::ExitCode() const { return Exited() ? WEXITSTATUS(status_) : -1; }

bool ProcessState::Signaled() const { return pid_ > 0 && WIFSIGNALED(status_); }

int ProcessState::Signal() const { return Signaled() ? WTERMSIG(status_) : 0; }

Duration ProcessState::UserTime() const {
  if (!usage_) return Duration();
  return Duration(usage_->ru_utime.tv_sec * kSecond.Nanoseconds() + usage_->ru_utime.tv_usec * 1000);
}

Duration ProcessState::SystemTime() const {
  if (!usage_) return Duration();
  return Duration(usage_->ru_stime.tv_sec * kSecond.Nanoseconds() + usage_->ru_stime.tv_usec * 1000);
}

std::string ProcessState::String() const {
  std::string out;
  if (Exited()) {
    out = Sprintf("exit status %d", ExitCode());
  } else if (Signaled()) {
    out = "signal: " + SignalDescription(Signal());
  } else if (pid_ > 0 && WIFSTOPPED(status_)) {
    out = "stop signal: " + SignalDescription(WSTOPSIG(status_));
  } else if (pid_ > 0 && WIFCONTINUED(status_)) {
    out = "continued";
  }
  if (Signaled() && WCOREDUMP(status_)) out += " (core dumped)";
  return out;
}

Result<std::string> LookPath(std::string_view file) {
  auto executable = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (file.find('/') != std::string_view::npos) {
    if (executable(std::string(file))) return std::string(file);
    return std::unexpected(Errorf("exec: %q: %w", file, ErrNotFound));
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) dir = ".";
    std::string path = dir + "/" + std::string(file);
    if (!executable(path)) continue;
    if (path.front() != '/') return std::unexpected(Errorf("exec: %q: %w", file, ErrDot));
    return path;
  }
  return std::unexpected(Errorf("exec: %q: %w", file, ErrNotFound));
}

// One copy between a caller's stream and a pipe: a thread running `run`,
// or, for output bound for memory, a drain of `drain_fd` into `drain_sink`.
struct Cmd::Copy {
  std::function<Error()> run;
  std::thread thread;
  net::Fd drain_fd;
  Writer* drain_sink = nullptr;
  std::shared_ptr<PipeDrain> drain;
  Error result;

  void Begin() {
    if (drain_sink != nullptr) {
      if (auto d = PipeDrain::Start(drain_fd.get(), *drain_sink)) {
        drain_fd.Release();
        drain = std::move(*d);
        return;
      }
      // No drain to be had: a thread does the same.
      run = CopyOut(std::make_shared<PipeReader>(drain_fd.Release()), drain_sink);
    }
    thread = std::thread([this] { result = run(); });
  }

  void End() {
    if (drain) result = drain->Finish();
    if (thread.joinable()) thread.join();
  }
};

Cmd::Cmd(Context ctx, std::vector<std::string> argv) : ctx_(std::move(ctx)), Args(std::move(argv)) {
  if (Args.empty()) return;
  Path = Args[0];
  if (Path.find('/') == std::string::npos) {
    if (auto path = LookPath(Path)) {
      Path = std::move(*path);
    } else {
      lookup_err_ = path.error();
    }
  }
}

Cmd::~Cmd() {
  if (started_ && !waited_) {
    (void)Signal(SIGKILL);
    (void)Wait();
  }
}

Result<std::shared_ptr<PipeWriter>> Cmd::StdinPipe() {
  if (started_) return std::unexpected(NewError("exec: StdinPipe after process started"));
  if (stdin_pipe_) return std::unexpected(NewError("exec: Stdin already set"));
  auto fds = RawPipe();
  if (!fds) return std::unexpected(fds.error());
  stdin_fd_reader_.emplace(fds->first.get());
  close_after_start_.push_back(std::move(fds->first));
  stdin_pipe_ = std::make_shared<PipeWriter>(fds->second.Release());
  Stdin = &*stdin_fd_reader_;
  return stdin_pipe_;
}

Result<std::shared_ptr<PipeReader>> Cmd::StdoutPipe() {
  if (started_) return std::unexpected(NewError("exec: StdoutPipe after process started"));
  if (stdout_pipe_) return std::unexpected(NewError("exec: Stdout already set"));
  auto fds = RawPipe();
  if (!fds) return std::unexpected(fds.error());
  stdout_fd_writer_.emplace(fds->second.get());
  close_after_start_.push_back(std::move(fds->second));
  stdout_pipe_ = std::make_shared<PipeReader>(fds->first.Release());
  Stdout = &*stdout_fd_writer_;
  return stdout_pipe_;
}

void Cmd::CloseStartDescriptors() { close_after_start_.clear(); }

Error Cmd::Start() {
  Error err = StartLocked();
  CloseStartDescriptors();
  if (err) {
    copies_.clear();
    if (stdin_pipe_) (void)stdin_pipe_->Close();
    if (stdout_pipe_) (void)stdout_pipe_->Close();
  }
  return err;
}

Error Cmd::StartLocked() {
  if (started_) return NewError("exec: already started");
  if (Args.empty()) return NewError("exec: no command");
  if (lookup_err_) return lookup_err_;
  if (Error err = ctx_.Err()) return err;

  // The child's descriptors 0, 1, 2 and the extra ones, in order.
  std::vector<int> child_fds;
  auto input = [&](Reader* r) -> Error {
    if (r == nullptr) {
      child_fds.push_back(DevNull());
      return Error();
    }
    if (int fd = DescriptorOf(r); fd >= 0) {
      child_fds.push_back(fd);
      return Error();
    }
    auto fds = RawPipe();
    if (!fds) return fds.error();
    child_fds.push_back(fds->first.get());
    close_after_start_.push_back(std::move(fds->first));
    auto server_end = std::make_shared<PipeWriter>(fds->second.Release());
    auto copy = std::make_unique<Copy>();
    copy->run = [r, server_end]() -> Error {
      auto [err, by_writer] = CopyStream(*r, *server_end);
      // A child that exits without reading all of its input is no failure.
      if (by_writer && IsBrokenPipe(err)) err = Error();
      if (Error cerr = server_end->Close(); cerr && !err) err = cerr;
      return err;
    };
    copies_.push_back(std::move(copy));
    return Error();
  };
  auto output = [&](Writer* w) -> Error {
    if (w == nullptr) {
      child_fds.push_back(DevNull());
      return Error();
    }
    if (int fd = DescriptorOf(w); fd >= 0) {
      child_fds.push_back(fd);
      return Error();
    }
    // Standard output and error going to the same writer share one pipe.
    if (w == Stdout && w == Stderr && child_fds.size() == 2) {
      child_fds.push_back(child_fds[1]);
      return Error();
    }
    auto fds = RawPipe();
    if (!fds) return fds.error();
    child_fds.push_back(fds->second.get());
    close_after_start_.push_back(std::move(fds->second));
    if (dynamic_cast<MemoryWriter*>(w) != nullptr) {
      auto copy = std::make_unique<Copy>();
      copy->drain_fd = std::move(fds->first);
      copy->drain_sink = w;
      copies_.push_back(std::move(copy));
      return Error();
    }
    auto copy = std::make_unique<Copy>();
    copy->run = CopyOut(std::make_shared<PipeReader>(fds->first.Release()), w);
    copies_.push_back(std::move(copy));
    return Error();
  };
  if (Error err = input(Stdin)) return err;
  if (Error err = output(Stdout)) return err;
  if (Error err = output(Stderr)) return err;
  for (int fd : ExtraFiles) child_fds.push_back(fd);
  for (int fd : child_fds) {
    if (fd < 0) return NewError("exec: invalid descriptor");
  }

  // dup2 in the child must not overwrite a source it still needs: move
  // every source that is one of the targets above them first.
  const int targets = static_cast<int>(child_fds.size());
  for (int& fd : child_fds) {
    if (fd >= targets) continue;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, targets);
    if (moved < 0) return SyscallError("fcntl", errno);
    close_after_start_.emplace_back(moved);
    fd = moved;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int i = 0; i < targets; ++i) posix_spawn_file_actions_adddup2(&actions, child_fds[i], i);
  // Descriptors other libraries opened without close-on-exec stay behind.
  posix_spawn_file_actions_addclosefrom_np(&actions, targets);
  if (!Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, Dir.c_str());
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (Setpgid) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  // The child starts like a fresh program: nothing blocked, every signal
  // handled the default way (the server ignores SIGPIPE, a child must not).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> args = Args;
  std::vector<std::string> env = LastValues(Env);
  std::vector<char*> argv = CStrings(args);
  std::vector<char*> envp = CStrings(env);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, Path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return SyscallError("fork/exec " + Path, rc);

  pid_ = pid;
  started_ = true;
  kill_on_done_ = ctx_.OnDone([this] {
    std::lock_guard lock(mu_);
    if (reaped_) return;
    // A child that has exited but is not reaped yet still counts: its
    // result is the context's error, as for one the signal ended.
    if (Cancel) {
      Cancel(pid_);
      killed_by_context_ = true;
    } else if (::kill(pid_, SIGKILL) == 0) {
      killed_by_context_ = true;
    }
  });
  for (auto& copy : copies_) copy->Begin();
  return Error();
}

Error Cmd::Wait() {
  if (!started_) return NewError("exec: not started");
  if (waited_) return NewError("exec: Wait was already called");
  waited_ = true;

  // Output bound for memory first, read on this thread until its end (the
  // drains not yet reached stay with the background thread meanwhile): a
  // short-lived child's exit then wakes just this thread.
  for (auto& copy : copies_) {
    if (copy->drain) copy->result = copy->drain->Finish();
  }

  // Wait for the exit without reaping, so that signals stay safe to send
  // until the reap below, which happens under the lock.
  Error err;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    err = SyscallError("wait", errno);
  } else {
    int status = 0;
    struct rusage usage {};
    pid_t got;
    std::lock_guard lock(mu_);
    do {
      got = ::wait4(pid_, &status, 0, &usage);
    } while (got < 0 && errno == EINTR);
    reaped_ = true;
    if (got < 0) {
      err = SyscallError("wait", errno);
    } else {
      state_ = ProcessState(pid_, status, usage);
    }
  }
  if (err) {
    std::lock_guard lock(mu_);
    reaped_ = true;  // whatever happened to it, it is not ours to signal any more
  }
  kill_on_done_.Stop();

  if (!err && !state_->Success()) err = ExitError(*state_);
  if (!err) {
    std::lock_guard lock(mu_);
    if (killed_by_context_) err = ctx_.Err();
  }
  Error copy_err;
  for (auto& copy : copies_) {
    copy->End();
    if (!copy_err) copy_err = copy->result;
  }
  if (!err) err = copy_err;
  if (stdin_pipe_) (void)stdin_pipe_->Close();
  if (stdout_pipe_) (void)stdout_pipe_->Close();
  return err;
}

Error Cmd::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (!started_) return NewError("os: process not initialized");
  if (reaped_) return ErrProcessDone;
  if (::kill(pid_, sig) != 0) return SyscallError("kill", errno);
  return Error();
}

Error Cmd::SignalGroup(int sig) {
  std::lock_guard lock(mu_);
  if (!started_) return NewError("os: process not initialized");
  if (reaped_) return ErrProcessDone;
  if (::kill(-pid_, sig) != 0) return SyscallError("kill", errno);
  return Error();
}

std::string QuoteShellWord(std::string_view s) {
  auto literal = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("%+,-./:=@_").find(c) != std::string_view::npos;
  };
  if (!s.empty() && std::all_of(s.begin(), s.end(), literal)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace ostrel::exec
