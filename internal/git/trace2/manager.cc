/*
 * Collects a Git command's trace2 events through a temporary file and passes the resulting tree to
 * hooks. Inject keeps the file's descriptor and path, and Finish reads back through that
 * descriptor what was written to the path. Both share fd_ with the destructor: 0 or more means a
 * file is still to be closed and removed, -1 means there is none. Once an error is held, cleanup
 * still runs but doesn't replace it.
 */
#include "internal/git/trace2/manager.h"

#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/git/trace2/parser.h"

namespace ostrel::trace2 {

Result<std::unique_ptr<Manager>> NewManager(std::string sid, std::vector<std::shared_ptr<Hook>> hooks) {
  if (hooks.empty()) return std::unexpected(NewError("input hooks are empty"));
  return std::unique_ptr<Manager>(new Manager(std::move(sid), std::move(hooks)));
}

Manager::~Manager() {
  // A command that never ran leaves its file behind otherwise.
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

std::vector<std::string> Manager::Inject(std::vector<std::string> env) {
  Result<std::pair<int, std::string>> file = os::CreateTemp("", "ostrel-trace2*");
  // fd_ is still -1 here, so Finish returns at once and the destructor has nothing to remove.
  if (!file) {
    err_ = Errorf("trace2 create tempfile: %w", file.error());
    return env;
  }
  std::tie(fd_, path_) = *file;
  env.push_back("GIT_TRACE2_EVENT=" + path_);
  env.push_back("GIT_TRACE2_PARENT_SID=" + sid_);
  env.push_back("GIT_TRACE2_BRIEF=true");
  return env;
}

namespace {

Result<std::string> readAll(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  // pread takes its own offset, so reading starts at byte 0 wherever the descriptor's file
  // position stands.
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SyscallError("read " + path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

}  // namespace

void Manager::Finish(const Context& ctx) {
  if (err_ || fd_ < 0) return;
  Result<std::string> data = readAll(fd_, path_);
  Result<std::unique_ptr<Trace>> root =
      data ? Parse(ctx, *data) : Result<std::unique_ptr<Trace>>(std::unexpected(data.error()));
  if (!root) {
    err_ = Errorf("trace2: parsing events: %w", root.error());
  } else if (*root == nullptr) {
    err_ = NewError("trace2: no events to handle");
  } else {
    for (const auto& hook : hooks_) {
      if (ostrel::Error err = hook->Handle(ctx, **root)) {
        err_ = Errorf("trace2: executing %q handler: %w", hook->Name(), err);
        break;
      }
    }
  }

  const int fd = fd_;
  // Cleared before the close, so that the destructor doesn't close or unlink a second time.
  fd_ = -1;
  // The call stands left of !err_, so it runs even when an error is already held.
  if (::close(fd) != 0 && !err_) err_ = Errorf("trace2: close tempfile: %w", SyscallError("close " + path_, errno));
  if (::unlink(path_.c_str()) != 0 && !err_) {
    err_ = Errorf("trace2: remove tempfile: %w", SyscallError("remove " + path_, errno));
  }
}

std::vector<std::string> Manager::HookNames() const {
  std::vector<std::string> names;
  names.reserve(hooks_.size());
  for (const auto& hook : hooks_) names.push_back(hook->Name());
  return names;
}

}  // namespace ostrel::trace2
