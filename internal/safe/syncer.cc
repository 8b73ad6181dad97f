/*
 * Flushes paths by opening each one, calling fsync and closing it again. The open operation is
 * passed in as a function, and NewSyncer supplies one based on file descriptors. The parent,
 * recursive and upward variants only choose paths and send each through Sync, stopping at the
 * first error.
 */
#include "internal/safe/syncer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"

namespace ostrel::safe {
namespace {

class fdFile final : public Syncer::file {
 public:
  fdFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~fdFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Error Sync() override {
    if (::fsync(fd_) != 0) return SyscallError("sync " + path_, errno);
    return nullptr;
  }
  Error Close() override {
    const int rc = ::close(fd_);
    // Cleared even when close fails, so the destructor cannot close the same number again after
    // another thread may have been given it.
    fd_ = -1;
    if (rc != 0) return SyscallError("close " + path_, errno);
    return nullptr;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Syncer NewSyncer() {
  return Syncer([](const std::string& path) -> Result<std::unique_ptr<Syncer::file>> {
    // Read-only access is enough for fsync and also works for directories, which cannot be opened
    // for writing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(SyscallError("open " + path, errno));
    return std::make_unique<fdFile>(fd, path);
  });
}

Error Syncer::Sync(const Context&, std::string_view path) const {
  auto f = open_(std::string(path));
  if (!f) return Errorf("open: %w", f.error());
  // On this early return the file object is destroyed, and fdFile then closes its descriptor.
  if (Error err = (*f)->Sync()) return Errorf("sync: %w", err);
  if (Error err = (*f)->Close()) return Errorf("close: %w", err);
  return nullptr;
}

Error Syncer::SyncParent(const Context& ctx, std::string_view path) const {
  return Sync(ctx, filepath::Dir(filepath::Clean(path)));
}

Error Syncer::SyncRecursive(const Context& ctx, std::string_view path) const {
  std::function<Error(const std::string&)> walk = [&](const std::string& p) -> Error {
    struct stat st;
    // lstat describes a link itself, so a link to a directory does not count as a directory below
    // and the recursion ends there.
    if (::lstat(p.c_str(), &st) != 0) return SyscallError("lstat " + p, errno);
    // Every entry is flushed, links included (through what they point
    // to); the walk itself never descends through a link.
    if (Error err = Sync(ctx, p)) return err;
    if (!S_ISDIR(st.st_mode)) return nullptr;
    auto names = os::ReadDirNames(p);
    if (!names) return names.error();
    for (const std::string& name : *names) {
      if (Error err = walk(filepath::Join(p, name))) return err;
    }
    return nullptr;
  };
  return walk(std::string(path));
}

Error Syncer::SyncHierarchy(const Context& ctx, std::string_view root, std::string_view rel) const {
  const std::string start = filepath::Join(root, rel);
  // Climb on paper first, so that a climb that would pass root by syncs
  // nothing instead of everything up to the file system's root.
  for (std::string p = start; p != root;) {
    const std::string parent = filepath::Dir(p);
    // A path that is its own parent is the top, so root can no longer be met.
    if (parent == p) return Errorf("sync: %q does not lie below %q", start, root);
    p = parent;
  }
  // The first loop proved that this climb meets root, so it ends. With root /r and rel a/b it
  // flushes /r/a/b, then /r/a, then /r.
  for (std::string p = start;; p = filepath::Dir(p)) {
    if (Error err = Sync(ctx, p)) return Errorf("sync: %w", err);
    if (p == root) return nullptr;
  }
}

}  // namespace ostrel::safe
