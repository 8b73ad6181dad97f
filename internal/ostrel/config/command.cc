#include "internal/ostrel/config/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/base/format.h"

extern char** environ;

namespace ostrel::config {
namespace {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Error ErrnoError(std::string_view op, int err) { return Errorf("%s: %s", op, std::strerror(err)); }

Result<std::pair<Fd, Fd>> Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", errno));
  return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

// A started child; reaped when it goes out of scope on any path, killed
// first when nobody waited for it.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)Wait();
  }

  // The child's wait status once it has exited.
  Result<int> Wait() {
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) == pid_) break;
      if (errno != EINTR) return std::unexpected(ErrnoError("wait", errno));
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// Spawn attributes that give the child default signal handling and an empty
// signal mask, whatever this process set for itself.
class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

std::string ExitText(int status) {
  if (WIFEXITED(status)) return Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return Sprintf("wait status %d", status);
}

// Reads both pipes until both reach end of input; reading them together
// keeps a child that fills one pipe from blocking on it.
Error Drain(Fd& out_fd, Fd& err_fd, ProgramResult& result) {
  char buf[16384];
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? out_fd : err_fd;
      const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return ErrnoError("read", errno);
      }
      if (n == 0) {
        fd.Reset();
        continue;
      }
      if (i == 0) {
        result.stdout_text.append(buf, static_cast<size_t>(n));
      } else {
        result.stderr_text.append(buf, static_cast<size_t>(n));
        if (result.stderr_text.size() > kMaxStderr) {
          result.stderr_text.erase(0, result.stderr_text.size() - kMaxStderr);
        }
      }
    }
  }
  return nullptr;
}

}  // namespace

Result<ProgramResult> RunProgram(const std::string& path) {
  auto out_pipe = Pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = Pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());
  auto& [out_read, out_write] = *out_pipe;
  auto& [err_read, err_write] = *err_pipe;

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
  // Descriptors that other components opened without close-on-exec must not
  // leak into the program.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  SpawnAttr attr;

  std::string argv0 = path;
  char* argv[] = {argv0.data(), nullptr};
  pid_t pid = 0;
  if (const int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv, environ); rc != 0) {
    return std::unexpected(Errorf("exec %s: %s", path, std::strerror(rc)));
  }
  Child child(pid);
  out_write.Reset();
  err_write.Reset();

  ProgramResult result;
  if (Error err = Drain(out_read, err_read, result)) return std::unexpected(err);
  auto status = child.Wait();
  if (!status) return std::unexpected(status.error());
  if (*status != 0) result.exit_error = NewError(ExitText(*status));
  return result;
}

}  // namespace ostrel::config
