// A child process for the spawner's tests. It runs its arguments as a list
// of actions, in order:
//
//   log <text>              writes <text> and a newline to descriptor 3
//   log-partial <text>      writes <text> to descriptor 3, no newline
//   stdout <text>           writes <text> to standard output
//   stderr <text>           writes <text> to standard error
//   stderr-lines <n> <size> writes n lines of size bytes to standard error
//   stderr-flood <bytes>    writes that many bytes without a newline to standard error
//   cat                     copies standard input to standard output
//   env                     writes each environment entry and a newline to standard output
//   fds                     writes the numbers of its open descriptors, space-separated
//   ignore-term             ignores SIGTERM from now on
//   grandchild <file>       forks a grandchild that keeps every descriptor, writes
//                           its PID to <file>, and waits for a signal; on SIGTERM it
//                           writes "terminated" after the PID and exits
//   pidfile <file>          writes its own PID to <file>
//   sleep <ms>              sleeps
//   raise <signal>          sends itself the signal
//   exit <code>             exits with the code
//
// Without an exit action it exits with status 0.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::exit(100);
    }
    done += static_cast<size_t>(n);
  }
}

void WriteFile(const std::string& path, const std::string& data, bool append) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) std::exit(101);
  WriteAll(fd, data);
  ::close(fd);
}

const char* g_grandchild_file = nullptr;

void OnGrandchildTerm(int) {
  const char text[] = "\nterminated";
  const int fd = ::open(g_grandchild_file, O_WRONLY | O_APPEND);
  if (fd >= 0) {
    (void)!::write(fd, text, sizeof(text) - 1);
    ::close(fd);
  }
  ::_exit(0);
}

std::string OpenDescriptors() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    if (!out.empty()) out += ' ';
    out += entry->d_name;
  }
  ::closedir(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string action = argv[i];
    auto arg = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(102);
      return argv[++i];
    };
    if (action == "log") {
      WriteAll(3, arg() + "\n");
    } else if (action == "log-partial") {
      WriteAll(3, arg());
    } else if (action == "stdout") {
      WriteAll(1, arg());
    } else if (action == "stderr") {
      WriteAll(2, arg());
    } else if (action == "stderr-lines") {
      const int n = std::atoi(arg().c_str());
      const std::string line(std::strtoul(arg().c_str(), nullptr, 10), 'e');
      for (int k = 0; k < n; ++k) WriteAll(2, line + "\n");
    } else if (action == "stderr-flood") {
      WriteAll(2, std::string(std::strtoul(arg().c_str(), nullptr, 10), 'f'));
    } else if (action == "cat") {
      char buf[4096];
      for (ssize_t n; (n = ::read(0, buf, sizeof(buf))) != 0;) {
        if (n < 0) {
          if (errno == EINTR) continue;
          return 103;
        }
        WriteAll(1, std::string(buf, static_cast<size_t>(n)));
      }
    } else if (action == "env") {
      for (char** e = environ; *e != nullptr; ++e) WriteAll(1, std::string(*e) + "\n");
    } else if (action == "fds") {
      WriteAll(1, OpenDescriptors());
    } else if (action == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (action == "grandchild") {
      static std::string file;
      file = arg();
      const pid_t pid = ::fork();
      if (pid < 0) return 104;
      if (pid == 0) {
        g_grandchild_file = file.c_str();
        ::signal(SIGTERM, OnGrandchildTerm);
        WriteFile(file, std::to_string(::getpid()), false);
        for (;;) ::pause();
      }
      // Go on only once the grandchild is there to be signalled.
      for (int tries = 0; tries < 1000; ++tries) {
        if (::access(file.c_str(), F_OK) == 0) break;
        ::usleep(1000);
      }
    } else if (action == "pidfile") {
      WriteFile(arg(), std::to_string(::getpid()), false);
    } else if (action == "sleep") {
      ::usleep(static_cast<useconds_t>(std::atoi(arg().c_str())) * 1000);
    } else if (action == "raise") {
      ::kill(::getpid(), std::atoi(arg().c_str()));
      ::pause();
    } else if (action == "exit") {
      return std::atoi(arg().c_str());
    } else {
      std::fprintf(stderr, "unknown action %s\n", action.c_str());
      return 105;
    }
  }
  return 0;
}
