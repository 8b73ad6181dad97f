// The file of one stream-cache entry: one writer (the entry's generator)
// appends to it while any number of readers, each with a descriptor of its
// own, follow the writer through the file.
//
// A reader that has read everything written so far waits until the writer
// writes more or closes the pipe; it reaches end of stream only once the
// writer has closed it. With back-pressure the writer waits, before each
// write, until some reader has read everything written so far, so it never
// gets more than one write ahead of the furthest reader. When every reader
// has left before the writer finished, the writer's next write and its
// Close fail with errWrongCloseOrder and no reader can be opened any more.
//
// Thread safety: Write and Close belong to the writer's task; OpenReader
// may be called from any thread; each pipeReader belongs to one task.
#ifndef OSTREL_INTERNAL_STREAMCACHE_PIPE_H_
#define OSTREL_INTERNAL_STREAMCACHE_PIPE_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::streamcache {

inline const Error errWrongCloseOrder = NewError("streamcache.pipe: all readers closed before writer finished");
inline const Error errWriterAlreadyClosed = NewError("streamcache.pipe: writer already closed");

class pipeReader;

class pipe final : public WriteCloser, public std::enable_shared_from_this<pipe> {
 public:
  // Use newPipe.
  pipe(int wfd, std::string name, bool backpressure);
  ~pipe() override;
  pipe(const pipe&) = delete;
  pipe& operator=(const pipe&) = delete;

  // Appends data to the file and wakes the readers (see the file comment
  // for when it waits or fails first).
  Error Write(std::string_view data) override;
  // Closes the file and tells the readers the stream is complete;
  // errWriterAlreadyClosed the second time, errWrongCloseOrder when every
  // reader left before.
  Error Close() override;
  // A new reader at the start of the file. Its reads also end, with the
  // context's error, when ctx ends while they wait for the writer.
  // errWrongCloseOrder when every reader has left an unfinished writer.
  Result<std::unique_ptr<pipeReader>> OpenReader(const Context& ctx);
  // Removes the file by name; readers that have it open read on.
  Error RemoveFile();

  const std::string& name() const { return name_; }

 private:
  friend class pipeReader;

  const std::string name_;
  const bool backpressure_;

  // Guards everything below; never held across a read or write of the
  // file.
  mutable std::mutex mu_;
  // Signalled whenever a position or a done flag below changes, and when
  // the context of a waiting reader ends.
  std::condition_variable cv_;
  int wfd_;
  // Bytes written so far.
  int64_t wpos_ = 0;
  // The largest number of bytes any reader has read.
  int64_t rpos_ = 0;
  // Open readers.
  int readers_ = 0;
  // Every reader has left (once set, stays set).
  bool readersGone_ = false;
  // The writer has finished (once set, stays set).
  bool writerDone_ = false;
};

// The pipe over the new file wfd (owned from now on) at name, with its first
// reader; on failure wfd is closed.
Result<std::pair<std::unique_ptr<pipeReader>, std::shared_ptr<pipe>>> newPipe(int wfd, std::string name,
                                                                               bool backpressure,
                                                                               const Context& ctx);

class pipeReader final : public ReadCloser {
 public:
  pipeReader(std::shared_ptr<pipe> p, int fd, Context ctx);
  ~pipeReader() override;
  pipeReader(const pipeReader&) = delete;
  pipeReader& operator=(const pipeReader&) = delete;

  // Waits until the writer has written past this reader's position or has
  // finished, then reads from the file; ErrEOF once the writer has closed
  // the pipe and everything was read; the context's error when it ends
  // while waiting.
  Result<size_t> Read(std::span<char> buf) override;
  // Leaves the pipe (the last reader to leave an unfinished writer makes it
  // fail) and closes the descriptor.
  Error Close() override;

 private:
  std::shared_ptr<pipe> pipe_;
  int fd_;
  const Context ctx_;
  // Wakes the pipe's waiters when ctx_ ends.
  ContextCallback onDone_;
  int64_t position_ = 0;
  bool closed_ = false;
};

}  // namespace ostrel::streamcache

#endif  // OSTREL_INTERNAL_STREAMCACHE_PIPE_H_
