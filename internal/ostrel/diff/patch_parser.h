// Splitting a stream of patches (Git's `--patch` output for a list of file
// pairs known beforehand, such as `git diff-pairs -p` prints) into one Diff
// per pair, with a single per-file patch limit.
//
// Entries are matched to patch headers by the old path; an entry whose
// patch is missing is returned with an empty patch. A type change yields
// two diffs, the removal half and then the addition half, from the two
// patches Git prints for it. Once a patch is over its limit its text is
// only counted, so what the parser holds follows the limit.
//
// Thread safety: a PatchParser belongs to one thread at a time.
#ifndef OSTREL_INTERNAL_OSTREL_DIFF_PATCH_PARSER_H_
#define OSTREL_INTERNAL_OSTREL_DIFF_PATCH_PARSER_H_

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bufio.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/git/object_id.h"
#include "internal/ostrel/diff/diff.h"
#include "internal/ostrel/diff/raw.h"

namespace ostrel::diff {

class PatchParser {
 public:
  // A parser of src (not owned; it must outlive the parser) for the
  // entries raw_info in the order of their patches, dropping patches longer
  // than patch_limit bytes (0: no limit).
  PatchParser(Reader& src, std::vector<Raw> raw_info, int32_t patch_limit, const git::ObjectHash& object_hash);

  // True when Diff() holds the next entry; false when the entries are used
  // up (the rest of the input is then read and discarded) or an error
  // occurred ("read diff header: %w", "read diff content: %w").
  bool Parse();
  // The current entry; valid until the next Parse. Modes and status are
  // not filled in: they are the entry's.
  const diff::Diff& Diff() const { return diff_; }
  const Error& Err() const { return err_; }

 private:
  BufferedReader reader_;
  std::deque<Raw> rawInfo_;
  int32_t patchLimit_;
  git::ObjectHash objectHash_;
  diff::Diff diff_;
  Error err_;
  bool done_ = false;
  // Everything after "diff --git " of the last header read and not matched
  // to an entry yet.
  std::optional<std::string> nextSrcHeader_;
};

inline PatchParser NewPatchParser(Reader& src, std::vector<Raw> raw_info, int32_t patch_limit,
                                  const git::ObjectHash& object_hash) {
  return PatchParser(src, std::move(raw_info), patch_limit, object_hash);
}

}  // namespace ostrel::diff

#endif  // OSTREL_INTERNAL_OSTREL_DIFF_PATCH_PARSER_H_
