#include <map>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/bucket/internal.h"

namespace ostrel::bucket {
namespace {

class memBucket final : public Bucket, public std::enable_shared_from_this<memBucket> {
 public:
  Result<std::unique_ptr<ObjectWriter>> NewWriter(const Context&, const std::string& key,
                                                  const WriterOptions&) override {
    Result<std::pair<int, std::string>> tmp = os::CreateTemp("", "ostrel-mem-object-*");
    if (!tmp) return std::unexpected(tmp.error());
    return NewSpoolWriter(tmp->first, tmp->second, [self = shared_from_this(), key](const std::string& path, int64_t) {
      Result<std::string> data = os::ReadFile(path);
      if (!data) return data.error();
      std::lock_guard lock(self->mu_);
      self->objects_[key] = std::move(*data);
      return Error();
    });
  }
  Result<std::unique_ptr<ReadCloser>> NewReader(const Context&, const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return std::unexpected(ErrNotFound);
    class reader final : public ReadCloser {
     public:
      explicit reader(std::string data) : r_(std::move(data)) {}
      Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
      Error Close() override { return Error(); }

     private:
      StringReader r_;
    };
    return std::make_unique<reader>(it->second);
  }
  Result<bool> Exists(const Context&, const std::string& key) override {
    std::lock_guard lock(mu_);
    return objects_.contains(key);
  }
  Result<std::string> SignedURL(const Context&, const std::string&, Duration) override {
    return std::unexpected(NewError("signed URLs are not supported by mem buckets"));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> objects_;
};

}  // namespace

std::shared_ptr<Bucket> NewMemBucket() { return std::make_shared<memBucket>(); }

}  // namespace ostrel::bucket
