// The bounded buffer that keeps a child's standard error: each line cut to
// its first lineLimit bytes, lines separated by lineSep, the whole cut at
// bufLimit bytes. A write always reports all of its input as written, so a
// child is never blocked or failed by a full buffer.
//
// Thread safety: none; the spawner writes it from one thread and reads it
// after that thread has been joined.
#ifndef OSTREL_INTERNAL_COMMAND_STDERR_BUFFER_H_
#define OSTREL_INTERNAL_COMMAND_STDERR_BUFFER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::command {

class stderrBuffer final : public MemoryWriter {
 public:
  // A negative limit fails with "invalid limit"; an empty separator becomes
  // a single newline.
  static Result<std::unique_ptr<stderrBuffer>> New(int bufLimit, int lineLimit, std::string lineSep);

  Error Write(std::string_view data) override;
  size_t Len() const { return buf_.size(); }
  const std::string& String() const { return buf_; }

 private:
  stderrBuffer(int bufLimit, int lineLimit, std::string lineSep);

  std::string buf_;
  size_t bufLimit_;
  size_t lineLimit_;
  std::string lineSep_;
  size_t currentLineLength_ = 0;
};

}  // namespace ostrel::command

#endif  // OSTREL_INTERNAL_COMMAND_STDERR_BUFFER_H_
