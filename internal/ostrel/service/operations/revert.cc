// UserRevert: a commit that undoes another one, built with a tree merge on
// top of a start branch and moved onto the written branch by the updater
// with hooks, as a web push.
#include "internal/base/format.h"
#include "internal/git/reference.h"
#include "internal/git/signature.h"
#include "internal/ostrel/service/operations/expected_old_oid.h"
#include "internal/ostrel/service/operations/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::operations {

Result<UserRevertResponse> Server::UserRevert(const Context& ctx, const UserRevertRequest& request) {
  if (Error err = validateCherryPickOrRevertRequest(ctx, *locator_, request)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  const git::ReferenceName reference("refs/heads/" + request.branch_name());
  if (Error err = validateReferenceName(reference)) return std::unexpected(err);

  auto q = quarantinedRepo(ctx, request.repository());
  if (!q) return std::unexpected(q.error());
  auto& [quarantineDir, quarantined, cleanup] = *q;
  deferred removeQuarantine(cleanup);

  Result<git::ObjectID> startRevision = fetchStartRevision(ctx, *quarantined, request);
  if (!startRevision) return std::unexpected(startRevision.error());

  Result<bool> hasBranches = quarantined->HasBranches(ctx);
  if (!hasBranches) return std::unexpected(structerr::NewInternal("has branches: %w", hasBranches.error()));

  Result<git::Signature> signature = git::SignatureFromRequest(request);
  if (!signature) return std::unexpected(structerr::NewInvalidArgument("%w", signature.error()));

  Result<GitCommit> ours = quarantined->ReadCommit(ctx, git::Revision(startRevision->String()));
  if (!ours) {
    if (Is(ours.error(), localrepo::ErrObjectNotFound)) {
      return std::unexpected(structerr::NewNotFound("ours commit lookup: commit not found")
                                 .WithMetadata("revision", Value(startRevision->String())));
    }
    return std::unexpected(structerr::NewInternal("read commit: %w", ours.error()));
  }

  // The commit's ID reaches the object reader as it was sent, which refuses
  // a line feed or NUL in it with InvalidArgument; that code wins over the
  // Internal wrapper.
  Result<GitCommit> reverted = quarantined->ReadCommit(ctx, git::Revision(request.commit().id()));
  if (!reverted) {
    if (Is(reverted.error(), localrepo::ErrObjectNotFound)) {
      return std::unexpected(structerr::NewNotFound("revert commit lookup: commit not found")
                                 .WithMetadata("revision", Value(request.commit().id())));
    }
    return std::unexpected(structerr::NewInternal("read commit: %w", reverted.error()));
  }

  // Merging the first parent into the start with the reverted commit as
  // base takes back exactly what that commit changed against its first
  // parent; a root commit is taken back against the empty tree.
  std::string theirs;
  if (reverted->parent_ids_size() > 0) {
    theirs = reverted->parent_ids(0);
  } else {
    Result<git::ObjectHash> hash = quarantined->ObjectHash(ctx);
    if (!hash) return std::unexpected(structerr::NewInternal("detecting object hash: %w", hash.error()));
    theirs = hash->EmptyTreeOID.String();
  }

  auto [revertedTree, mergeErr] =
      quarantined->MergeTree(ctx, ours->id(), theirs,
                             {localrepo::WithMergeBase(git::Revision(reverted->id())),
                              localrepo::WithConflictingFileNamesOnly()});
  if (mergeErr) {
    if (const auto* conflict = As<localrepo::MergeTreeConflictError>(mergeErr)) {
      UserRevertError detail;
      for (const localrepo::ConflictingFileInfo& file : conflict->ConflictingFileInfo) {
        detail.mutable_merge_conflict()->add_conflicting_files(file.FileName);
      }
      return std::unexpected(
          structerr::NewFailedPrecondition("revert: there are conflicting files").WithDetail(detail));
    }
    return std::unexpected(structerr::NewInternal("merge-tree: %w", mergeErr));
  }

  if (revertedTree.String() == ours->tree_id()) {
    UserRevertError detail;
    detail.mutable_changes_already_applied();
    return std::unexpected(
        structerr::NewFailedPrecondition("revert: could not apply because the result was empty").WithDetail(detail));
  }

  localrepo::WriteCommitConfig commitConfig;
  commitConfig.TreeID = revertedTree;
  commitConfig.Parents = {*startRevision};
  commitConfig.Message = request.message();
  setAuthorAndCommitter(commitConfig, *signature, *signature);
  commitConfig.GitConfig = gitConfig_;
  commitConfig.Sign = request.sign();
  Result<git::ObjectID> newRevision = quarantined->WriteCommit(ctx, std::move(commitConfig));
  if (!newRevision) return std::unexpected(structerr::NewInternal("write commit: %w", newRevision.error()));

  Result<git::ObjectHash> hash = quarantined->ObjectHash(ctx);
  if (!hash) return std::unexpected(structerr::NewInternal("detecting object hash: %w", hash.error()));

  Result<branchOldValue> old =
      resolveBranchOldValue(ctx, *quarantined, *quarantined, *hash, reference, request.expected_old_oid());
  if (!old) return std::unexpected(old.error());
  const auto [oldRevision, branchCreated] = *old;

  // A dry run answers with the start revision and leaves the commit it
  // wrote unreferenced.
  if (request.dry_run()) newRevision = *startRevision;

  if (!branchCreated) {
    Result<bool> ancestor = quarantined->IsAncestor(ctx, git::Revision(oldRevision.String()),
                                                    git::Revision(newRevision->String()));
    if (!ancestor) return std::unexpected(structerr::NewInternal("checking for ancestry: %w", ancestor.error()));
    if (!*ancestor) {
      UserRevertError detail;
      detail.mutable_not_ancestor()->set_parent_revision(oldRevision.String());
      detail.mutable_not_ancestor()->set_child_revision(newRevision->String());
      return std::unexpected(structerr::NewFailedPrecondition("revert: branch diverged").WithDetail(detail));
    }
  }

  // A dry run is a question, not a write: no hook runs, no vote is cast
  // and no reference moves, so neither the platform, the custom hooks nor
  // the router see a push that never happens.
  if (!request.dry_run()) {
    if (Error err = updater_->UpdateReference(ctx, request.repository(), &request.user(), quarantineDir.get(),
                                              reference, *newRevision, oldRevision)) {
      if (const auto* custom = As<hook::updateref::CustomHookError>(err)) {
        UserRevertError detail;
        *detail.mutable_custom_hook() = custom->Proto();
        return std::unexpected(structerr::NewPermissionDenied("revert: custom hook error").WithDetail(detail));
      }
      return std::unexpected(Errorf("update reference with hooks: %w", err));
    }
  }

  UserRevertResponse response;
  OperationBranchUpdate* update = response.mutable_branch_update();
  update->set_commit_id(newRevision->String());
  // A dry run creates nothing, and says so.
  update->set_branch_created(branchCreated && !request.dry_run());
  update->set_repo_created(!*hasBranches && !request.dry_run());
  return response;
}

}  // namespace ostrel::operations
