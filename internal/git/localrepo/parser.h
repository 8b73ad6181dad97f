// The reader of Git's tree listings: `git ls-tree -z` records ("<mode>
// <type> <oid>\t<path>\0") and name-only listings ("<path>\0").
//
// Thread safety: a parser belongs to one thread.
#ifndef OSTREL_INTERNAL_GIT_LOCALREPO_PARSER_H_
#define OSTREL_INTERNAL_GIT_LOCALREPO_PARSER_H_

#include <string>

#include "internal/base/bufio.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/git/localrepo/tree.h"
#include "internal/git/object_id.h"

namespace ostrel::localrepo {

class Parser {
 public:
  // Reads from reader (not owned) through a buffer of 4096 bytes; object IDs
  // must be of hash.
  Parser(Reader& reader, git::ObjectHash hash) : reader_(reader, 4096), objectHash_(std::move(hash)) {}

  // The next record as an entry without children. ErrEOF itself at the end
  // of the listing (a record cut short before its type included); "reading
  // type: %w", "reading OID: %w", "reading path: %w" for a record cut short
  // later; the ID's length or character error, unwrapped.
  Result<TreeEntry> NextEntry();
  // The next NUL-ended path; ErrEOF itself at the end (a last path without
  // NUL is dropped), "reading path: %w" for a read failure.
  Result<std::string> NextEntryPath();

 private:
  BufferedReader reader_;
  git::ObjectHash objectHash_;
};

inline Parser NewParser(Reader& reader, git::ObjectHash hash) { return Parser(reader, std::move(hash)); }

}  // namespace ostrel::localrepo

#endif  // OSTREL_INTERNAL_GIT_LOCALREPO_PARSER_H_
