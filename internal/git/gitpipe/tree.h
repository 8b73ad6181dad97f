// The listing stages that start a pipeline from trees: LsTree lists the
// entries of one tree-ish with `git ls-tree -z`, DiffTree the entries that
// differ between two tree-ishes with `git diff-tree`.
//
// Both start their Git process at the call and return at once; every
// failure arrives through the iterator. A skip function returns true to
// drop a result and an error to end the stage with it. The repository
// handle is used only during the call.
#ifndef OSTREL_INTERNAL_GIT_GITPIPE_TREE_H_
#define OSTREL_INTERNAL_GIT_GITPIPE_TREE_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/gitpipe/pipeline.h"
#include "internal/git/localrepo/tree.h"

namespace ostrel::gitpipe {

using SkipFunc = std::function<Result<bool>(const RevisionResult&)>;

struct lsTreeConfig {
  bool recursive = false;
  std::function<bool(const localrepo::TreeEntry&)> typeFilter;
  SkipFunc skipResult;
};
using LsTreeOption = std::function<void(lsTreeConfig&)>;

// Files and submodules at every depth under their full paths, and no
// directories.
LsTreeOption LsTreeWithRecursive();
// Only entries of kind Blob (no directories, no submodules).
LsTreeOption LsTreeWithBlobFilter();
LsTreeOption LsTreeWithSkip(SkipFunc skip);

// The entries of the tree-ish revision names: OID and ObjectName (the path
// as listed); Mode stays empty, so filter kinds with LsTreeWithBlobFilter.
// Stream failures: "detecting object hash: %w", "spawning ls-tree: %w" (a
// revision starting with "-" among them), "scanning ls-tree output: %w"
// (an invalid object ID included), "ls-tree skip: %w", and "ls-tree
// pipeline command: %w, stderr: %q" when Git fails (a revision that does
// not exist).
std::unique_ptr<RevisionIterator> LsTree(const Context& ctx, gitcmd::RepositoryExecutor& repo, std::string revision,
                                         std::vector<LsTreeOption> opts = {});

struct diffTreeConfig {
  bool recursive = false;
  bool ignoreSubmodules = false;
  SkipFunc skipResult;
};
using DiffTreeOption = std::function<void(diffTreeConfig&)>;

DiffTreeOption DiffTreeWithRecursive();
DiffTreeOption DiffTreeWithIgnoreSubmodules();
DiffTreeOption DiffTreeWithSkip(SkipFunc skip);

// The entries that differ between left and right, as the right-hand side
// has them: OID and Mode are the new ones (all zeros and "000000" for an
// entry missing on the right), ObjectName the path as Git prints it (quoted
// when unusual). Without DiffTreeWithRecursive a changed directory is one
// entry. Stream failures: "executing diff-tree: %w", "splitting diff-tree
// attributes and file", "splitting diff-tree attributes", "diff-tree skip:
// %w", "scanning diff-tree output: %w", "diff-tree pipeline command: %w,
// stderr: %q".
std::unique_ptr<RevisionIterator> DiffTree(const Context& ctx, gitcmd::RepositoryExecutor& repo, std::string left,
                                           std::string right, std::vector<DiffTreeOption> opts = {});

}  // namespace ostrel::gitpipe

#endif  // OSTREL_INTERNAL_GIT_GITPIPE_TREE_H_
