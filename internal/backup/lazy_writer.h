// LazyWriter: a writer that creates the object it writes only once there is
// something to write, so that an empty output leaves nothing behind.
//
// Thread safety: one thread at a time.
#ifndef OSTREL_INTERNAL_BACKUP_LAZY_WRITER_H_
#define OSTREL_INTERNAL_BACKUP_LAZY_WRITER_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/bucket/bucket.h"

namespace ostrel::backup {

class LazyWriter final : public Writer {
 public:
  using CreateFunc = std::function<Result<std::unique_ptr<bucket::ObjectWriter>>()>;
  explicit LazyWriter(CreateFunc create) : create_(std::move(create)) {}

  // Creates the object on the first call (its failure is this call's) and
  // writes data into it.
  Error Write(std::string_view data) override;
  // Completes the object, if one was created.
  Error Close();
  // Drops the object, if one was created: whatever its key held before
  // stays.
  Error Abort();
  // The bytes the object took so far.
  int64_t BytesWritten() const { return bytesWritten_; }

 private:
  CreateFunc create_;
  std::unique_ptr<bucket::ObjectWriter> w_;
  int64_t bytesWritten_ = 0;
};

}  // namespace ostrel::backup

#endif  // OSTREL_INTERNAL_BACKUP_LAZY_WRITER_H_
