/*
 * Builds the service from the server's shared components and answers two calls that send one
 * reply: a branch with its commit, and the name of the default branch. Both validate the
 * repository first, then read through a handle built for this request, and return at the first
 * failure.
 */
#include "internal/ostrel/service/ref/server.h"

#include "internal/base/format.h"
#include "internal/git/reference.h"
#include "internal/structerr/structerr.h"

namespace ostrel::ref {

std::shared_ptr<server> NewServer(const service::Dependencies& deps) {
  return std::make_shared<server>(deps.Logger, deps.TransactionManager, deps.StorageLocator, deps.CatfileCache,
                                  deps.LocalRepositoryFactory);
}

Result<FindBranchResponse> server::FindBranch(const Context& ctx, const FindBranchRequest& request) {
  // An error code inside the wrapped error can outrank InvalidArgument: server_test.cc expects
  // NotFound for a repository that does not exist.
  if (Error err = validateRepository(ctx, request)) return std::unexpected(structerr::NewInvalidArgument("%w", err));
  if (request.name().empty()) return std::unexpected(structerr::NewInvalidArgument("Branch name cannot be empty"));

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<git::Reference> reference = repo->GetReference(ctx, git::ReferenceName("refs/heads/" + request.name()));
  if (!reference) {
    // A missing branch is a successful reply with no branch set, so callers must test has_branch.
    if (Is(reference.error(), git::ErrReferenceNotFound)) return FindBranchResponse();
    if (Is(reference.error(), git::ErrReferenceAmbiguous)) {
      return std::unexpected(structerr::NewInvalidArgument("target reference is ambiguous: %w", reference.error()));
    }
    return std::unexpected(reference.error());
  }
  Result<GitCommit> commit = repo->ReadCommit(ctx, git::Revision(reference->Target));
  if (!commit) return std::unexpected(commit.error());

  FindBranchResponse response;
  // The reply repeats the short name of the request, without "refs/heads/".
  response.mutable_branch()->set_name(request.name());
  *response.mutable_branch()->mutable_target_commit() = std::move(*commit);
  return response;
}

Result<FindDefaultBranchNameResponse> server::FindDefaultBranchName(const Context& ctx,
                                                                    const FindDefaultBranchNameRequest& request) {
  if (Error err = validateRepository(ctx, request)) return std::unexpected(structerr::NewInvalidArgument("%w", err));
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());

  Result<git::ReferenceName> name;
  // With head_only the reply is what HEAD points to, even when that branch does not exist.
  if (request.head_only()) {
    name = repo->HeadReference(ctx);
    if (!name) return std::unexpected(structerr::NewInternal("head reference: %w", name.error()));
  } else {
    name = repo->GetDefaultBranch(ctx);
    if (!name) return std::unexpected(structerr::NewInternal("get default branch: %w", name.error()));
  }
  FindDefaultBranchNameResponse response;
  response.set_name(name->String());
  return response;
}

}  // namespace ostrel::ref
