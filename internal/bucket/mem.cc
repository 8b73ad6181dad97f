/*
 * Keeps objects as immutable strings in a map in memory, so they last no longer than the bucket. A
 * write first collects in a temporary file and enters the map in one step, through the callback
 * given to NewSpoolWriter; reads and listings go straight to the map. One mutex guards the map,
 * and the write callback and list iterators share ownership of the bucket, so it stays alive for
 * them.
 */
#include <map>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/bucket/internal.h"

namespace ostrel::bucket {
namespace {

class memBucket final : public Bucket, public std::enable_shared_from_this<memBucket> {
 public:
  Result<std::unique_ptr<ObjectWriter>> NewWriter(const Context& ctx, const std::string& key,
                                                  const WriterOptions&) override {
    Result<std::pair<int, std::string>> tmp = os::CreateTemp("", "ostrel-mem-object-*");
    if (!tmp) return std::unexpected(tmp.error());
    // The file is loaded before the lock is taken, so disk time does not hold up other calls.
    // shared_from_this needs the bucket to be owned by a shared_ptr, as NewMemBucket makes it.
    return NewSpoolWriter(ctx, tmp->first, tmp->second,
                          [self = shared_from_this(), key](const std::string& path, int64_t) {
                            Result<std::string> data = os::ReadFile(path);
                            if (!data) return data.error();
                            std::lock_guard lock(self->mu_);
                            self->objects_[key] = {std::make_shared<const std::string>(std::move(*data)),
                                                   std::chrono::system_clock::now()};
                            return Error();
                          });
  }
  Result<std::unique_ptr<ReadCloser>> NewReader(const Context&, const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return std::unexpected(ErrNotFound);
    // Shares the stored bytes: a later write of the key replaces them
    // without touching this reader's.
    class reader final : public ReadCloser {
     public:
      explicit reader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
      Result<size_t> Read(std::span<char> buf) override {
        if (offset_ == data_->size()) return std::unexpected(ErrEOF);
        // copy takes the lesser of the buffer and what is left: 10 bytes through a 4-byte buffer
        // come as 4, 4 and 2, then ErrEOF.
        const size_t n = data_->copy(buf.data(), buf.size(), offset_);
        offset_ += n;
        return n;
      }
      Error Close() override { return Error(); }

     private:
      std::shared_ptr<const std::string> data_;
      size_t offset_ = 0;
    };
    return std::make_unique<reader>(it->second.data);
  }
  Result<bool> Exists(const Context&, const std::string& key) override {
    std::lock_guard lock(mu_);
    return objects_.contains(key);
  }
  Result<std::string> SignedURL(const Context&, const std::string&, Duration) override {
    return std::unexpected(NewError("signed URLs are not supported by mem buckets"));
  }
  // Pages of ListPageSize keys in key order, each taken under the lock; a page
  // resumes after the last key of the one before.
  std::unique_ptr<ListIterator> List(const std::string& prefix) override {
    return NewPagedIterator([self = shared_from_this(), prefix](const Context&,
                                                                const std::string& after) -> Result<ListPage> {
      std::lock_guard lock(self->mu_);
      ListPage page;
      // The map is sorted, so keys sharing the prefix are adjacent and the loop can stop at the
      // first mismatch.
      auto it = after.empty() ? self->objects_.lower_bound(prefix) : self->objects_.upper_bound(after);
      for (; it != self->objects_.end() && it->first.starts_with(prefix); ++it) {
        // Reached only when one more key matches, so exactly ListPageSize keys leave next empty
        // instead of announcing an empty page.
        if (page.objects.size() == ListPageSize) {
          page.next = page.objects.back().Key;
          break;
        }
        page.objects.push_back({it->first, it->second.modTime, false});
      }
      return page;
    });
  }
  Error Close() override { return Error(); }

 private:
  struct object {
    std::shared_ptr<const std::string> data;
    std::chrono::system_clock::time_point modTime;
  };
  std::mutex mu_;
  std::map<std::string, object> objects_;
};

}  // namespace

std::shared_ptr<Bucket> NewMemBucket() { return std::make_shared<memBucket>(); }

}  // namespace ostrel::bucket
