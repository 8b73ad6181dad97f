// A synchronous pipe in memory: what one thread writes, another reads, with
// no buffer between them.
//
// Each Write blocks until readers have taken all of its bytes (in one Read
// or several) or the pipe was closed. So the writer never runs ahead of the
// reader, and the pipe never holds more than the one write under way. A
// tee that feeds a parser beside the real consumer of a stream uses it:
// memory stays bounded however long the stream, and the parser sees every
// byte in order.
//
// Closing either end ends the pipe: after the write end's Close, reads get
// the bytes of a write still under way and then ErrEOF (or the error given
// to CloseWithError); after the read end's Close, writes, also one blocked
// at the time, fail with ErrClosedPipe (or the error given).
//
// Thread safety: every method may be called from any thread; concurrent
// writes are taken one after the other, whole.
#ifndef OSTREL_INTERNAL_BASE_SYNCPIPE_H_
#define OSTREL_INTERNAL_BASE_SYNCPIPE_H_

#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel {

// A read or write on a pipe whose other end (or own end) was closed.
inline const Error ErrClosedPipe = NewError("io: read/write on closed pipe");

namespace syncpipe_internal {
class State;
}  // namespace syncpipe_internal

class SyncPipeReader final : public ReadCloser {
 public:
  explicit SyncPipeReader(std::shared_ptr<syncpipe_internal::State> s) : s_(std::move(s)) {}
  ~SyncPipeReader() override;
  // At least one byte of the write under way, waiting for one if needed;
  // ErrEOF (or the writer's close error) once the write end is closed and
  // no write is under way; ErrClosedPipe after this end's Close.
  Result<size_t> Read(std::span<char> buf) override;
  // Ends the pipe for the writer: its writes fail with ErrClosedPipe.
  Error Close() override { return CloseWithError(Error()); }
  // The same, with err (none: ErrClosedPipe) as the writer's error.
  Error CloseWithError(Error err);

 private:
  std::shared_ptr<syncpipe_internal::State> s_;
};

class SyncPipeWriter final : public WriteCloser {
 public:
  explicit SyncPipeWriter(std::shared_ptr<syncpipe_internal::State> s) : s_(std::move(s)) {}
  ~SyncPipeWriter() override;
  // Returns once the reader has taken all of data; when the pipe is closed
  // first, the read end's error (a ShortWriteError when part of data went).
  Error Write(std::string_view data) override;
  // Ends the input: reads get ErrEOF after the write under way.
  Error Close() override { return CloseWithError(Error()); }
  // The same, with err (none: ErrEOF) as the readers' error.
  Error CloseWithError(Error err);

 private:
  std::shared_ptr<syncpipe_internal::State> s_;
};

// A new pipe. An end that is destroyed is closed.
std::pair<std::shared_ptr<SyncPipeReader>, std::shared_ptr<SyncPipeWriter>> NewSyncPipe();

}  // namespace ostrel

#endif  // OSTREL_INTERNAL_BASE_SYNCPIPE_H_
