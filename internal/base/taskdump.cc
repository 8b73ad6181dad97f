#include "internal/base/taskdump.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"

namespace ostrel {

namespace {

constexpr int kMaxFrames = 64;
// The frames of the handler and of the signal trampoline above the
// interrupted function.
constexpr int kHandlerFrames = 2;
constexpr auto kAnswerTimeout = std::chrono::milliseconds(200);

int DumpSignal() { return SIGRTMIN + 4; }

pid_t ThreadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The exchange between the dumping thread and the handler on the thread
// whose stack is wanted. `target` holds the thread asked for; the handler
// claims the request by negating it, so that a dumper that gives up can
// tell whether the handler is still writing.
struct Capture {
  std::atomic<pid_t> target{0};
  void* frames[kMaxFrames];
  int depth = 0;
  sem_t done;
};

Capture* g_capture = nullptr;  // set once, before the handler is installed

void OnDumpSignal(int) {
  const int saved = errno;
  Capture* c = g_capture;
  pid_t want = ThreadID();
  if (c != nullptr && c->target.compare_exchange_strong(want, -want)) {
    c->depth = ::backtrace(c->frames, kMaxFrames);
    c->target.store(0);
    ::sem_post(&c->done);
  }
  errno = saved;
}

Error Setup() {
  static std::once_flag once;
  static Error err;
  std::call_once(once, [] {
    // The first backtrace loads the unwinder, which must not happen inside
    // a signal handler.
    void* warm[4];
    ::backtrace(warm, 4);
    g_capture = new Capture();  // lives as long as the process
    ::sem_init(&g_capture->done, 0, 0);
    struct sigaction sa {};
    sa.sa_handler = OnDumpSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(DumpSignal(), &sa, nullptr) != 0) err = SyscallError("sigaction", errno);
  });
  return err;
}

// Waits for the handler's answer until `until`; whether it came.
bool WaitAnswer(std::chrono::steady_clock::time_point until) {
  const auto left = until - std::chrono::steady_clock::now();
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  if (ns > 0) {
    ts.tv_sec += ns / 1000000000;
    ts.tv_nsec += ns % 1000000000;
    if (ts.tv_nsec >= 1000000000) {
      ++ts.tv_sec;
      ts.tv_nsec -= 1000000000;
    }
  }
  for (;;) {
    if (::sem_clockwait(&g_capture->done, CLOCK_MONOTONIC, &ts) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The stack of thread tid, innermost first; empty when it does not answer.
std::vector<void*> StackOf(pid_t tid) {
  Capture& c = *g_capture;
  c.target.store(tid);
  if (::syscall(SYS_tgkill, ::getpid(), tid, DumpSignal()) != 0) {
    c.target.store(0);
    return {};
  }
  if (!WaitAnswer(std::chrono::steady_clock::now() + kAnswerTimeout)) {
    pid_t want = tid;
    if (c.target.compare_exchange_strong(want, 0)) return {};  // never came
    // The handler is writing right now: its answer follows shortly.
    while (!WaitAnswer(std::chrono::steady_clock::now() + kAnswerTimeout)) {
    }
  }
  if (c.depth <= kHandlerFrames) return {};
  return std::vector<void*>(c.frames + kHandlerFrames, c.frames + c.depth);
}

std::string SyscallWait(long nr) {
  switch (nr) {
    case SYS_futex:
      return "futex wait";
#ifdef SYS_epoll_wait
    case SYS_epoll_wait:
#endif
#ifdef SYS_poll
    case SYS_poll:
#endif
#ifdef SYS_select
    case SYS_select:
#endif
    case SYS_epoll_pwait:
    case SYS_ppoll:
    case SYS_pselect6:
    case SYS_read:
    case SYS_readv:
    case SYS_recvfrom:
    case SYS_recvmsg:
    case SYS_accept:
    case SYS_accept4:
    case SYS_write:
    case SYS_sendto:
    case SYS_sendmsg:
      return "IO wait";
    case SYS_nanosleep:
    case SYS_clock_nanosleep:
      return "sleep";
    case SYS_wait4:
    case SYS_waitid:
      return "process wait";
    default:
      return Sprintf("syscall %d", nr);
  }
}

// What thread tid is doing, from /proc.
std::string StateOf(pid_t tid) {
  auto stat = os::ReadFile(Sprintf("/proc/self/task/%d/stat", tid));
  if (!stat) return "unknown";
  // "tid (name) state ..."; the name may hold blanks and parentheses.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return "unknown";
  switch ((*stat)[close + 2]) {
    case 'R':
      return "running";
    case 'D':
      return "disk sleep";
    case 'T':
    case 't':
      return "stopped";
    case 'S': {
      auto syscall = os::ReadFile(Sprintf("/proc/self/task/%d/syscall", tid));
      if (!syscall || syscall->empty() || !std::isdigit(static_cast<unsigned char>((*syscall)[0]))) {
        return "sleeping";
      }
      return SyscallWait(std::strtol(syscall->c_str(), nullptr, 10));
    }
    default:
      return "sleeping";
  }
}

std::string Frames(const std::vector<void*>& frames) {
  std::string out;
  for (void* pc : frames) {
    Dl_info info{};
    std::string function = "??";
    std::string where = Sprintf("0x%x", reinterpret_cast<uintptr_t>(pc));
    // Return addresses may lie just past the end of their call's function
    // (a call that never returns ends it), so the byte before names it.
    if (::dladdr(static_cast<char*>(pc) - 1, &info) != 0) {
      if (info.dli_sname != nullptr) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        function = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
        std::free(demangled);
      }
      if (info.dli_fname != nullptr) {
        where = Sprintf("%s+0x%x", info.dli_fname,
                        reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(info.dli_fbase));
      }
    }
    out += "\n" + function + "\n\t" + where;
  }
  return out;
}

}  // namespace

Result<std::string> DumpTasks() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (Error err = Setup()) return std::unexpected(err);
  auto names = os::ReadDirNames("/proc/self/task");
  if (!names) return std::unexpected(names.error());

  const pid_t self = ThreadID();
  const pid_t main = ::getpid();
  // States first: asking a thread for its stack wakes it.
  std::map<pid_t, std::string> states;
  for (const std::string& name : *names) {
    const pid_t tid = static_cast<pid_t>(std::atoi(name.c_str()));
    if (tid > 0) states[tid] = tid == self ? "running" : StateOf(tid);
  }

  std::vector<std::string> blocks;
  for (const auto& [tid, state] : states) {
    std::vector<void*> frames;
    if (tid == self) {
      void* own[kMaxFrames];
      const int n = ::backtrace(own, kMaxFrames);
      frames.assign(own, own + n);
    } else {
      frames = StackOf(tid);
    }
    std::string block = Sprintf("goroutine %d [%s]:", tid == main ? 1 : tid, state) + Frames(frames);
    // The main thread first, as readers look for it there.
    if (tid == main) {
      blocks.insert(blocks.begin(), std::move(block));
    } else {
      blocks.push_back(std::move(block));
    }
  }
  std::string out;
  for (const std::string& block : blocks) {
    if (!out.empty()) out += "\n\n";
    out += block;
  }
  return out + "\n";
}

}  // namespace ostrel
