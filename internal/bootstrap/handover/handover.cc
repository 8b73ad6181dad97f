/*
 * Hands the listening sockets of a running process to a new process started from the same command
 * line. Upgrade copies the held sockets, and runSuccessor starts the child with them, describes
 * them in an environment variable and waits for "ready" on a socket pair. In the child, New adopts
 * the descriptors, Listen gives them out by network and address, and Ready closes the unclaimed
 * ones, so Listen calls belong before Ready. The parent keeps its end of the pair open until it
 * exits, and the end of that stream releases WaitForParent. The mutex mu_ guards the socket maps
 * and the state flags.
 */
#include "internal/bootstrap/handover/handover.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "internal/base/exec.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"

extern char** environ;

namespace ostrel::handover {

namespace {

// What the successor writes once it is ready; the parent writes nothing.
constexpr std::string_view kReady = "ready";
// More inherited sockets than any server has listeners.
constexpr size_t kMaxSockets = 64;

Error DescriptionError(std::string_view what) { return Errorf("invalid hand-over description: %s", what); }

// A descriptor number the successor may have been given: above the standard
// streams, within what the kernel allows.
bool ValidFd(const nlohmann::json& value) {
  // The type is tested first, since get would throw on a string and truncate a fraction. The upper
  // bound lets callers read the number as an int afterwards: 2 is refused, 3 accepted.
  return value.is_number_integer() && value.get<int64_t>() >= 3 && value.get<int64_t>() <= INT_MAX;
}

// Takes the descriptor up: it must be an open socket, and it is not passed
// on to this process's own children.
Result<net::Fd> Adopt(int fd) {
  // A failing fstat means that the number is not an open descriptor. Ownership is taken only in
  // the last line, so on an error the descriptor is left open.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Errorf("inherited descriptor %d: %w", fd, SyscallError("fstat", errno)));
  if (!S_ISSOCK(st.st_mode)) return std::unexpected(Errorf("inherited descriptor %d is not a socket", fd));
  // The flag had to be clear for the descriptor to survive the exec into this process; from here
  // on it must not leak further.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return std::unexpected(Errorf("inherited descriptor %d: %w", fd, SyscallError("fcntl", errno)));
  }
  return net::Fd(fd);
}

// A copy of fd, close-on-exec.
Result<net::Fd> Dup(int fd) {
  // The lowest number allowed is 3, so a copy cannot land on a standard stream that happens to be
  // closed. Both descriptors refer to one socket, which goes on listening until the last of them
  // is closed.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::unexpected(SyscallError("dup", errno));
  return net::Fd(copy);
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end
    // the process. It also limits this function to sockets.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SyscallError("write", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Splits at the NUL that ends each argument: "a\0b\0" gives "a" and "b", and the loop stops at
// start 4. Empty arguments are kept, so the successor gets the same positions.
Result<std::vector<std::string>> CommandLine() {
  auto raw = os::ReadFile("/proc/self/cmdline");
  if (!raw) return std::unexpected(raw.error());
  std::vector<std::string> args;
  for (size_t start = 0; start < raw->size();) {
    const size_t end = raw->find('\0', start);
    // If the last NUL is absent, end is npos and the length is huge; substr cuts it at the end of
    // the text.
    args.push_back(raw->substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (args.empty()) return std::unexpected(NewError("empty command line"));
  return args;
}

// The successor process and what it must keep while it runs.
struct Child {
  // The background context keeps a caller's cancellation from reaching the child, which has to run
  // on after this process has gone.
  explicit Child(std::vector<std::string> args) : cmd(Context::Background(), std::move(args)) {}
  exec::Cmd cmd;
  // The command holds pointers to these three streams, so they live in the same object as the
  // command.
  FdReader in{STDIN_FILENO};
  FdWriter out{STDOUT_FILENO};
  FdWriter err{STDERR_FILENO};
  // Readable once the child has been reaped; wait_err is set by then.
  net::Fd exited{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  Error wait_err;
};

// Waits until fd is readable or timeout (negative: no bound) passes; the
// readiness of each of fds.
std::vector<bool> Poll(const std::vector<int>& fds, Duration timeout) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  const TimePoint deadline = Clock::now() + timeout.ToChrono();
  for (;;) {
    int ms = -1;
    if (timeout.Nanoseconds() >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The division above rounds down, so 1 is added: with 0.4 ms left, poll waits 1 ms instead
      // of returning at once again and again. A deadline already past gives 0.
      ms = static_cast<int>(std::clamp<int64_t>(left + 1, 0, INT_MAX));
    }
    const int rc = ::poll(p.data(), p.size(), ms);
    // An interrupted poll starts over with the time left until the same deadline, so signals do
    // not stretch the wait.
    if (rc < 0 && errno == EINTR) continue;
    std::vector<bool> ready;
    // Hang-up and error events count as ready too, so that a following read can find the end of
    // the stream. On a timeout or a failed poll, all entries are false.
    for (const pollfd& q : p) ready.push_back(rc > 0 && q.fd >= 0 && q.revents != 0);
    return ready;
  }
}

}  // namespace

// Shared with the detached reader thread and the context callbacks, so it may outlive the
// Upgrader.
struct Upgrader::Parent {
  net::Fd control;
  std::mutex mu;  // guards exited
  std::condition_variable cv;
  bool exited = false;
};

std::string FormatDescription(const Description& description) {
  nlohmann::json sockets = nlohmann::json::array();
  for (const InheritedSocket& s : description.sockets) {
    sockets.push_back({{"network", s.network}, {"address", s.address}, {"fd", s.fd}});
  }
  // One socket gives, for example,
  // {"control":3,"sockets":[{"address":"/run/a.sock","fd":4,"network":"unix"}]}.
  return nlohmann::json{{"control", description.control}, {"sockets", std::move(sockets)}}.dump();
}

Result<Description> ParseDescription(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, tested next. Each field is looked
  // up with contains first, because reading an absent key of a const object is undefined.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(DescriptionError("not a JSON object"));
  if (!doc.contains("control") || !ValidFd(doc["control"])) return std::unexpected(DescriptionError("bad control"));
  if (!doc.contains("sockets") || !doc["sockets"].is_array()) return std::unexpected(DescriptionError("bad sockets"));
  if (doc["sockets"].size() > kMaxSockets) return std::unexpected(DescriptionError("too many sockets"));

  Description d;
  d.control = doc["control"].get<int>();
  // Seeded with the control descriptor, so a socket that repeats its number is refused as well.
  // Two owners of one number would each close it, the second one perhaps closing an unrelated
  // file.
  std::set<int> fds{d.control};
  std::set<std::pair<std::string, std::string>> keys;
  for (const nlohmann::json& s : doc["sockets"]) {
    if (!s.is_object() || !s.contains("network") || !s["network"].is_string() || !s.contains("address") ||
        !s["address"].is_string() || !s.contains("fd") || !ValidFd(s["fd"])) {
      return std::unexpected(DescriptionError("bad socket"));
    }
    InheritedSocket socket{s["network"].get<std::string>(), s["address"].get<std::string>(), s["fd"].get<int>()};
    if (socket.network != "tcp" && socket.network != "unix") return std::unexpected(DescriptionError("bad network"));
    if (socket.address.empty()) return std::unexpected(DescriptionError("empty address"));
    if (!fds.insert(socket.fd).second) return std::unexpected(DescriptionError("descriptor given twice"));
    // The pair is the key under which New files the socket, and a second one with the same key
    // would be dropped there.
    if (!keys.emplace(socket.network, socket.address).second) return std::unexpected(DescriptionError("socket given twice"));
    d.sockets.push_back(std::move(socket));
  }
  return d;
}

// Writes a temporary file and renames it over the target, so a reader finds either the old content
// or the whole new one. The temporary file is in the target's directory because rename does not
// work across file systems.
Error WritePIDFile(const std::string& path, const std::string& bare_dir) {
  const size_t slash = path.rfind('/');
  // "run/a.pid" gives the directory "run/" and the base "a.pid". A bare "a.pid" with bare_dir
  // "/srv" gives "/srv" and the target "/srv/a.pid", wherever the process has moved since.
  const std::string dir = slash != std::string::npos ? path.substr(0, slash + 1) : bare_dir;
  if (dir.empty()) return NewError("empty initial working directory");
  const std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string target = slash != std::string::npos ? path : dir + "/" + path;

  auto temp = os::CreateTemp(dir, base);
  if (!temp) return temp.error();
  net::Fd fd(temp->first);
  const std::string& temp_path = temp->second;
  const std::string pid = std::to_string(::getpid());
  for (size_t done = 0; done < pid.size();) {
    const ssize_t n = ::write(fd.get(), pid.data() + done, pid.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before the unlink, which may overwrite errno.
      const Error err = SyscallError("write " + temp_path, errno);
      ::unlink(temp_path.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    const Error err = SyscallError("rename " + temp_path + " " + target, errno);
    ::unlink(temp_path.c_str());
    return err;
  }
  return Error();
}

Result<std::shared_ptr<Upgrader>> Upgrader::New(Options opts) {
  char cwd[PATH_MAX];
  // Directory and command line are recorded at creation, so a later change of directory does not
  // alter where the successor starts.
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return std::unexpected(Errorf("get working directory: %w", SyscallError("getcwd", errno)));
  }
  auto args = CommandLine();
  if (!args) return std::unexpected(Errorf("read command line: %w", args.error()));

  // The hand-over is the first Upgrader's to take: a second one in the same
  // process starts afresh.
  static std::atomic<bool> looked{false};
  std::shared_ptr<Parent> parent;
  std::map<Key, net::Fd> inherited;
  // The exchange lets one caller alone see the variable, even if several threads arrive together
  // or the first attempt fails.
  const char* marker = looked.exchange(true) ? nullptr : std::getenv(kEnvHandover);
  if (marker != nullptr) {
    // Copied because removing the variable invalidates the pointer. It is removed so that other
    // children of this process do not mistake the description for theirs.
    const std::string text = marker;
    ::unsetenv(kEnvHandover);
    auto description = ParseDescription(text);
    if (!description) return std::unexpected(Errorf("take up hand-over: %w", description.error()));
    parent = std::make_shared<Parent>();
    auto control = Adopt(description->control);
    if (!control) return std::unexpected(Errorf("take up hand-over: %w", control.error()));
    parent->control = std::move(*control);
    for (const InheritedSocket& s : description->sockets) {
      auto fd = Adopt(s.fd);
      if (!fd) return std::unexpected(Errorf("take up hand-over: %w", fd.error()));
      // Waits here until Listen asks for this network and address, or Ready closes it. If a later
      // descriptor is refused, those already adopted are closed on return.
      inherited.emplace(Key{s.network, s.address}, std::move(*fd));
    }
    // The parent never writes: the end of the stream is its exit.
    std::thread([parent] {
      char buf[64];
      for (;;) {
        // Data is discarded and interruptions are retried; the end of the stream, or another
        // error, counts as the parent's exit.
        const ssize_t n = ::read(parent->control.get(), buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
      }
      std::lock_guard lock(parent->mu);
      parent->exited = true;
      parent->cv.notify_all();
    }).detach();
  }
  return std::shared_ptr<Upgrader>(new Upgrader(std::move(opts), cwd, std::move(*args), std::move(parent),
                                                std::move(inherited)));
}

// The parent is null in a process that took up no hand-over; WaitForParent and Upgrade then have
// nothing to wait for.
Upgrader::Upgrader(Options opts, std::string work_dir, std::vector<std::string> args, std::shared_ptr<Parent> parent,
                   std::map<Key, net::Fd> inherited)
    : opts_(std::move(opts)),
      work_dir_(std::move(work_dir)),
      args_(std::move(args)),
      parent_(std::move(parent)),
      stop_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      inherited_(std::move(inherited)) {}

Upgrader::~Upgrader() = default;

Result<std::unique_ptr<net::Listener>> Upgrader::Listen(std::string_view network, std::string_view address) {
  const Key key{std::string(network), std::string(address)};
  std::lock_guard lock(mu_);
  net::Fd socket;
  if (auto it = inherited_.find(key); it != inherited_.end()) {
    socket = std::move(it->second);
    // Each inherited socket is given out once. A further Listen with the same key opens a new
    // socket.
    inherited_.erase(it);
  } else {
    auto fd = net::ListenSocket(network, address, opts_.ListenControl);
    if (!fd) return std::unexpected(fd.error());
    socket = std::move(*fd);
  }
  auto copy = Dup(socket.get());
  if (!copy) return std::unexpected(copy.error());
  // This copy is what Upgrade passes on, and it keeps the socket listening even after the returned
  // listener is closed. An earlier copy under the same key is closed by the assignment.
  held_[key] = std::move(*copy);
  return net::SharedFileListener(std::string(network), socket.Release());
}

// The pid file is written before the parent is told, so by the time the parent steps down it names
// this process. If either step fails, ready_ stays false and the call can be repeated; after
// success a repeat does nothing.
Error Upgrader::Ready() {
  std::lock_guard lock(mu_);
  if (ready_) return Error();
  if (!opts_.PIDFile.empty()) {
    if (Error err = WritePIDFile(opts_.PIDFile, work_dir_)) return Errorf("write pid file: %w", err);
  }
  inherited_.clear();
  if (parent_) {
    if (Error err = WriteAll(parent_->control.get(), kReady)) return Errorf("tell parent: %w", err);
  }
  ready_ = true;
  return Error();
}

// The caller holds mu_. Paths are left alone after a hand-over, since removing them would cut new
// clients off from the successor; only Unix sockets have one.
void Upgrader::releaseHeld(bool remove_paths) {
  for (auto& [key, fd] : held_) {
    fd.Reset();
    if (remove_paths && key.first == "unix") ::unlink(key.second.c_str());
  }
  held_.clear();
}

void Upgrader::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // An upgrade under way decides when it ends: the successor it may
    // still hand over to keeps the paths.
    if (!upgrading_) releaseHeld(true);
    // Level-triggered: an upgrade under way, or any later wait, sees it.
    const uint64_t one = 1;
    (void)!::write(stop_event_.get(), &one, sizeof one);
  }
  // Does not block when nobody is receiving or a value is already queued.
  exit_.TrySend(true);
}

Error Upgrader::WaitForParent(const Context& ctx) {
  if (!parent_) return Error();
  // Takes the lock before notifying, so the wake-up cannot fall between the waiter's test of the
  // condition and its sleep.
  ContextCallback wake = ctx.OnDone([parent = parent_] {
    std::lock_guard lock(parent->mu);
    parent->cv.notify_all();
  });
  std::unique_lock lock(parent_->mu);
  parent_->cv.wait(lock, [&] { return parent_->exited || ctx.Done(); });
  // If the parent has exited and the context is done as well, the exit wins and no error is
  // returned.
  return parent_->exited ? Error() : ctx.Err();
}

// The checks and the claim of upgrading_ happen under one lock, so two callers cannot both start a
// child. The lock is then released for the long wait, which lets Stop and Listen proceed
// meanwhile.
Error Upgrader::Upgrade() {
  std::vector<std::pair<Key, net::Fd>> sockets;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return ErrTerminating;
    if (upgraded_) return ErrAlreadyUpgraded;
    if (!ready_) return ErrNotReady;
    if (parent_) {
      std::lock_guard parent_lock(parent_->mu);
      if (!parent_->exited) return ErrParentNotExited;
    }
    if (upgrading_) return ErrUpgradeInProgress;
    for (const auto& [key, fd] : held_) {
      // The child gets copies, so a Listen that replaces an entry during the upgrade does not
      // close a descriptor about to be passed on. Sockets opened after this point are not handed
      // over.
      auto copy = Dup(fd.get());
      if (!copy) return Errorf("can't start child: %s", copy.error());
      sockets.emplace_back(key, std::move(*copy));
    }
    upgrading_ = true;
  }

  const Error err = runSuccessor(std::move(sockets));

  {
    std::lock_guard lock(mu_);
    upgrading_ = false;
    if (err) {
      // Stop leaves the sockets to a running upgrade, so their release is made up for here.
      // Without a stop they stay held, and Upgrade can be tried again.
      if (stopped_) releaseHeld(true);
      return err;
    }
    upgraded_ = true;
    // The successor has the sockets now; their paths are its.
    releaseHeld(false);
  }
  exit_.TrySend(true);
  return Error();
}

Error Upgrader::runSuccessor(std::vector<std::pair<Key, net::Fd>> sockets) {
  int pair[2];
  // Close-on-exec keeps this process's own end out of the child. If the child held it, it would
  // not see the stream end when the parent exits.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Errorf("can't start child: %s", SyscallError("socketpair", errno));
  }
  net::Fd ours(pair[0]);
  net::Fd theirs(pair[1]);

  auto child = std::make_shared<Child>(args_);
  if (!child->exited.valid()) return Errorf("can't start child: %s", SyscallError("eventfd", errno));
  // Descriptor 3 is the link to this process, the sockets follow.
  Description description;
  description.control = 3;
  child->cmd.ExtraFiles.push_back(theirs.get());
  for (const auto& [key, fd] : sockets) {
    // The entry at index i of ExtraFiles becomes descriptor 3 + i in the child. The link is
    // already in the list, so the size is 1 for the first socket, giving 4, then 5; the number
    // must be computed before the push.
    description.sockets.push_back({key.first, key.second, 3 + static_cast<int>(child->cmd.ExtraFiles.size())});
    child->cmd.ExtraFiles.push_back(fd.get());
  }
  const std::string prefix = std::string(kEnvHandover) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    // A marker still in the environment is skipped, so the child finds just the description added
    // below.
    if (!std::string_view(*e).starts_with(prefix)) child->cmd.Env.emplace_back(*e);
  }
  child->cmd.Env.push_back(prefix + FormatDescription(description));
  child->cmd.Dir = work_dir_;
  child->cmd.Stdin = &child->in;
  child->cmd.Stdout = &child->out;
  child->cmd.Stderr = &child->err;
  if (Error err = child->cmd.Start()) return Errorf("can't start child: %s", err);
  // While this copy stayed open, the stream would not end for us when the child closes its side.
  theirs.Reset();
  sockets.clear();

  const std::string name = Sprintf("pid=%d", child->cmd.Pid());
  // Reaps the child whenever it exits, also long after a hand-over.
  std::thread([child] {
    // The error is stored before the event is written, so whoever sees exited readable can read it
    // without a lock. The thread shares ownership of the child and keeps its streams alive after
    // this function returns.
    child->wait_err = child->cmd.Wait();
    const uint64_t one = 1;
    (void)!::write(child->exited.get(), &one, sizeof one);
  }).detach();
  // Waits without a bound until the killed child is reaped, so no half-started successor is left
  // when Upgrade reports failure.
  auto kill = [&child] {
    (void)child->cmd.Signal(SIGKILL);
    Poll({child->exited.get()}, Duration(-1));
  };

  // One deadline covers the whole start, so a child that sends its answer in pieces gains no extra
  // time.
  const TimePoint deadline = Clock::now() + opts_.UpgradeTimeout.ToChrono();
  std::string said;
  // Becomes false at the end of the stream. The loop then passes -1, which poll ignores; the ended
  // stream would otherwise be readable at once each time and make the loop spin.
  bool open = true;
  for (;;) {
    const Duration left = Duration(deadline - Clock::now());
    if (left.Nanoseconds() <= 0) {
      kill();
      return Errorf("new child %s timed out", name);
    }
    const std::vector<bool> ready = Poll({child->exited.get(), stop_event_.get(), open ? ours.get() : -1}, left);
    // Exit is tested first, so a child that said "ready" and died in the same moment counts as
    // failed. A stop likewise takes precedence over a ready message not yet read.
    if (ready[0]) {
      if (child->wait_err) return Errorf("child %s exited: %s", name, child->wait_err);
      return Errorf("child %s exited", name);
    }
    if (ready[1]) {
      kill();
      return ErrTerminating;
    }
    if (!ready[2]) continue;
    char buf[16];
    const ssize_t n = ::read(ours.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The child let go of its end: it is on its way out.
      open = false;
      continue;
    }
    // The stream may split the word: "rea" is a prefix, so the loop goes on, and "dy" then
    // completes it. "readyx" is neither equal nor a prefix, and the child is killed.
    said.append(buf, static_cast<size_t>(n));
    if (said == kReady) break;
    if (!kReady.starts_with(said)) {
      kill();
      return Errorf("child %s said %q instead of %q", name, said, kReady);
    }
  }
  // Open until this process exits: its end tells the successor when.
  (void)ours.Release();
  return Error();
}

}  // namespace ostrel::handover
