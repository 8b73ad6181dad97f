// Scanner: cuts a stream into tokens (lines, packets, records) with a split
// function, through one buffer of bounded size.
//
// The split function sees the unconsumed bytes and whether the stream has
// ended, and returns how many bytes to consume and the token, if any. When
// it consumes nothing and returns no token, the scanner reads more and asks
// again (at the end of the stream, the scan then stops without an error).
// A split error stops the scan; so does a read error, or a token that would
// need more than the maximum buffer ("token too long").
//
// Thread safety: a scanner belongs to one thread.
#ifndef OSTREL_INTERNAL_BASE_SCANNER_H_
#define OSTREL_INTERNAL_BASE_SCANNER_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel {

inline const Error ErrTooLong = NewError("bufio.Scanner: token too long");

struct SplitResult {
  size_t advance = 0;
  // A token that points into the data it was given; nullopt for none.
  std::optional<std::string_view> token;
  Error err;
};
using SplitFunc = std::function<SplitResult(std::string_view data, bool at_eof)>;

// Lines: each token is a line without its line feed and without a carriage
// return before it; a last line without a line feed is a token too.
SplitResult ScanLines(std::string_view data, bool at_eof);

class Scanner {
 public:
  // A scanner over r (not owned) whose buffer starts at initial_size bytes
  // and may grow to max_size.
  Scanner(Reader& r, SplitFunc split, size_t initial_size = 4096, size_t max_size = 64 * 1024);

  // Advances to the next token; false at the end of the stream or on an
  // error (see Err).
  bool Scan();
  // The current token; valid until the next Scan.
  std::string_view Bytes() const { return token_; }
  // The error that stopped the scan; none when it stopped at the end of the
  // stream.
  Error Err() const { return Is(err_, ErrEOF) ? Error() : err_; }

 private:
  Reader& r_;
  SplitFunc split_;
  size_t max_size_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::string_view token_;
  Error err_;  // ErrEOF once the stream ended
  bool done_ = false;
};

}  // namespace ostrel

#endif  // OSTREL_INTERNAL_BASE_SCANNER_H_
