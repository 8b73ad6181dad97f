// Sending the lines of a child process's output in batches: after a page
// token, through a filter, up to a limit, 20 lines per message, with a flag
// on the last batch that tells whether another page follows.
//
// An empty line ends the output, wherever it stands.
//
// Thread safety: Send belongs to one RPC task.
#ifndef OSTREL_INTERNAL_HELPER_LINES_LINES_H_
#define OSTREL_INTERNAL_HELPER_LINES_LINES_H_

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/helper/lines/reader.h"

namespace ostrel::lines {

// How many lines go into one call of the sender.
inline constexpr size_t ItemsPerMessage = 20;

inline const Error ErrInvalidPageToken = NewError("could not find page token");

// Receives one batch of lines (without delimiters) and the has-next-page
// flag; each call becomes one response message.
using Sender = std::function<Error(const std::vector<std::string>& lines, bool has_next_page)>;

struct SenderOpts {
  char Delimiter = '\n';
  // The most lines sent in all; 0 or less sends nothing.
  int Limit = 0;
  // True for the line after which sending starts; absent: every line is
  // past the token.
  std::function<bool(std::string_view line)> IsPageToken;
  // Whether not finding the page token is an error (ErrInvalidPageToken).
  bool PageTokenError = false;
  // When set, only lines that contain a match are sent and counted.
  std::shared_ptr<const re2::RE2> Filter;
};

// Reads r to its end (or to the limit) and hands the selected lines to
// sender. Errors of r and of sender are returned unchanged. With a Limit of
// 0 or less nothing is read, and the result is ErrInvalidPageToken when
// PageTokenError is set.
Error Send(Reader& r, const Sender& sender, const SenderOpts& opts);

// A reader that passes on only lines start to end (counted from 1, both
// included) of r, each with its newline.
std::unique_ptr<Reader> NewRangeReader(Reader& r, uint64_t start, uint64_t end);

// Whether start and end make a line range: start at least 1, end not
// smaller than start.
Error ValidateRange(uint64_t start, uint64_t end);

}  // namespace ostrel::lines

#endif  // OSTREL_INTERNAL_HELPER_LINES_LINES_H_
