// Repository: the questions about a repository that code answers the same
// way for a local repository and for one on another server (default
// branch, branches, HEAD, revisions), so that such code works with either.
//
// Thread safety: implementations may be called from any thread.
#ifndef OSTREL_INTERNAL_GIT_GITCMD_REPOSITORY_H_
#define OSTREL_INTERNAL_GIT_GITCMD_REPOSITORY_H_

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/object_id.h"
#include "internal/git/reference.h"

namespace ostrel::gitcmd {

class Repository {
 public:
  virtual ~Repository() = default;
  // The repository's default branch.
  virtual Result<git::ReferenceName> GetDefaultBranch(const Context& ctx) = 0;
  // Whether the repository has any branch.
  virtual Result<bool> HasBranches(const Context& ctx) = 0;
  // The reference HEAD points to.
  virtual Result<git::ReferenceName> HeadReference(const Context& ctx) = 0;
  // The object the revision names; git::ErrReferenceNotFound when none.
  virtual Result<git::ObjectID> ResolveRevision(const Context& ctx, const git::Revision& revision) = 0;
};

}  // namespace ostrel::gitcmd

#endif  // OSTREL_INTERNAL_GIT_GITCMD_REPOSITORY_H_
