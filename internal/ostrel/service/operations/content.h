// The content of one pending action of a file commit, as the client
// streams it: held in memory up to a bound, then spooled to an unlinked
// 0600 file in the storage's temporary directory, so that a large upload
// costs disk rather than memory and leaves nothing behind however the call
// ends. Read back through a Reader, optionally decoding base64 on the way.
//
// Thread safety: a content belongs to one call's thread.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_CONTENT_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_CONTENT_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::operations {

class actionContent {
 public:
  // Content past memoryLimit bytes moves to a file created in spoolDir.
  actionContent(std::string spoolDir, size_t memoryLimit) : spoolDir_(std::move(spoolDir)), limit_(memoryLimit) {}
  ~actionContent();
  actionContent(const actionContent&) = delete;
  actionContent& operator=(const actionContent&) = delete;

  // Appends data: "spooling action content: %w" when the file cannot be
  // created or written.
  Error Append(std::string_view data);
  // Whether the content went to a file.
  bool Spooled() const { return fd_ >= 0; }
  // The content from its start; valid while this content lives, one
  // reader at a time.
  std::unique_ptr<Reader> Open() const;

 private:
  std::string spoolDir_;
  size_t limit_;
  std::string memory_;
  int fd_ = -1;
};

// Decodes standard base64 read from inner while reading, carriage returns
// and line feeds ignored; "illegal base64 data at input byte N" (N counted
// without the line breaks) for anything else, data after padding included.
std::unique_ptr<Reader> newBase64Reader(Reader& inner);

}  // namespace ostrel::operations

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_CONTENT_H_
