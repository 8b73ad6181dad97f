/*
 * Cuts a byte stream into delimited lines and sends the chosen ones in batches. Every line passes
 * the same stages in order: page token, filter, limit, batch. A full batch is held back until
 * another line needs its place, so the last sender call can carry the next-page flag.
 */
#include "internal/helper/lines/lines.h"

#include <cstring>

#include "internal/base/io.h"

namespace ostrel::lines {

namespace {

constexpr size_t kReadBufferSize = 64 * 1024;

// Reads delimited lines through one reused buffer.
class LineReader {
 public:
  explicit LineReader(Reader& r) : r_(r), buf_(kReadBufferSize) {}

  // Reads up to and including the next delimiter, or to the end of the
  // source, into line. ErrEOF when the source ended on the way (line then
  // holds whatever came before the end).
  Error ReadLine(char delim, std::string& line) {
    line.clear();
    for (;;) {
      if (begin_ < end_) {
        const char* start = buf_.data() + begin_;
        const void* found = std::memchr(start, delim, end_ - begin_);
        // With the delimiter found, n includes it; otherwise the rest of the buffer is taken and
        // the line goes on with the next read.
        const size_t n = found ? static_cast<const char*>(found) - start + 1 : end_ - begin_;
        line.append(start, n);
        begin_ += n;
        if (found) return Error();
      }
      auto n = r_.Read(buf_);
      // The buffer is used up here, so a later call asks the source again.
      if (!n) return n.error();
      begin_ = 0;
      end_ = *n;
    }
  }

 private:
  Reader& r_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace

Error Send(Reader& r, const Sender& sender, const SenderOpts& opts) {
  if (opts.Limit <= 0) return opts.PageTokenError ? ErrInvalidPageToken : Error();

  LineReader reader(r);
  // The matcher is first asked about "", so an empty token starts sending at the first line.
  bool past_token = opts.IsPageToken ? opts.IsPageToken("") : true;
  int taken = 0;
  bool has_next_page = false;
  std::vector<std::string> batch;
  std::string line;
  for (;;) {
    const Error err = reader.ReadLine(opts.Delimiter, line);
    // The end of the source is not returned yet: line may hold a last line without delimiter,
    // which still has to be handled.
    if (err && !Is(err, ErrEOF)) return err;
    if (!line.empty() && line.back() == opts.Delimiter) line.pop_back();
    // True for an empty line as well as for a source that ended right after a delimiter.
    if (line.empty()) break;

    // The token line itself is not sent.
    if (!past_token) {
      past_token = opts.IsPageToken(line);
    } else if (!opts.Filter || re2::RE2::PartialMatch(line, *opts.Filter)) {
      if (taken == opts.Limit) {
        has_next_page = true;
        break;
      }
      // Flushing only when a 21st line comes leaves exactly 40 lines as two batches, the second
      // sent after the loop with the final flag.
      if (batch.size() == ItemsPerMessage) {
        if (Error send_err = sender(batch, false)) return send_err;
        batch.clear();
      }
      batch.push_back(line);
      ++taken;
    }
    if (err) break;
  }

  if (!past_token && opts.PageTokenError) return ErrInvalidPageToken;
  if (batch.empty()) return Error();
  return sender(batch, has_next_page);
}

Error ValidateRange(uint64_t start, uint64_t end) {
  if (start == 0) return NewError("line range start must be at least 1");
  if (end < start) return NewError("line range end must not be smaller than start");
  return Error();
}

}  // namespace ostrel::lines
