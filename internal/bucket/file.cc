#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/bucket/internal.h"

namespace ostrel::bucket {
namespace {

// Keys are relative paths below the directory; none may climb out of it.
Result<std::string> objectPath(const std::string& dir, const std::string& key) {
  const std::string clean = filepath::Clean(key);
  if (key.empty() || clean == "." || clean == ".." || clean.starts_with("../") || clean.starts_with("/")) {
    return std::unexpected(Errorf("invalid object key %q", key));
  }
  return filepath::Join(dir, clean);
}

class fileBucket final : public Bucket {
 public:
  explicit fileBucket(std::string dir) : dir_(std::move(dir)) {}

  Result<std::unique_ptr<ObjectWriter>> NewWriter(const Context& ctx, const std::string& key,
                                                  const WriterOptions&) override {
    Result<std::string> path = objectPath(dir_, key);
    if (!path) return std::unexpected(path.error());
    if (Error err = os::MkdirAll(filepath::Dir(*path), 0700)) return std::unexpected(err);
    // Beside the object, so that the rename completes it in one step.
    Result<std::pair<int, std::string>> tmp =
        os::CreateTemp(filepath::Dir(*path), std::string(kSpoolFilePrefix) + filepath::Base(*path) + ".*");
    if (!tmp) return std::unexpected(tmp.error());
    return NewSpoolWriter(ctx, tmp->first, tmp->second, [target = *path](const std::string& from, int64_t) -> Error {
      if (::rename(from.c_str(), target.c_str()) != 0) return SyscallError("rename " + from + " " + target, errno);
      return Error();
    });
  }
  Result<std::unique_ptr<ReadCloser>> NewReader(const Context&, const std::string& key) override {
    Result<std::string> path = objectPath(dir_, key);
    if (!path) return std::unexpected(path.error());
    Result<std::unique_ptr<os::File>> file = os::Open(*path);
    if (!file) return std::unexpected(os::IsNotExist(file.error()) ? missing() : file.error());
    return std::unique_ptr<ReadCloser>(std::move(*file));
  }
  Result<bool> Exists(const Context&, const std::string& key) override {
    Result<std::string> path = objectPath(dir_, key);
    if (!path) return std::unexpected(path.error());
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) return S_ISREG(st.st_mode);
    if (errno == ENOENT || errno == ENOTDIR) {
      if (Error err = missing(); err != ErrNotFound) return std::unexpected(err);
      return false;
    }
    return std::unexpected(SyscallError("stat " + *path, errno));
  }
  Result<std::string> SignedURL(const Context&, const std::string&, Duration) override {
    return std::unexpected(NewError("signed URLs are not supported by file buckets"));
  }
  std::unique_ptr<ListIterator> List(const std::string& prefix) override;
  Error Close() override { return Error(); }

 private:
  // A missing object, or the directory itself gone.
  Error missing() const {
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Errorf("file bucket: directory %q does not exist", dir_);
    }
    return ErrNotFound;
  }

  const std::string dir_;
};

// Walks the tree depth first, one directory read at a time, starting at the
// deepest directory the prefix names whole. Files are listed with their
// keys; directories are descended into, not listed; temporary files of
// writers under way are left out.
class fileIterator final : public ListIterator {
 public:
  fileIterator(std::string root, std::string prefix) : root_(std::move(root)), prefix_(std::move(prefix)) {
    const size_t slash = prefix_.rfind('/');
    const std::string start = slash == std::string::npos ? std::string() : prefix_.substr(0, slash);
    // A prefix that leaves the root has no objects.
    const std::string clean = filepath::Clean(start);
    if (start.empty() || (clean != ".." && !clean.starts_with("../") && !clean.starts_with("/"))) {
      pending_.push_back(start);
    }
  }

  Result<ListObject> Next(const Context& ctx) override {
    for (;;) {
      if (Error err = ctx.Err()) return std::unexpected(err);
      if (files_.empty()) {
        if (pending_.empty()) return std::unexpected(ErrEOF);
        if (Error err = readDir(pending_.back())) return std::unexpected(err);
        continue;
      }
      ListObject obj = std::move(files_.back());
      files_.pop_back();
      return obj;
    }
  }

 private:
  // Lists the directory at key dir (relative to the root): its files become
  // files_, its directories pending, both in reverse key order, so that the
  // files of a directory come in key order, before those of its
  // subdirectories.
  Error readDir(std::string dir) {
    pending_.pop_back();
    const std::string path = dir.empty() ? root_ : filepath::Join(root_, dir);
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
      // A prefix naming no directory has no objects, unless the bucket's
      // own directory is gone.
      if (errno == ENOENT || errno == ENOTDIR) {
        struct stat st {};
        if (::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          return Errorf("file bucket: directory %q does not exist", root_);
        }
        return Error();
      }
      return SyscallError("opendir " + path, errno);
    }
    std::vector<std::string> dirs;
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || name.starts_with(kSpoolFilePrefix)) continue;
      const std::string key = dir.empty() ? name : dir + "/" + name;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0) {
        if (errno == ENOENT) continue;  // removed meanwhile
        const int saved = errno;
        ::closedir(d);
        return SyscallError("stat " + filepath::Join(path, name), saved);
      }
      if (S_ISDIR(st.st_mode)) {
        // Only directories that can hold keys with the prefix.
        if (key.starts_with(prefix_) || prefix_.starts_with(key + "/")) dirs.push_back(key);
      } else if (S_ISREG(st.st_mode) && key.starts_with(prefix_)) {
        files_.push_back({key,
                          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))),
                          false});
      }
    }
    ::closedir(d);
    std::sort(files_.begin(), files_.end(), [](const ListObject& a, const ListObject& b) { return a.Key > b.Key; });
    std::sort(dirs.begin(), dirs.end(), std::greater<>());
    pending_.insert(pending_.end(), dirs.begin(), dirs.end());
    return Error();
  }

  const std::string root_, prefix_;
  std::vector<std::string> pending_;
  std::vector<ListObject> files_;
};

std::unique_ptr<ListIterator> fileBucket::List(const std::string& prefix) {
  return std::make_unique<fileIterator>(dir_, prefix);
}

}  // namespace

Result<std::shared_ptr<Bucket>> OpenFileBucket(const url::URL& u) { return OpenDirectoryBucket(u.path); }

Result<std::shared_ptr<Bucket>> OpenDirectoryBucket(const std::string& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(Errorf("file bucket: %q is not a directory", dir));
  }
  return std::make_shared<fileBucket>(dir);
}

}  // namespace ostrel::bucket
