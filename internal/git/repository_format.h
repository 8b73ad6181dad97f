// Repository format detection: a repository's object hash and reference
// backend, read from its configuration file without starting Git.
//
// Both functions scan the file "config" in the repository's directory line by
// line with simple patterns, which differ from Git's own configuration parser
// on purpose:
//   - the object format is the value of the first line that sets
//     "objectformat" (any case) in any section, taken verbatim to the end of
//     the line; a trailing blank or comment makes it unknown;
//   - the reference backend is the last "refstorage" (any case) value inside
//     an "[extensions]" section (header matched in any case), ending at white
//     space, "#" or ";".
// A line with its line end may take at most 65536 bytes; a longer line is a
// read failure ("scan: %w"), and so is any other read error.
//
// Thread safety: stateless; concurrent calls are fine, also on one
// repository. Neither function takes a lock on the file.
#ifndef OSTREL_INTERNAL_GIT_REPOSITORY_FORMAT_H_
#define OSTREL_INTERNAL_GIT_REPOSITORY_FORMAT_H_

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/object_id.h"
#include "internal/git/reference_backend.h"

namespace ostrel::git {

// The object hash of the repository at repo_path; SHA-1 when its
// configuration names none. The context is not consulted.
Result<ObjectHash> DetectObjectHash(const Context& ctx, const std::string& repo_path);

// The reference backend of the repository at repo_path; "files" when its
// configuration names none. The context is not consulted.
Result<ReferenceBackend> DetectReferenceBackend(const Context& ctx, const std::string& repo_path);

}  // namespace ostrel::git

#endif  // OSTREL_INTERNAL_GIT_REPOSITORY_FORMAT_H_
