// Reading Git's NUL-separated raw diff output (`git diff --raw -z`,
// `git diff-tree --raw -z`) one changed file at a time.
//
// A record is ":", the old mode, the new mode, the old object ID and the
// new object ID, each ended by a blank, then the status and the source path,
// each ended by a NUL byte, and for copies and renames (a status beginning
// with "C" or "R") the destination path, ended by a NUL byte. Paths are the
// bytes Git stores: -z output quotes nothing.
//
// Thread safety: a Parser belongs to one thread at a time.
#ifndef OSTREL_INTERNAL_GIT_RAWDIFF_RAWDIFF_H_
#define OSTREL_INTERNAL_GIT_RAWDIFF_RAWDIFF_H_

#include <string>

#include "internal/base/bufio.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::rawdiff {

// One changed file, every field as Git printed it.
struct Diff {
  std::string SrcMode;
  std::string DstMode;
  std::string SrcSHA;
  std::string DstSHA;
  // The status letter; for copies and renames followed by the score digits.
  std::string Status;
  std::string SrcPath;
  // Empty unless the status begins with "C" or "R".
  std::string DstPath;

  friend bool operator==(const Diff&, const Diff&) = default;
};

class Parser {
 public:
  // A parser over src (not owned; it must outlive the parser), read through
  // a 4096-byte buffer.
  explicit Parser(Reader& src) : r_(src) {}

  // The next record. At the end of the output the reader's error itself
  // (ErrEOF); a record cut short "read raw diff: %w" around the reader's
  // error; a record not beginning with ":" "expected leading colon in raw
  // diff line".
  Result<Diff> NextDiff();

 private:
  BufferedReader r_;
};

inline Parser NewParser(Reader& src) { return Parser(src); }

}  // namespace ostrel::rawdiff

#endif  // OSTREL_INTERNAL_GIT_RAWDIFF_RAWDIFF_H_
