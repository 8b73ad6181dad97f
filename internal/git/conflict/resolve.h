// The conflict-marker resolver: turns a file that a three-way merge wrote
// with conflict markers into the content a user chose, either a whole new
// content or, per conflict block, the ours or the theirs lines.
//
// A conflict block is named by a section ID: the SHA-1 of the file's path in
// hexadecimal, then "_" and the line numbers of the block's first line in
// the theirs and in the ours version of the file ("<sha1>_<old>_<new>").
// Each start marker begins a block with its own ID, also when it directly
// follows the end of the previous block.
//
//   conflict::Resolution res{.OldPath = "a.txt", .NewPath = "a.txt",
//                            .Sections = {{id, "head"}}};
//   auto resolved = conflict::Resolve(blob, ours_id, theirs_id, "a.txt", res, true);
//
// Thread safety: Resolve is a pure function over its arguments.
#ifndef OSTREL_INTERNAL_GIT_CONFLICT_RESOLVE_H_
#define OSTREL_INTERNAL_GIT_CONFLICT_RESOLVE_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::conflict {

// The largest conflicted file Resolve accepts, in bytes.
inline constexpr size_t kMaxFileSize = 204800;

// "merging is not supported for file": empty or too large.
extern const Error ErrUnmergeableFile;
// "unexpected conflict delimiter": a marker where none may stand.
extern const Error ErrUnexpectedDelimiter;
// "missing last delimiter": the file ends inside a conflict block.
extern const Error ErrMissingEndDelimiter;

// A user's resolution of one conflicted file.
struct Resolution {
  // The file's path on the ours side.
  std::string OldPath{};
  // The file's path on the theirs side; callers use it as the file's path.
  std::string NewPath{};
  // Section ID to choice: "head" keeps a block's ours lines, "origin" its
  // theirs lines.
  std::map<std::string, std::string> Sections{};
  // The whole resolved content, used when Sections is empty.
  std::string Content{};
};

// The resolved content of the conflicted file read from src (at most
// kMaxFileSize + 1 bytes are read). ours and theirs are the labels of the
// start and end markers; when the resolution's paths differ the markers
// carry ":<old path>" and ":<new path>" after them. Without sections the
// resolution's content comes back unchanged. Otherwise every output line
// ends with the line break of the file's first non-marker line (CRLF or
// LF), and appendNewLine adds one more break after the last line.
//
// Errors: src's read error unchanged; "resolve: parse conflict for %q: %w"
// around ErrUnmergeableFile, ErrUnexpectedDelimiter or
// ErrMissingEndDelimiter; "Missing resolution for section ID: %s" when a
// block has no choice, or one that is neither "head" nor "origin".
Result<std::string> Resolve(Reader& src, std::string_view ours, std::string_view theirs, std::string_view path,
                            const Resolution& resolution, bool appendNewLine);

// The section ID of a block whose first line is line oldIndex of the theirs
// version and line newIndex of the ours version of the file at path.
std::string SectionID(std::string_view path, uint64_t oldIndex, uint64_t newIndex);

}  // namespace ostrel::conflict

#endif  // OSTREL_INTERNAL_GIT_CONFLICT_RESOLVE_H_
