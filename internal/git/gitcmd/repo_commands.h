// Small commands run in one repository through its RepositoryExecutor:
// listing references, reading a symbolic reference and writing a blob.
//
// Thread safety: each call runs its own Git process on the caller's thread.
#ifndef OSTREL_INTERNAL_GIT_GITCMD_REPO_COMMANDS_H_
#define OSTREL_INTERNAL_GIT_GITCMD_REPO_COMMANDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/object_id.h"
#include "internal/git/reference.h"

namespace ostrel::gitcmd {

// The references matching patterns (all of them when there is none), at
// most limit of them (0: no limit), in Git's order (by name). Each has the
// object ID it resolves to as Target; symbolic ones are marked so. Errors:
// "unexpected reference format" (returned at once, Git is not waited
// for), "reading standard input: %w", or Git's failure unchanged.
Result<std::vector<git::Reference>> GetReferences(const Context& ctx, RepositoryExecutor& repo,
                                                  const std::vector<std::string>& patterns, uint64_t limit = 0);

// The symbolic reference name with the name it points to as Target. Git's
// failure (the reference is not symbolic) unchanged; "expected symbolic
// reference to be terminated by newline" and "symbolic reference has
// trailing data" for output that is not exactly one line.
Result<git::Reference> GetSymbolicRef(const Context& ctx, RepositoryExecutor& repo, const git::ReferenceName& name);

struct WriteBlobConfig {
  // When not empty, the path the content is meant for, so that the
  // repository's filters and attributes for it apply.
  std::string Path;
};

// Writes content as a blob into the repository's object directory and
// returns its ID. Errors: "executing hash-object: %w"; the structured error
// "writing blob failed with error code %d" with Git's standard error as
// metadata "stderr"; "writing blob: %w"; "detecting object hash: %w";
// "reading blob object ID: %w".
Result<git::ObjectID> WriteBlob(const Context& ctx, RepositoryExecutor& repo, Reader& content,
                                const WriteBlobConfig& cfg = {});

}  // namespace ostrel::gitcmd

#endif  // OSTREL_INTERNAL_GIT_GITCMD_REPO_COMMANDS_H_
