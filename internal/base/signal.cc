#include "internal/base/signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/format.h"

namespace ostrel::signals {

namespace {

// The write end of the pipe the handler writes into; -1 until the first
// Notify. Read by the handler, so a plain integer set before any handler is
// installed.
volatile sig_atomic_t g_pipe_write = -1;

void OnSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  // Non-blocking: when the pipe is full, the signal is dropped.
  [[maybe_unused]] const ssize_t n = ::write(g_pipe_write, &byte, 1);
  errno = saved;
}

class Dispatcher {
 public:
  static Dispatcher& Get() {
    static auto* d = new Dispatcher();  // lives as long as the process
    return *d;
  }

  void Notify(const std::shared_ptr<Chan<int>>& ch, std::initializer_list<int> signals) {
    std::lock_guard lock(mu_);
    StartLocked();
    auto& wanted = channels_[ch.get()];
    wanted.ch = ch;
    for (int sig : signals) {
      if (!wanted.signals.insert(sig).second) continue;
      if (users_[sig]++ == 0) Install(sig);
    }
  }

  void Stop(const std::shared_ptr<Chan<int>>& ch) {
    std::lock_guard lock(mu_);
    auto it = channels_.find(ch.get());
    if (it == channels_.end()) return;
    for (int sig : it->second.signals) {
      if (--users_[sig] == 0) Restore(sig);
    }
    channels_.erase(it);
  }

 private:
  struct Wanted {
    std::shared_ptr<Chan<int>> ch;
    std::set<int> signals;
  };

  void StartLocked() {
    if (started_) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    // The reading end blocks; only the handler's end must not.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
    g_pipe_write = fds[1];
    std::thread([this, fd = fds[0]] { Run(fd); }).detach();
    started_ = true;
  }

  void Install(int sig) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ::sigaction(sig, &sa, &old);
    // The action of the process before anyone asked, kept for when nobody
    // asks any more.
    previous_.try_emplace(sig, old);
  }

  void Restore(int sig) {
    auto it = previous_.find(sig);
    if (it != previous_.end()) ::sigaction(sig, &it->second, nullptr);
  }

  void Run(int fd) {
    for (;;) {
      unsigned char buf[64];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      for (ssize_t i = 0; i < n; ++i) {
        for (const auto& [key, wanted] : channels_) {
          if (wanted.signals.contains(buf[i])) wanted.ch->TrySend(buf[i]);
        }
      }
    }
  }

  std::mutex mu_;
  bool started_ = false;
  std::map<const Chan<int>*, Wanted> channels_;
  std::map<int, int> users_;
  std::map<int, struct sigaction> previous_;
};

}  // namespace

void Notify(const std::shared_ptr<Chan<int>>& ch, std::initializer_list<int> signals) {
  Dispatcher::Get().Notify(ch, signals);
}

void Stop(const std::shared_ptr<Chan<int>>& ch) { Dispatcher::Get().Stop(ch); }

std::string Name(int sig) {
  const char* descr = ::sigdescr_np(sig);
  if (descr == nullptr) return Sprintf("signal %d", sig);
  std::string name(descr);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace ostrel::signals
