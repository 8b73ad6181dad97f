// One entry of Git's NUL-separated raw diff format (`--raw -z`), as fed to
// Git's `diff-pairs` and written back by ToBytes.
#ifndef OSTREL_INTERNAL_OSTREL_DIFF_RAW_H_
#define OSTREL_INTERNAL_OSTREL_DIFF_RAW_H_

#include <cstdint>
#include <string>

namespace ostrel::diff {

struct Raw {
  int32_t SrcMode = 0;
  int32_t DstMode = 0;
  std::string SrcOID;
  std::string DstOID;
  // The status letter.
  char Status = 0;
  // Similarity of a copy or rename.
  int32_t Score = 0;
  std::string SrcPath;
  // Empty unless the entry is a copy or rename.
  std::string DstPath;

  // ":" the modes as six octal digits, the IDs and the status letter
  // (followed, for "R" and "C", by the score as three digits), separated by
  // blanks; then NUL, the source path, for a non-empty destination NUL and
  // the destination path, and a final NUL.
  std::string ToBytes() const;
};

}  // namespace ostrel::diff

#endif  // OSTREL_INTERNAL_OSTREL_DIFF_RAW_H_
