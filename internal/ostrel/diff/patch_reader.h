// Pieces shared by the diff parser and the patch parser: unescaping Git's
// quoted paths, reading and matching patch headers, and reading one file's
// patch body. Internal to this component.
#ifndef OSTREL_INTERNAL_OSTREL_DIFF_PATCH_READER_H_
#define OSTREL_INTERNAL_OSTREL_DIFF_PATCH_READER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bufio.h"
#include "internal/base/error.h"
#include "internal/ostrel/diff/diff.h"

namespace ostrel::diff::internal {

// Git's C-style escapes resolved: "\ooo" (three decimal digits that make an
// octal number of at most 8 bits) and the one-letter escapes; any other
// backslash stays as it is.
std::string unescape(std::string_view s);

// Reads one patch header line of any length. At the end of input header is
// left empty and no error returned (a partial last line is dropped). A line
// that is not a header is "diff header regexp mismatch". On success header
// holds what follows "diff --git ", without the newline.
Error readDiffHeader(BufferedReader& r, std::optional<std::string>& header);

// Whether the header (as readDiffHeader keeps it) is the one of a file
// whose old path is path. A quoted old path ends at its closing quote; an
// unquoted one may hold " b/" itself, so each " b/" is tried as the split.
bool headerHasOldPath(std::string_view header, std::string_view path);

// The state of one file's patch being read.
struct PatchBody {
  Diff& diff;
  // Whether the text is collected at all.
  bool collect;
  // Bytes of collected text, stored or not.
  int64_t length = 0;
  // The text is no longer stored.
  bool dropped = false;
};

// Reads through the next "\n" (any length); "read line: %w" on a read
// error other than the end of input.
Error discardLine(BufferedReader& r);

// Reads one patch line in fragments of at most the buffer's size, counting
// it (and its sign) when count is set, and storing each fragment until
// sure_dropped(length) says the limits will drop the text anyway.
template <typename SureDropped>
Error consumeChunkLine(BufferedReader& r, PatchBody& body, bool count, SureDropped& sure_dropped) {
  Diff& d = body.diff;
  bool first = true;
  for (;;) {
    auto [fragment, err] = r.ReadSlice('\n');
    if (err && err != ErrBufferFull && err != ErrEOF) return Errorf("read chunk line: %w", err);
    if (count && first && !fragment.empty()) {
      first = false;
      if (fragment[0] == '+') ++d.LinesAdded;
      if (fragment[0] == '-') ++d.LinesRemoved;
      ++d.lineCount;
    }
    if (count) d.byteCount += static_cast<int64_t>(fragment.size());
    if (body.collect) {
      body.length += static_cast<int64_t>(fragment.size());
      if (!body.dropped) {
        if (sure_dropped(body.length)) {
          body.dropped = true;
          d.Patch.clear();
        } else {
          d.Patch.append(fragment);
        }
      }
    }
    if (err != ErrBufferFull) return Error();
  }
}

// Reads one file's patch body, up to the next "diff --git" line or the end
// of input. Before each fragment is stored, sure_dropped(length) tells
// whether the limits will drop the text anyway, counting the fragment;
// from then on the text is only counted.
template <typename SureDropped>
Error readNextDiff(BufferedReader& r, PatchBody& body, SureDropped&& sure_dropped) {
  bool eof = false;
  while (!eof || r.Buffered() > 0) {
    auto [head, err] = r.Peek(10);
    if (err == ErrEOF) {
      eof = true;
      if (head.empty()) break;
    } else if (err) {
      return Errorf("peek diff line: %w", err);
    }
    Error line_err;
    const char c = head[0];
    if (head == "diff --git") {
      break;
    } else if ((head.starts_with("---") || head.starts_with("+++")) && body.length == 0) {
      line_err = discardLine(r);
    } else if (head.starts_with("@@")) {
      line_err = consumeChunkLine(r, body, false, sure_dropped);
    } else if (head.starts_with("Binary")) {
      body.diff.Binary = true;
      line_err = consumeChunkLine(r, body, true, sure_dropped);
    } else if (c == '-' || c == '+' || c == ' ' || c == '\\' || head.starts_with("~\n")) {
      line_err = consumeChunkLine(r, body, true, sure_dropped);
    } else {
      line_err = discardLine(r);
    }
    if (line_err) return line_err;
  }
  return Error();
}

}  // namespace ostrel::diff::internal

#endif  // OSTREL_INTERNAL_OSTREL_DIFF_PATCH_READER_H_
