// Rebasing a branch onto an upstream commit without a worktree, and without
// touching any reference: `Repo::Rebase` writes the replayed commits and
// returns the new tip, and the caller decides what to do with it.
//
//   git::Signature committer = ...;
//   Result<git::ObjectID> tip = repo->Rebase(ctx, upstream, branch, {localrepo::RebaseWithCommitter(committer)});
//   if (!tip) {
//     if (const auto* conflict = As<localrepo::RebaseConflictError>(tip.error())) {
//       // conflict->Commit conflicted in conflict->ConflictError->ConflictedFiles()
//     }
//   }
//
// Thread safety: options and errors are values.
#ifndef OSTREL_INTERNAL_GIT_LOCALREPO_REBASE_H_
#define OSTREL_INTERNAL_GIT_LOCALREPO_REBASE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/git/localrepo/merge.h"
#include "internal/git/signature.h"

namespace ostrel::localrepo {

class Repo;

// The settings of one Rebase call.
struct rebaseConfig {
  // The committer of every commit the rebase writes; required.
  std::optional<git::Signature> committer;
  // When set, only the branch's commits after this one are replayed.
  std::string base;
  // Where the names are resolved: the rebasing handle when null.
  Repo* resolver = nullptr;
};
using RebaseOption = std::function<void(rebaseConfig&)>;

RebaseOption RebaseWithCommitter(git::Signature committer);
RebaseOption RebaseWithBase(std::string base);
// Resolves the upstream, the branch and the base in resolver (which must
// outlive the call) rather than in the rebasing handle: for a handle on a
// quarantine that holds nothing yet, the repository it belongs to answers
// alike, through an object info reader that may be running already.
RebaseOption RebaseWithResolver(Repo& resolver);

// "rebase: commit %q: there are conflicting files": the replay of Commit, a
// commit of the branch as the caller named it, conflicted.
class RebaseConflictError final : public ErrorNode {
 public:
  RebaseConflictError(std::string commit, std::shared_ptr<const MergeTreeConflictError> conflict)
      : Commit(std::move(commit)), ConflictError(std::move(conflict)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*localrepo.RebaseConflictError"; }

  std::string Commit;
  // The conflicted entries and messages of that merge; never null.
  std::shared_ptr<const MergeTreeConflictError> ConflictError;
};

// "replay has conflicts": Git's replay stopped at a conflict. Rebase then
// replays commit by commit instead and never returns it.
extern const Error ErrReplayConflict;

}  // namespace ostrel::localrepo

#endif  // OSTREL_INTERNAL_GIT_LOCALREPO_REBASE_H_
