#include "internal/bucket/bucket.h"

#include <unistd.h>

#include "internal/base/format.h"
#include "internal/bucket/internal.h"

namespace ostrel::bucket {
namespace {

class spoolWriter final : public ObjectWriter {
 public:
  spoolWriter(int fd, std::string path, std::function<Error(const std::string&, int64_t)> commit)
      : fd_(fd), path_(std::move(path)), commit_(std::move(commit)) {}
  ~spoolWriter() override { (void)Abort(); }

  Error Write(std::string_view data) override {
    if (fd_ < 0) return NewError("write on a finished object writer");
    FdWriter out(fd_);
    if (Error err = out.Write(data)) return err;
    size_ += static_cast<int64_t>(data.size());
    return Error();
  }
  Error Close() override {
    if (fd_ < 0) return NewError("object writer already finished");
    ::close(std::exchange(fd_, -1));
    Error err = commit_(path_, size_);
    ::unlink(path_.c_str());
    return err;
  }
  Error Abort() override {
    if (fd_ < 0) return Error();
    ::close(std::exchange(fd_, -1));
    ::unlink(path_.c_str());
    return Error();
  }

 private:
  int fd_;
  std::string path_;
  std::function<Error(const std::string&, int64_t)> commit_;
  int64_t size_ = 0;
};

}  // namespace

std::unique_ptr<ObjectWriter> NewSpoolWriter(int fd, std::string path,
                                             std::function<Error(const std::string& path, int64_t size)> commit) {
  return std::make_unique<spoolWriter>(fd, std::move(path), std::move(commit));
}

Result<std::shared_ptr<Bucket>> OpenBucket(const Context& ctx, const std::string& raw) {
  Result<url::URL> u = url::Parse(raw);
  if (!u) return std::unexpected(Errorf("parse bucket URL %q: %w", Redacted(raw), u.error()));
  if (u->scheme == "mem") return NewMemBucket();
  if (u->scheme == "file") return OpenFileBucket(*u);
  if (u->scheme == "s3") return OpenS3Bucket(*u);
  return std::unexpected(Errorf("no driver registered for %q for URL %q; available schemes: file, mem, s3", u->scheme,
                                Redacted(raw)));
}

std::string Redacted(const std::string& raw) {
  const size_t scheme_end = raw.find("://");
  if (scheme_end == std::string::npos) return raw;
  const size_t authority = scheme_end + 3;
  const size_t end = raw.find_first_of("/?#", authority);
  const size_t at = raw.rfind('@', end == std::string::npos ? raw.size() : end);
  if (at == std::string::npos || at < authority) return raw;
  return raw.substr(0, authority) + "[FILTERED]" + raw.substr(at);
}

}  // namespace ostrel::bucket
