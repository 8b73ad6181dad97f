/*
 * Opens a one-shot Unix socket for a call and serves a single connection on a detached thread.
 * SetupSidechannel makes the directory and the listening socket, starts the thread and puts the
 * socket path in the outgoing metadata. The thread and the SidechannelWaiter share one state: the
 * thread owns the descriptors, and the waiter learns the outcome through errC. The thread's send
 * waits for a receiver, so it ends only after Wait or Close has taken the result.
 */
#include "internal/ostrel/hook/sidechannel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/grpc/metadata/metadata.h"

namespace ostrel::hook {

struct SidechannelWaiter::state {
  Chan<Error> errC;  // unbuffered: the waiting task's one result
  std::string socketDir;
  std::mutex mu;
  int listener = -1;  // under mu; closed by the waiting task once accept has returned
  // Set once by Close, before the shutdown, so that the woken task stops retrying accept.
  std::atomic<bool> closed{false};
};

namespace {

// "chan.d" of the runtime directory: made private when missing, and taken
// only when it is this user's own directory, not a link.
Result<std::string> channelDir(const std::string& runtimeDir) {
  const std::string dir = filepath::Join(runtimeDir, "chan.d");
  // An existing entry is no error here; the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(SyscallError("mkdir " + dir, errno));
  struct stat st;
  // lstat does not follow a link, so a link to a good directory still fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(SyscallError("lstat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Errorf("%s is not a directory", dir));
  if (st.st_uid != ::geteuid()) return std::unexpected(Errorf("%s belongs to user %d, not %d", dir, st.st_uid, ::geteuid()));
  // Any group or other bit refuses the directory: 0750 & 077 is 050, while 0700 & 077 is 0.
  if ((st.st_mode & 077) != 0) return std::unexpected(Errorf("%s is open to other users: mode %o", dir, st.st_mode & 0777));
  return dir;
}

Result<int> listenUnix(const std::string& path) {
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters is the
  // longest path accepted.
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected(Errorf("listen unix %s: path too long", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(SyscallError("socket", errno));
  // Once listen has succeeded, a peer can connect even before the task reaches accept; the
  // connection waits in the queue.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(Errorf("listen unix %s: %w", path, SyscallError("bind", e)));
  }
  return fd;
}

// The kernel records the peer's user at connect time, so the peer cannot claim another one.
Error checkPeer(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return SyscallError("getsockopt", errno);
  if (cred.uid != ::geteuid()) return Errorf("sidechannel peer of user %d refused", cred.uid);
  return Error();
}

Error acceptAndServe(const std::shared_ptr<SidechannelWaiter::state>& s, const SidechannelCallback& callback) {
  int fd;
  do {
    // A signal alone restarts the accept; a signal after Close ends the loop.
    fd = ::accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR && !s->closed.load());
  const int acceptErrno = errno;
  {
    // Resetting the field under mu means Close sees either an open descriptor or -1, not a number
    // that has since been reused.
    std::lock_guard lock(s->mu);
    ::close(std::exchange(s->listener, -1));
  }
  // After Close the error is EINVAL whatever accept reported, so an interrupted wait looks the
  // same each time.
  if (fd < 0) return SyscallError("accept", s->closed.load() ? EINVAL : acceptErrno);
  auto conn = std::make_shared<stream::SocketConn>(fd);
  // With the path gone, nobody else can connect while the callback runs.
  if (Error err = os::RemoveAll(s->socketDir)) {
    (void)conn->Close();
    return err;
  }
  if (Error err = checkPeer(fd)) {
    (void)conn->Close();
    return err;
  }
  if (Error err = callback(conn)) {
    (void)conn->Close();
    return err;
  }
  return conn->Close();
}

}  // namespace

Error SidechannelWaiter::Wait() {
  // The first receiver gets the result; once the channel is closed, Recv yields nothing and Wait
  // returns no error.
  std::optional<Error> got = s_->errC.Recv();
  return got ? *got : Error();
}

Error SidechannelWaiter::Close() {
  // The exchange lets one caller through, even when several close at once.
  if (s_->closed.exchange(true)) return Errorf("close sidechannel listener: %w", ErrClosed);
  // Shutting the socket down wakes an accept in progress; the waiting task
  // releases the descriptor itself, so no descriptor is closed under it.
  Error first;
  {
    std::lock_guard lock(s_->mu);
    if (s_->listener >= 0 && ::shutdown(s_->listener, SHUT_RDWR) != 0 && errno != ENOTCONN) {
      first = SyscallError("shutdown", errno);
    }
  }
  // This covers the case where no connection came; otherwise the task has removed the directory
  // itself.
  if (Error err = os::RemoveAll(s_->socketDir); err && !first) first = err;
  // Empty when Wait took the result earlier. An error from the shutdown or the removal takes
  // precedence over the task's.
  std::optional<Error> got = s_->errC.Recv();
  if (got && *got && !first) first = *got;
  return first;
}

Result<std::pair<Context, SidechannelWaiter>> SetupSidechannel(const Context& ctx, const gitcmd::HooksPayload& payload,
                                                               SidechannelCallback callback) {
  Result<std::string> socketDir;
  if (!payload.RuntimeDir.empty()) {
    auto parent = channelDir(payload.RuntimeDir);
    if (!parent) return std::unexpected(parent.error());
    socketDir = os::MkdirTemp(*parent, "*");
  } else {
    socketDir = os::MkdirTemp("", "ostrel*");
  }
  if (!socketDir) return std::unexpected(socketDir.error());
  const std::string socketPath = filepath::Join(*socketDir, kSidechannelSocketName);
  auto listener = listenUnix(socketPath);
  if (!listener) {
    (void)os::RemoveAll(*socketDir);
    return std::unexpected(listener.error());
  }
  auto s = std::make_shared<SidechannelWaiter::state>();
  s->socketDir = *socketDir;
  s->listener = *listener;
  // The thread holds its own reference to the state, which therefore outlives a dropped waiter.
  std::thread([s, callback = std::move(callback)] {
    Error result = acceptAndServe(s, callback);
    (void)s->errC.Send(result);
    // Closing after the single send keeps later receives from blocking.
    s->errC.Close();
  }).detach();
  return std::pair{metadata::AppendToOutgoingContext(ctx, {kSidechannelMetadataKey, socketPath}), SidechannelWaiter(s)};
}

}  // namespace ostrel::hook
