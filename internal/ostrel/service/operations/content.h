// The contents of the pending actions of one file commit, as the client
// streams them: held in memory while the whole call's contents fit a
// budget, then spooled to one unlinked 0600 file per call in the storage's
// temporary directory, so that a large upload, or many actions, cost disk
// rather than memory and descriptors, and leave nothing behind however the
// call ends. Read back through a Reader, optionally decoding base64 on the
// way.
//
// Thread safety: a spool and its contents belong to one call's thread.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_CONTENT_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_CONTENT_H_

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::operations {

// The memory budget and the spool file that the contents of one call
// share. It outlives them.
class contentSpool {
 public:
  // Content past memoryBudget bytes for the whole call moves to a file
  // created in spoolDir.
  contentSpool(std::string spoolDir, size_t memoryBudget)
      : spoolDir_(std::move(spoolDir)), budget_(memoryBudget) {}
  ~contentSpool();
  contentSpool(const contentSpool&) = delete;
  contentSpool& operator=(const contentSpool&) = delete;

 private:
  friend class actionContent;

  // Appends data at the end of the file, made on first use.
  Error write(std::string_view data);

  std::string spoolDir_;
  size_t budget_;  // memory still free
  int fd_ = -1;
  off_t size_ = 0;
};

// The content of one pending action. Only the last action of a call
// receives content, so that a spooled content is one range at the end of
// the spool file while it grows.
class actionContent {
 public:
  explicit actionContent(contentSpool& spool) : spool_(spool) {}
  ~actionContent();
  actionContent(const actionContent&) = delete;
  actionContent& operator=(const actionContent&) = delete;

  // Appends data: "spooling action content: %w" when the file cannot be
  // created or written, or when another content was appended to the spool
  // file since this one.
  Error Append(std::string_view data);
  // Whether the content went to the spool file.
  bool Spooled() const { return spooled_; }
  // The content from its start; valid while this content and its spool
  // live, any number of readers at a time.
  std::unique_ptr<Reader> Open() const;

 private:
  contentSpool& spool_;
  std::string memory_;
  bool spooled_ = false;
  off_t offset_ = 0;  // of the spooled range
  off_t length_ = 0;
};

// Decodes standard base64 read from inner while reading, carriage returns
// and line feeds ignored; "illegal base64 data at input byte N" (N counted
// without the line breaks) for anything else, data after padding included.
std::unique_ptr<Reader> newBase64Reader(Reader& inner);

}  // namespace ostrel::operations

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_CONTENT_H_
