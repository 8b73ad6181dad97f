// bundleWriter: passes a bundle on to its writer only once its header has
// ended and its pack begins. Git refuses an empty bundle only after it has
// written part of the header, and a caller told that the bundle is empty
// must have received nothing; a bundle that fails before its pack is never
// passed on either.
//
// Thread safety: one thread at a time.
#ifndef OSTREL_INTERNAL_BACKUP_BUNDLE_WRITER_H_
#define OSTREL_INTERNAL_BACKUP_BUNDLE_WRITER_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::backup {

class bundleWriter final : public Writer {
 public:
  explicit bundleWriter(Writer& out) : out_(out) {}

  Error Write(std::string_view data) override {
    if (passing_) return out_.Write(data);
    if (data.empty()) return nullptr;
    held_.append(data);
    // The header ends with an empty line; the pack follows it.
    const size_t end = held_.find("\n\n", searched_);
    if (end != std::string::npos && held_.size() > end + 2) return Flush();
    // Search on from here when more arrives: the empty line may straddle
    // two writes.
    searched_ = end != std::string::npos ? end : held_.size() - 1;
    return nullptr;
  }

  // Hands on whatever is held, once the bundle is complete.
  Error Flush() {
    passing_ = true;
    if (held_.empty()) return nullptr;
    Error err = out_.Write(held_);
    held_.clear();
    held_.shrink_to_fit();
    return err;
  }

 private:
  Writer& out_;
  std::string held_;
  size_t searched_ = 0;
  bool passing_ = false;
};

}  // namespace ostrel::backup

#endif  // OSTREL_INTERNAL_BACKUP_BUNDLE_WRITER_H_
