// Parsing the combined raw-and-patch output of `git diff --raw --patch`
// (one raw line per changed file, an empty line, then one patch per file)
// into one Diff record per file, under size limits that keep huge diffs
// away from callers:
//   - collapsing: once a safe total of files, lines or bytes is passed, a
//     file's patch is dropped (CollapseDiffs);
//   - too large: a file whose patch reaches its per-file byte limit loses it
//     (EnforceLimits);
//   - overflow: once a hard total is reached the parser stops with an
//     overflow marker or, with CollectAllPaths, goes on listing the
//     remaining files without patches (EnforceLimits, unless
//     PatchLimitsOnly).
//
// Git's output carries what pushers wrote: lines of any length, any number
// of files, binary data, names with any byte but NUL. The parser reads it
// through one 4096-byte buffer, long lines in fragments, and stops storing
// a file's patch text as soon as the text is sure to be dropped, counting
// only; so what it holds follows the limits, not the input. Without limits
// a patch is held whole.
//
// Thread safety: a Parser belongs to one thread at a time.
#ifndef OSTREL_INTERNAL_OSTREL_DIFF_DIFF_H_
#define OSTREL_INTERNAL_OSTREL_DIFF_DIFF_H_

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "internal/base/bufio.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/git/object_id.h"

namespace ostrel::diff {

// The limits applied while parsing; passed by value.
struct Limits {
  // Apply the per-file patch limit and the hard totals.
  bool EnforceLimits = false;
  // Collapse files once a safe total is passed.
  bool CollapseDiffs = false;
  // Once a hard total is reached, keep returning the remaining files
  // (paths, IDs, modes) without patches instead of stopping.
  bool CollectAllPaths = false;
  int MaxFiles = 0;
  int MaxLines = 0;
  int MaxBytes = 0;
  int SafeMaxFiles = 0;
  int SafeMaxLines = 0;
  int SafeMaxBytes = 0;
  // Per-file limit of patch bytes.
  int MaxPatchBytes = 0;
  // Per-file limits by extension (".lock", dot included) or, for a base
  // name without extension, by the whole base name; they override
  // MaxPatchBytes and are not bounded.
  std::map<std::string, int> MaxPatchBytesForFileExtension;
  // Apply only the per-file limit; never stop at hard totals.
  bool PatchLimitsOnly = false;
};

inline constexpr int maxFilesUpperBound = 5000;
inline constexpr int maxLinesUpperBound = 250000;
inline constexpr int maxBytesUpperBound = 5000 * 5120;  // 25600000
inline constexpr int safeMaxFilesUpperBound = 500;
inline constexpr int safeMaxLinesUpperBound = 25000;
inline constexpr int safeMaxBytesUpperBound = 500 * 5120;  // 2560000
inline constexpr int maxPatchBytesUpperBound = 512000;

// limits with each of the seven numeric totals and limits lowered to its
// upper bound.
Limits enforceUpperBound(Limits limits);

// One file's difference. Reset and ClearPatch keep the storage of the byte
// fields so that a parser reuses it from file to file.
struct Diff {
  // A patch line began with "Binary".
  bool Binary = false;
  // A hard total was reached at this diff.
  bool OverflowMarker = false;
  // Patch dropped because a safe total was passed.
  bool Collapsed = false;
  // Patch dropped because it reached the per-file limit.
  bool TooLarge = false;
  // Patch dropped because paths are collected past a limit.
  bool CollectAllPaths = false;
  // Status letter of the raw entry: one of A D T U X M R C.
  char Status = 0;
  // Counted patch lines and their bytes (hunk headers are not counted).
  int64_t lineCount = 0;
  int64_t byteCount = 0;
  std::string FromID;
  std::string ToID;
  int32_t OldMode = 0;
  int32_t NewMode = 0;
  // Length of the patch before any limit dropped it (at most INT32_MAX).
  int32_t PatchSize = 0;
  int32_t LinesAdded = 0;
  int32_t LinesRemoved = 0;
  // Unquoted and unescaped paths.
  std::string FromPath;
  std::string ToPath;
  // Hunk headers and lines, each with its newline.
  std::string Patch;

  void Reset();
  void ClearPatch() { Patch.clear(); }
};

class Parser {
 public:
  // A parser of src (not owned; it must outlive the parser) for a
  // repository of object_hash. Reads and keeps the raw lines at once; a
  // read error there (other than the end of input) ends the parse with
  // that error.
  Parser(const git::ObjectHash& object_hash, Reader& src, Limits limits);

  // Advances to the next file: true when Diff() describes it; false when
  // there are no more files or an error stopped the parse (see Err). After
  // false the rest of the input has been read and discarded.
  bool Parse();
  // The current file; valid until the next Parse.
  const diff::Diff& Diff() const { return currentDiff_; }
  // The first error met, or none. End of input is no error.
  const Error& Err() const { return err_; }

 private:
  // The addition half of a type change, returned by the Parse after its
  // removal half.
  struct typeChangeAddition {
    int32_t NewMode;
    std::string ToID;
    std::string Path;
  };

  void cacheRawLines();
  Error initializeCurrentDiff();
  bool fail(Error err);
  void discardRest();
  // Whether the patch being read is sure to be dropped by the limits,
  // given what has been counted of it so far.
  bool patchSureToBeDropped(int64_t patch_length) const;
  // Drops the current patch's text, subtracting what it counted.
  void prunePatch();
  int64_t maxPatchBytesFor() const;

  git::ObjectHash objectHash_;
  Limits limits_;
  BufferedReader patchReader_;
  std::deque<std::string> rawLines_;
  std::optional<typeChangeAddition> typeChangeAddition_;
  diff::Diff currentDiff_;
  // Everything after "diff --git " of the last header read and not matched
  // to a raw line yet.
  std::optional<std::string> nextPatchHeader_;
  int64_t filesProcessed_ = 0;
  int64_t linesProcessed_ = 0;
  int64_t bytesProcessed_ = 0;
  // Length of the current patch, stored or not.
  int64_t patchLength_ = 0;
  bool finished_ = false;
  bool stopPatchCollection_ = false;
  Error err_;
};

inline Parser NewDiffParser(const git::ObjectHash& object_hash, Reader& src, Limits limits) {
  return Parser(object_hash, src, std::move(limits));
}

}  // namespace ostrel::diff

#endif  // OSTREL_INTERNAL_OSTREL_DIFF_DIFF_H_
