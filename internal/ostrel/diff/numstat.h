// Reading `git diff --numstat -z` output: per changed file the added and
// removed line counts and the path (and, for renames and copies, the old
// path).
//
// Thread safety: a NumStatParser belongs to one thread at a time.
#ifndef OSTREL_INTERNAL_OSTREL_DIFF_NUMSTAT_H_
#define OSTREL_INTERNAL_OSTREL_DIFF_NUMSTAT_H_

#include <cstdint>
#include <string>

#include "internal/base/bufio.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::diff {

inline constexpr char numStatDelimiter = '\0';

struct NumStat {
  // The new path.
  std::string Path;
  // The old path of a rename or copy, else empty.
  std::string OldPath;
  int32_t Additions = 0;
  int32_t Deletions = 0;

  friend bool operator==(const NumStat&, const NumStat&) = default;
};

class NumStatParser {
 public:
  // A parser over src (not owned; it must outlive the parser), read through
  // a 4096-byte buffer.
  explicit NumStatParser(Reader& src) : reader_(src) {}

  // The next record. At the end of input the reader's error itself
  // (ErrEOF), which callers test for; "error parsing %q" for a record of
  // fewer than three fields or without a path; "error converting diff num
  // stat: %w" for a count that is neither "-" (binary, read as 0) nor a
  // 32-bit decimal number.
  Result<NumStat> NextNumStat();

 private:
  BufferedReader reader_;
};

inline NumStatParser NewDiffNumStatParser(Reader& src) { return NumStatParser(src); }

}  // namespace ostrel::diff

#endif  // OSTREL_INTERNAL_OSTREL_DIFF_NUMSTAT_H_
