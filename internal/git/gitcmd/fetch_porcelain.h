// FetchPorcelainScanner: reads the status lines that `git fetch
// --porcelain` prints, one per reference it looked at:
//
//   <flag> <old object ID> <new object ID> <reference name>
//
// The object IDs must be IDs of the repository's format and the name a
// valid reference name; the first line that is not stops the scan.
//
// Thread safety: a scanner belongs to one thread.
#ifndef OSTREL_INTERNAL_GIT_GITCMD_FETCH_PORCELAIN_H_
#define OSTREL_INTERNAL_GIT_GITCMD_FETCH_PORCELAIN_H_

#include <string>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/scanner.h"
#include "internal/git/object_id.h"

namespace ostrel::gitcmd {

// The flag of a status line: what happened to the reference.
struct RefUpdateType {
  char Flag = 0;

  // Whether the flag is one Git prints (ValidRefUpdateTypes).
  bool Valid() const;
  friend bool operator==(const RefUpdateType&, const RefUpdateType&) = default;
};

inline constexpr RefUpdateType RefUpdateTypeFastForwardUpdate{' '};
inline constexpr RefUpdateType RefUpdateTypeForcedUpdate{'+'};
inline constexpr RefUpdateType RefUpdateTypePruned{'-'};
inline constexpr RefUpdateType RefUpdateTypeTagUpdate{'t'};
inline constexpr RefUpdateType RefUpdateTypeFetched{'*'};
inline constexpr RefUpdateType RefUpdateTypeUpdateFailed{'!'};
inline constexpr RefUpdateType RefUpdateTypeUnchanged{'='};
inline constexpr RefUpdateType ValidRefUpdateTypes[] = {
    RefUpdateTypeFastForwardUpdate, RefUpdateTypeForcedUpdate, RefUpdateTypePruned,   RefUpdateTypeTagUpdate,
    RefUpdateTypeFetched,           RefUpdateTypeUpdateFailed, RefUpdateTypeUnchanged,
};

struct FetchPorcelainStatusLine {
  RefUpdateType Type;
  git::ObjectID OldOID;
  git::ObjectID NewOID;
  std::string Reference;

  friend bool operator==(const FetchPorcelainStatusLine&, const FetchPorcelainStatusLine&) = default;
};

class FetchPorcelainScanner {
 public:
  // A scanner over r (not owned, must outlive the scanner) for a repository
  // of the format hash.
  FetchPorcelainScanner(Reader& r, const git::ObjectHash& hash) : lines_(r, ScanLines), hash_(hash) {}

  // Reads the next status line; false at the end of the input or when a
  // line cannot be read or parsed (see Err).
  bool Scan();
  // The line of the last successful Scan.
  const FetchPorcelainStatusLine& StatusLine() const { return status_; }
  // What stopped the scan: "invalid status line", "invalid reference update
  // type: %q", "constructing old OID: %w", "constructing new OID: %w",
  // "validating reference: %w", a read failure, or ErrTooLong for a line
  // of more than 64 KiB; none at the end of the input.
  Error Err() const { return err_ ? err_ : lines_.Err(); }

 private:
  Result<FetchPorcelainStatusLine> parse(std::string_view line) const;

  Scanner lines_;
  git::ObjectHash hash_;
  FetchPorcelainStatusLine status_;
  Error err_;
};

}  // namespace ostrel::gitcmd

#endif  // OSTREL_INTERNAL_GIT_GITCMD_FETCH_PORCELAIN_H_
