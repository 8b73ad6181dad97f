// lineScanner: reads Git's line-oriented output one line at a time through
// one buffer of 64 KiB, so that a line (with its line feed) may be at most
// 65536 bytes long; a longer one stops the scan with ErrLineTooLong. A last
// line without a line feed still counts. Lines are given without their
// line feed and without a carriage return before it.
//
// Thread safety: a scanner belongs to one thread.
#ifndef OSTREL_INTERNAL_GIT_GITCMD_LINE_SCANNER_H_
#define OSTREL_INTERNAL_GIT_GITCMD_LINE_SCANNER_H_

#include <string_view>

#include "internal/base/bufio.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::gitcmd {

inline const Error ErrLineTooLong = NewError("bufio.Scanner: token too long");

class lineScanner {
 public:
  static constexpr size_t kMaxLineSize = 64 * 1024;

  explicit lineScanner(Reader& r) : r_(r, kMaxLineSize) {}

  // Advances to the next line; false at the end of the input or on a
  // failure (see Err).
  bool Scan() {
    if (done_) return false;
    auto [slice, err] = r_.ReadSlice('\n');
    if (err == ErrBufferFull) return stop(ErrLineTooLong);
    if (err && slice.empty()) return stop(err);
    if (err) done_ = true, err_ = err;
    if (slice.ends_with('\n')) slice.remove_suffix(1);
    if (slice.ends_with('\r')) slice.remove_suffix(1);
    line_ = slice;
    return true;
  }
  // The current line; valid until the next Scan.
  std::string_view Line() const { return line_; }
  // What stopped the scan; none at the end of the input.
  Error Err() const { return Is(err_, ErrEOF) ? Error() : err_; }

 private:
  bool stop(Error err) {
    done_ = true;
    err_ = std::move(err);
    return false;
  }

  BufferedReader r_;
  std::string_view line_;
  Error err_;
  bool done_ = false;
};

}  // namespace ostrel::gitcmd

#endif  // OSTREL_INTERNAL_GIT_GITCMD_LINE_SCANNER_H_
