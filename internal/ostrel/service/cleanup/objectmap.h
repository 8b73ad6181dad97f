// The texts the cleanup service parses: the object map that a caller
// streams after rewriting a repository's history with an outside tool (one
// line per rewritten object, "<old ID> <new ID>"), and the listing of
// internal references that tells which references lead to a rewritten
// object.
//
// Both come from outside the server (a client, Git's output) and are read
// line by line, so that a map of any length passes in constant memory.
//
// Thread safety: an ObjectMapReader belongs to one thread.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_CLEANUP_OBJECTMAP_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_CLEANUP_OBJECTMAP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/scanner.h"
#include "internal/git/object_id.h"

namespace ostrel::service::cleanup {

// The header line of a commit map: "old", 38 blanks, "new".
inline constexpr std::string_view kObjectMapHeader = "old                                      new";

// The longest line of a map or of the reference listing, in bytes.
inline constexpr size_t kMaxLineSize = 64 * 1024;

// What every error about the content of a map matches (Is): a line without
// a blank, an invalid object ID, a line longer than kMaxLineSize. The call
// answers them InvalidArgument.
extern const Error errInvalidObjectMap;

// Reads a map line by line. Lines end at a line feed (a carriage return
// before it is dropped; the last line needs none) and are numbered from 0,
// the header and skipped lines included. A line is cut at its first blank:
// the old ID before it, the new ID after it, so a third column makes the
// new ID invalid. Both must be IDs of hash as Git writes them (lower-case
// hexadecimal digits of the hash's length).
class ObjectMapReader {
 public:
  // r is not owned and must outlive the reader.
  ObjectMapReader(Reader& r, git::ObjectHash hash);

  // Advances to the next line that names a rewritten object, skipping the
  // header and lines whose two IDs are equal. False at the end of the map
  // and on an error (Err).
  bool Next();

  // The current line's IDs; valid until the next call of Next.
  std::string_view OldOID() const { return old_; }
  std::string_view NewOID() const { return new_; }
  // The current line's number.
  int64_t Line() const { return line_; }

  // Why reading stopped: nothing at the end of the map; an error matching
  // errInvalidObjectMap ("object map invalid at line %d", "invalid old
  // object ID at line %d", "invalid new object ID at line %d") for bad
  // content; the reader's own error, as it came, when reading failed.
  Error Err() const { return err_; }

 private:
  Scanner scanner_;
  git::ObjectHash hash_;
  int64_t line_ = -1;
  std::string_view old_, new_;
  Error err_;
};

// One line of the reference listing "%(objectname) %(parent) %(refname)":
// the object's ID, then the IDs of its parents (none for an object that is
// no commit), and the reference's name last.
struct ListedReference {
  std::vector<std::string_view> oids;
  std::string_view name;
};

// The error of a listed line with fewer than two fields.
extern const Error errFailedToParseGitRefs;

// Splits line at runs of white space. Fewer than two fields:
// errFailedToParseGitRefs ("failed to parse git refs"); a field before the name that is no ID of hash: "failed
// to parse object name: %w".
Result<ListedReference> ParseListedReference(std::string_view line, const git::ObjectHash& hash);

}  // namespace ostrel::service::cleanup

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_CLEANUP_OBJECTMAP_H_
