#include <stdio.h>
#include <sys/stat.h>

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

  Result<std::unique_ptr<ObjectWriter>> NewWriter(const Context&, const std::string& key,
                                                  const WriterOptions&) override {
    Result<std::string> path = objectPath(dir_, key);
    if (!path) return std::unexpected(path.error());
    if (Error err = os::MkdirAll(filepath::Dir(*path), 0700)) return std::unexpected(err);
    // Beside the object, so that the rename completes it in one step.
    Result<std::pair<int, std::string>> tmp = os::CreateTemp(filepath::Dir(*path), "." + filepath::Base(*path) + ".*");
    if (!tmp) return std::unexpected(tmp.error());
    return NewSpoolWriter(tmp->first, tmp->second, [target = *path](const std::string& from, int64_t) -> Error {
      if (::rename(from.c_str(), target.c_str()) != 0) return SyscallError("rename " + from + " " + target, errno);
      return Error();
    });
  }
  Result<std::unique_ptr<ReadCloser>> NewReader(const Context&, const std::string& key) override {
    Result<std::string> path = objectPath(dir_, key);
    if (!path) return std::unexpected(path.error());
    Result<std::unique_ptr<os::File>> file = os::Open(*path);
    if (!file) return std::unexpected(os::IsNotExist(file.error()) ? ErrNotFound : file.error());
    return std::unique_ptr<ReadCloser>(std::move(*file));
  }
  Result<bool> Exists(const Context&, const std::string& key) override {
    Result<std::string> path = objectPath(dir_, key);
    if (!path) return std::unexpected(path.error());
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) return S_ISREG(st.st_mode);
    if (errno == ENOENT) return false;
    return std::unexpected(SyscallError("stat " + *path, errno));
  }
  Result<std::string> SignedURL(const Context&, const std::string&, Duration) override {
    return std::unexpected(NewError("signed URLs are not supported by file buckets"));
  }

 private:
  const std::string dir_;
};

}  // namespace

Result<std::shared_ptr<Bucket>> OpenFileBucket(const url::URL& u) {
  struct stat st {};
  if (u.path.empty() || ::stat(u.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(Errorf("file bucket: %q is not a directory", u.path));
  }
  return std::make_shared<fileBucket>(u.path);
}

}  // namespace ostrel::bucket
