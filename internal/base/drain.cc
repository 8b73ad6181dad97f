#include "internal/base/drain.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ostrel {

namespace {

constexpr size_t kBufferSize = 64 * 1024;
// How many reads one drain gets per turn of the background thread, so that
// a flooding child does not starve the others.
constexpr int kReadsPerTurn = 16;

// The background thread and the drains it serves. Made on first use and
// never destroyed, so it can serve until the process ends.
class Drainer {
 public:
  static Drainer& Get() {
    static Drainer* drainer = new Drainer();
    return *drainer;
  }

  Result<uint64_t> Add(std::shared_ptr<PipeDrain> drain, int fd) {
    std::lock_guard lock(mu_);
    if (epfd_ < 0) return std::unexpected(SyscallError("epoll_create1", create_errno_));
    const uint64_t id = ++next_id_;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return std::unexpected(SyscallError("epoll_ctl", errno));
    drains_.emplace(id, std::move(drain));
    return id;
  }

  // Stops serving the drain; call before its descriptor is closed.
  void Remove(uint64_t id, int fd) {
    std::lock_guard lock(mu_);
    if (drains_.erase(id) > 0) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  }

 private:
  Drainer() : epfd_(::epoll_create1(EPOLL_CLOEXEC)), create_errno_(errno) {
    if (epfd_ >= 0) std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::vector<char> buf(kBufferSize);
    std::vector<epoll_event> events(64);
    for (;;) {
      const int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        std::shared_ptr<PipeDrain> drain;
        // A copy: epoll_event is packed, so its data is not aligned for a
        // reference.
        const uint64_t id = events[i].data.u64;
        {
          std::lock_guard lock(mu_);
          auto it = drains_.find(id);
          if (it == drains_.end()) continue;
          drain = it->second;
        }
        drain->Pump(buf.data(), buf.size());
      }
    }
  }

  std::mutex mu_;
  const int epfd_;
  const int create_errno_;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<PipeDrain>> drains_;
};

}  // namespace

Result<std::shared_ptr<PipeDrain>> PipeDrain::Start(int fd, Writer& sink) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(SyscallError("fcntl", errno));
  }
  std::shared_ptr<PipeDrain> drain(new PipeDrain(fd, sink));
  std::lock_guard lock(drain->mu_);  // no Pump before the ID is known
  auto id = Drainer::Get().Add(drain, fd);
  if (!id) {
    drain->fd_ = -1;  // still the caller's
    ::fcntl(fd, F_SETFL, flags);
    return std::unexpected(id.error());
  }
  drain->id_ = *id;
  return drain;
}

PipeDrain::~PipeDrain() {
  if (fd_ >= 0) ::close(fd_);
}

void PipeDrain::CloseLocked() {
  Drainer::Get().Remove(id_, fd_);
  ::close(fd_);
  fd_ = -1;
  done_ = true;
}

void PipeDrain::Pump(char* buf, size_t size) {
  std::lock_guard lock(mu_);
  if (claimed_ || done_) return;
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    const ssize_t n = ::read(fd_, buf, size);
    if (n > 0) {
      if (Error err = sink_.Write(std::string_view(buf, static_cast<size_t>(n)))) {
        err_ = err;
        CloseLocked();
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) err_ = SyscallError("read", errno);
    CloseLocked();
    return;
  }
}

Error PipeDrain::Finish() {
  std::lock_guard finishing(finish_mu_);
  {
    std::lock_guard lock(mu_);
    if (claimed_ || done_) {
      claimed_ = true;
      return err_;
    }
    claimed_ = true;  // the background thread leaves it alone from now on
  }
  Drainer::Get().Remove(id_, fd_);
  Error err;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) err = SyscallError("fcntl", errno);
  auto buf = std::make_unique_for_overwrite<char[]>(kBufferSize);
  while (!err) {
    const ssize_t n = ::read(fd_, buf.get(), kBufferSize);
    if (n > 0) {
      err = sink_.Write(std::string_view(buf.get(), static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) break;
    if (errno != EINTR) err = SyscallError("read", errno);
  }
  std::lock_guard lock(mu_);
  ::close(fd_);
  fd_ = -1;
  done_ = true;
  err_ = err;
  return err_;
}

}  // namespace ostrel
