// Removal of worktree directories that a repository no longer needs:
// worktrees that server operations create below "wendex-worktree" and Git's
// administrative directories below "worktrees" are left behind when an
// operation is cut short.
//
// Thread safety: stateless; concurrent runs on one repository skip what the
// other already removed.
#ifndef OSTREL_INTERNAL_GIT_HOUSEKEEPING_WORKTREES_H_
#define OSTREL_INTERNAL_GIT_HOUSEKEEPING_WORKTREES_H_

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/localrepo/repo.h"

namespace ostrel::housekeeping {

// Removes every directory directly below "wendex-worktree", then below
// "worktrees", of repo whose modification time lies more than six hours
// before now. Symbolic links and files are left alone; no Git command runs.
// Errors: the repository path's error unchanged; Internal
// "cleanStaleWorktrees: %w" or "cleanDisconnectedWorktrees: %w" around the
// listing's error, "statting worktree: %w" or "worktree remove dir: %w"; the
// first failure stops the cleaning.
Error CleanupWorktrees(const Context& ctx, localrepo::Repo& repo);

}  // namespace ostrel::housekeeping

#endif  // OSTREL_INTERNAL_GIT_HOUSEKEEPING_WORKTREES_H_
