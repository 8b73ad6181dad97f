#include "internal/command/stderr_buffer.h"

#include <algorithm>

namespace ostrel::command {

Result<std::unique_ptr<stderrBuffer>> stderrBuffer::New(int bufLimit, int lineLimit, std::string lineSep) {
  if (bufLimit < 0 || lineLimit < 0) return std::unexpected(NewError("invalid limit"));
  if (lineSep.empty()) lineSep = "\n";
  return std::unique_ptr<stderrBuffer>(new stderrBuffer(bufLimit, lineLimit, std::move(lineSep)));
}

stderrBuffer::stderrBuffer(int bufLimit, int lineLimit, std::string lineSep)
    : bufLimit_(static_cast<size_t>(bufLimit)), lineLimit_(static_cast<size_t>(lineLimit)), lineSep_(std::move(lineSep)) {
  buf_.reserve(lineLimit_);
}

Error stderrBuffer::Write(std::string_view data) {
  if (bufLimit_ == 0 || lineLimit_ == 0) return Error();
  while (!data.empty() && buf_.size() < bufLimit_) {
    const size_t newline = data.find('\n');
    const std::string_view piece = data.substr(0, newline);
    const size_t keep = std::min({piece.size(), lineLimit_ - std::min(currentLineLength_, lineLimit_),
                                  bufLimit_ - buf_.size()});
    buf_.append(piece.substr(0, keep));
    if (newline == std::string_view::npos) {
      currentLineLength_ += keep;
      break;
    }
    currentLineLength_ = 0;
    if (buf_.size() + lineSep_.size() > bufLimit_) break;
    buf_.append(lineSep_);
    data.remove_prefix(newline + 1);
  }
  return Error();
}

}  // namespace ostrel::command
