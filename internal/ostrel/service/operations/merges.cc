// UserFFBranch, UserMergeBranch and UserMergeToRef: a branch moved to a
// descendant or to a merge commit through the updater with hooks, and a
// merge written to a reference of its own without hooks. The merge step
// and the error of a lost race on the branch are shared with the squash.
#include <thread>

#include "internal/base/format.h"
#include "internal/git/mvcc/cache.h"
#include "internal/git/reference.h"
#include "internal/ostrel/service/operations/expected_old_oid.h"
#include "internal/ostrel/service/operations/server.h"
#include "internal/ostrel/service/operations/update_errors.h"
#include "internal/ostrel/storage/refdb/refdb.h"
#include "internal/structerr/structerr.h"

namespace ostrel::operations {

namespace {

// The texts returned here reach the client as InvalidArgument. The form of the branch name is not
// judged yet; UserFFBranch does that once the name has its "refs/heads/" prefix.
Error validateFFRequest(const Context& ctx, const storages::Locator& locator, const UserFFBranchRequest& req) {
  if (Error err = validateRepository(ctx, locator, req)) return err;
  if (req.branch().empty()) return NewError("empty branch name");
  if (!req.has_user()) return NewError("empty user");
  if (req.commit_id().empty()) return NewError("empty commit id");
  return Error();
}

// Applied to the first message of the stream alone. The second message carries the decision to
// apply and needs none of these fields, and an apply flag in the first one is not looked at.
Error validateMergeBranchRequest(const Context& ctx, const storages::Locator& locator,
                                 const UserMergeBranchRequest& req) {
  if (Error err = validateRepository(ctx, locator, req)) return err;
  if (!req.has_user()) return NewError("empty user");
  if (req.user().email().empty()) return NewError("empty user email");
  if (req.user().name().empty()) return NewError("empty user name");
  if (req.branch().empty()) return NewError("empty branch name");
  if (req.commit_id().empty()) return NewError("empty commit ID");
  if (req.message().empty()) return NewError("empty message");
  return Error();
}

Error validateUserMergeToRefRequest(const Context& ctx, const storages::Locator& locator,
                                    const UserMergeToRefRequest& req) {
  if (Error err = validateRepository(ctx, locator, req)) return err;
  // One of the two is enough. When both are set, UserMergeToRef takes first_parent_ref and leaves
  // branch unused.
  if (req.first_parent_ref().empty() && req.branch().empty()) return NewError("empty first parent ref and branch name");
  if (!req.has_user()) return NewError("empty user");
  if (req.source_sha().empty()) return NewError("empty source SHA");
  if (req.target_ref().empty()) return NewError("empty target ref");
  // The prefix has no closing slash, so "refs/change-requestsX" passes as well as
  // "refs/change-requests/1/merge", while "refs/change-request/x" and "refs/heads/main" are
  // refused.
  if (!req.target_ref().starts_with("refs/change-requests")) return NewError("invalid target ref");
  return Error();
}

// The commit IDs keep the order of the merge, ours before theirs, and clients can tell the sides
// apart by that order. Both strings are copied as the caller gives them, so their form is the
// caller's choice.
MergeConflictError mergeConflictProto(const localrepo::MergeTreeConflictError& conflict, const std::string& ours,
                                      const std::string& theirs) {
  MergeConflictError out;
  for (const auto& file : conflict.ConflictingFileInfo) out.add_conflicting_files(file.FileName);
  out.add_conflicting_commit_ids(ours);
  out.add_conflicting_commit_ids(theirs);
  return out;
}

}  // namespace

// UserMergeBranch builds this error at two places: before the update, as the answer for a conflict
// found by the transaction cache, and after an update that met another old value. Sharing it gives
// the client the same code, message and detail in both cases.
structerr::Error referenceUpdateConflictError(const std::string& reference, const std::string& oldOID,
                                              const std::string& newOID) {
  UserMergeBranchError detail;
  detail.mutable_reference_update()->set_reference_name(reference);
  detail.mutable_reference_update()->set_old_oid(oldOID);
  detail.mutable_reference_update()->set_new_oid(newOID);
  return structerr::NewFailedPrecondition("unexpected old value").WithDetail(detail);
}

// Writes the merged tree and a commit on top of it and returns the commit's ID as text; no
// reference moves here. The objects go to the repository passed in, so the caller decides whether
// they are quarantined. A failed tree merge is returned without a wrapper, and callers look in it
// for MergeTreeConflictError; a failed commit gets its own prefix.
Result<std::string> Server::merge(const Context& ctx, localrepo::Repo& repo, const git::Signature& author,
                                  const git::Signature& committer, const std::string& message,
                                  const std::string& ours, const std::string& theirs, bool squash, bool sign) const {
  // Commits without a common ancestor may be merged. For conflicts the file names are enough,
  // since mergeConflictProto reads nothing else of each file.
  auto [tree, err] = repo.MergeTree(ctx, ours, theirs,
                                    {localrepo::WithAllowUnrelatedHistories(), localrepo::WithConflictingFileNamesOnly()});
  if (err) return std::unexpected(err);

  localrepo::WriteCommitConfig cfg;
  cfg.TreeID = tree;
  cfg.Message = message;
  cfg.Parents = {git::ObjectID(ours)};
  // A squash keeps the merged tree but drops the link to the merged history. With ours A and
  // theirs B the parents are A and B, or A alone for a squash. Ours must stay first, as the first
  // parent is the line the branch continues on.
  if (!squash) cfg.Parents.push_back(git::ObjectID(theirs));
  setAuthorAndCommitter(cfg, author, committer);
  cfg.GitConfig = gitConfig_;
  cfg.Sign = sign;
  Result<git::ObjectID> commit = repo.WriteCommit(ctx, std::move(cfg));
  if (!commit) return std::unexpected(Errorf("create commit from tree: %w", commit.error()));
  return commit->String();
}

// Settles the old value first, then proves that the new commit descends from it, then lets the
// updater move the branch with hooks. No commit is created. The same old value serves the ancestry
// check and the update, which ties the two together.
Result<UserFFBranchResponse> Server::UserFFBranch(const Context& ctx, const UserFFBranchRequest& request) {
  if (Error err = validateFFRequest(ctx, *locator_, request)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  // The full name is what gets validated, resolved and updated: branch "main" becomes
  // "refs/heads/main".
  const git::ReferenceName reference("refs/heads/" + request.branch());
  if (Error err = validateReferenceName(reference)) return std::unexpected(err);

  auto q = quarantinedRepo(ctx, request.repository());
  if (!q) return std::unexpected(q.error());
  auto& [quarantineDir, quarantined, cleanup] = *q;
  // Must live until the function returns, because the updater is handed the quarantine directory
  // near the end.
  deferred removeQuarantine(cleanup);

  Result<git::ObjectHash> hash = quarantined->ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));

  git::ObjectID oldOID;
  if (!request.expected_old_oid().empty()) {
    // A value given by the client is used instead of the branch's current one, and whether the
    // branch really holds it shows up only at the update. The all-zero ID is refused, so a client
    // cannot ask for the branch to be absent.
    Result<git::ObjectID> expected =
        resolveExpectedOldObjectID(ctx, *quarantined, request.expected_old_oid(), zeroOldObjectID::refused);
    if (!expected) return std::unexpected(expected.error());
    oldOID = *expected;
  } else {
    Result<git::ObjectID> current = quarantined->ResolveRevision(ctx, reference.Revision());
    // A branch that does not exist ends here as InvalidArgument; UserMergeBranch answers NotFound
    // for the same case.
    if (!current) return std::unexpected(structerr::NewInvalidArgument("%w", current.error()));
    oldOID = *current;
  }

  // The commit has to be given as an object ID in hex. It is not resolved as a revision, unlike in
  // UserMergeBranch, where a branch name works too.
  Result<git::ObjectID> commitID = hash->FromHex(request.commit_id());
  if (!commitID) return std::unexpected(structerr::NewInvalidArgument("cannot parse commit ID: %w", commitID.error()));

  // A commit counts as its own ancestor, so moving a branch to the commit it already has passes
  // and still runs the hooks. If the branch moves after this check, the update fails on oldOID, so
  // the answer found here cannot be applied to another value.
  Result<bool> ancestor = quarantined->IsAncestor(ctx, oldOID.Revision(), commitID->Revision());
  if (!ancestor) return std::unexpected(structerr::NewInternal("checking for ancestry: %w", ancestor.error()));
  if (!*ancestor) return std::unexpected(structerr::NewFailedPrecondition("not fast forward"));

  if (Error err = updater_->UpdateReference(ctx, request.repository(), &request.user(), quarantineDir.get(), reference,
                                            *commitID, oldOID)) {
    UserFFBranchError detail;
    // A custom hook's refusal is told apart first, because it is a matter of permission and
    // carries the hook's own details. Other update errors of the updater become FailedPrecondition
    // with the two object IDs.
    if (const auto* custom = As<hook::updateref::CustomHookError>(err)) {
      *detail.mutable_custom_hook() = custom->Proto();
      return std::unexpected(structerr::NewPermissionDenied("%w", err).WithDetail(detail));
    }
    if (As<hook::updateref::Error>(err) != nullptr) {
      detail.mutable_reference_update()->set_old_oid(oldOID.String());
      detail.mutable_reference_update()->set_new_oid(commitID->String());
      return std::unexpected(
          structerr::NewFailedPrecondition("update reference with hooks: %w", err).WithDetail(detail));
    }
    // Whatever is left becomes Internal without a detail, a refusal by the platform's access check
    // included, which UserMergeBranch reports as PermissionDenied.
    return std::unexpected(structerr::NewInternal("updating ref with hooks: %w", err));
  }

  UserFFBranchResponse response;
  response.mutable_branch_update()->set_commit_id(commitID->String());
  return response;
}

// A conversation of two rounds. The first request yields a merge commit whose ID is sent back
// while the branch is still untouched; the second request decides whether the updater moves the
// branch to it. The old value is fixed before the merge and used again at the update, so a branch
// that moved while the client was thinking makes the update fail instead of losing commits.
Error Server::UserMergeBranch(rpc::ServerReaderWriter<UserMergeBranchRequest, UserMergeBranchResponse>& stream) {
  const Context& ctx = stream.context();
  Result<UserMergeBranchRequest> first = stream.Recv();
  if (!first) return first.error();
  if (Error err = validateMergeBranchRequest(ctx, *locator_, *first)) return structerr::NewInvalidArgument("%w", err);
  const git::ReferenceName reference("refs/heads/" + first->branch());
  if (Error err = validateReferenceName(reference)) return err;

  auto q = quarantinedRepo(ctx, first->repository());
  if (!q) return q.error();
  auto& [quarantineDir, quarantined, cleanup] = *q;
  deferred removeQuarantine(cleanup);

  Result<git::ObjectHash> hash = quarantined->ObjectHash(ctx);
  if (!hash) return Errorf("detecting object format: %w", hash.error());

  git::ObjectID oldOID;
  if (!first->expected_old_oid().empty()) {
    Result<git::ObjectID> expected =
        resolveExpectedOldObjectID(ctx, *quarantined, first->expected_old_oid(), zeroOldObjectID::refused);
    if (!expected) return expected.error();
    oldOID = *expected;
  } else {
    Result<git::ObjectID> current = quarantined->ResolveRevision(ctx, reference.Revision());
    if (!current) {
      // Only a missing reference is the client's concern; other failures to resolve the branch are
      // Internal.
      if (Is(current.error(), git::ErrReferenceNotFound)) return structerr::NewNotFound("%w", current.error());
      return structerr::NewInternal("branch resolution: %w", current.error());
    }
    oldOID = *current;
  }

  // Read before the merge, so that a bad signature is refused without writing objects. The one
  // signature serves as both author and committer.
  Result<git::Signature> signature = git::SignatureFromRequest(*first);
  if (!signature) return structerr::NewInvalidArgument("%w", signature.error());

  // The commit to merge is resolved once, so that the merged tree and the
  // merge commit's second parent are the same commit even when the name
  // moves meanwhile.
  Result<git::ObjectID> theirs =
      quarantined->ResolveRevision(ctx, git::Revision(Sprintf("%s^{commit}", first->commit_id())));
  if (!theirs) return structerr::NewInternal("merge: %w", theirs.error());

  Result<std::string> merged = merge(ctx, *quarantined, *signature, *signature, first->message(), oldOID.String(),
                                     theirs->String(), first->squash(), first->sign());
  if (!merged) {
    // A conflict is an expected outcome and gets FailedPrecondition with the files; other merge
    // failures are Internal. The detail repeats commit_id as the client wrote it, so a request
    // that names "feature" sees that name and not the resolved ID.
    if (const auto* conflict = As<localrepo::MergeTreeConflictError>(merged.error())) {
      UserMergeBranchError detail;
      *detail.mutable_merge_conflict() = mergeConflictProto(*conflict, oldOID.String(), first->commit_id());
      return structerr::NewFailedPrecondition("merging commits: %w", merged.error()).WithDetail(detail);
    }
    return structerr::NewInternal("merge: %w", merged.error());
  }
  Result<git::ObjectID> mergeID = hash->FromHex(*merged);
  if (!mergeID) return structerr::NewInternal("could not parse merge ID: %w", mergeID.error());

  // The commit is still in the quarantine at this point. Returning before the update therefore
  // leaves neither a moved branch nor the new commit in the repository.
  UserMergeBranchResponse proposed;
  proposed.set_commit_id(mergeID->String());
  if (Error err = stream.Send(proposed)) return err;

  Result<UserMergeBranchRequest> second = stream.Recv();
  // A client that closes its side without a second message is treated like one that sends apply as
  // false: both abort the merge. Other receive errors are passed on as they are. The order of the
  // tests matters, since second holds no request to ask for apply when it failed.
  if (!second && !Is(second.error(), ErrEOF)) return second.error();
  if (!second || !second->apply()) return structerr::NewFailedPrecondition("merge aborted by client");

  // Set before the update, so that a conflict noticed only when the transaction commits can still
  // be answered with this call's reference and IDs. Calls without a cache in their context skip
  // it.
  if (std::shared_ptr<mvcc::Cache> cache = mvcc::CacheFromContext(ctx)) {
    cache->SetCommitConflictError(
        referenceUpdateConflictError(reference.String(), oldOID.String(), mergeID->String()));
  }

  if (Error err = updater_->UpdateReference(ctx, first->repository(), &first->user(), quarantineDir.get(), reference,
                                            *mergeID, oldOID)) {
    UserMergeBranchError detail;
    // The first matching type decides the answer, so an error that wraps several of these is
    // reported by the earliest one in this order. Refusals by the access check or a custom hook
    // are PermissionDenied; failed updates are FailedPrecondition.
    if (const auto* notAllowed = As<hook::NotAllowedError>(err)) {
      *detail.mutable_access_check() = accessCheckProto(*notAllowed);
      return structerr::NewPermissionDenied("%w", err).WithDetail(detail);
    }
    if (const auto* custom = As<hook::updateref::CustomHookError>(err)) {
      *detail.mutable_custom_hook() = custom->Proto();
      return structerr::NewPermissionDenied("%w", err).WithDetail(detail);
    }
    if (const auto* failed = As<hook::updateref::Error>(err)) {
      *detail.mutable_reference_update() = failed->Proto();
      return structerr::NewFailedPrecondition("%w", err).WithDetail(detail);
    }
    if (const auto* unexpected = As<refdb::UnexpectedOldValueError>(err)) {
      // The reference is the one named by the error, while the old ID is the value this call
      // expected, not the value found there.
      return referenceUpdateConflictError(unexpected->TargetReference, oldOID.String(), mergeID->String());
    }
    return structerr::NewInternal("target update: %w", err);
  }

  // The two responses fill different fields: the first has commit_id alone, this one branch_update
  // alone.
  UserMergeBranchResponse updated;
  updated.mutable_branch_update()->set_commit_id(mergeID->String());
  return stream.Send(updated);
}

// Unlike the branch calls, this one works in the repository itself, with no quarantine and no
// updater. Commits are resolved first, then the merge and the read of the target's old value run
// side by side, and a plain reference update that is bound to that old value finishes the call.
Result<UserMergeToRefResponse> Server::UserMergeToRef(const Context& ctx, const UserMergeToRefRequest& request) {
  if (Error err = validateUserMergeToRefRequest(ctx, *locator_, request)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));

  const std::string& firstParentRef = request.first_parent_ref().empty() ? request.branch() : request.first_parent_ref();
  // Both names are resolved by the pooled object info reader, so that the
  // write itself starts only the processes that write: merge-tree,
  // commit-tree and the update-ref of the target.
  Result<git::ObjectID> firstParent = repo->ResolveRevisionWithReader(ctx, git::Revision(firstParentRef));
  // Both lookups answer with the same words, so the client is not told which of the two names
  // failed to resolve.
  if (!firstParent) return std::unexpected(structerr::NewInvalidArgument("Invalid merge source"));
  Result<git::ObjectID> source = repo->ResolveRevisionWithReader(ctx, git::Revision(request.source_sha()));
  if (!source) return std::unexpected(structerr::NewInvalidArgument("Invalid merge source"));

  Result<git::Signature> signature = git::SignatureFromRequest(request);
  if (!signature) return std::unexpected(structerr::NewInvalidArgument("%w", signature.error()));

  // The target's current value is read while Git merges, both only
  // reading the repository, so that the read's process adds nothing to the
  // call's time; an error of the read still comes first, as it did when it
  // was read before the merge (the merge's objects then stay unreferenced,
  // as those of any write that loses its race).
  const git::ReferenceName target(request.target_ref());
  // Placeholders that give the two threads something to assign to. Each thread writes its own
  // result, and both are overwritten before they are read.
  Result<git::ObjectID> oldOID = std::unexpected(Error());
  Result<std::string> merged = std::unexpected(Error());
  {
    // The inner block is what makes this correct: the thread is joined at its closing brace, also
    // when the merge throws, so oldOID is complete before it is checked below. Moving the check
    // into the block would be a data race. The captured locals are declared outside and outlive
    // the thread.
    std::jthread reader(
        [&] { oldOID = resolveTargetOldObjectID(ctx, *repo, *hash, target, request.expected_old_oid()); });
    merged = merge(ctx, *repo, *signature, *signature, request.message(), firstParent->String(), source->String(),
                   false, request.sign());
  }
  if (!oldOID) return std::unexpected(oldOID.error());
  if (!merged) {
    // In the metadata and the log fields below, target_sha is the first parent's commit, not the
    // value of the target reference; that reference appears by name as target_ref.
    if (const auto* conflict = As<localrepo::MergeTreeConflictError>(merged.error())) {
      UserMergeToRefError detail;
      *detail.mutable_merge_conflict() = mergeConflictProto(*conflict, firstParent->String(), source->String());
      return std::unexpected(structerr::NewFailedPrecondition("merging commits: %w", merged.error())
                                 .WithMetadata("source_sha", Value(source->String()))
                                 .WithMetadata("target_sha", Value(firstParent->String()))
                                 .WithMetadata("target_ref", Value(request.target_ref()))
                                 .WithDetail(detail));
    }
    // The message sent to the client leaves out the cause, so the log entry is where it is kept.
    logger_.WithError(merged.error())
        .WithFields({{"source_sha", Value(source->String())},
                     {"target_sha", Value(firstParent->String())},
                     {"target_ref", Value(request.target_ref())}})
        .ErrorContext(ctx, "unable to create merge commit");
    return std::unexpected(
        structerr::NewFailedPrecondition("Failed to create merge commit for source_sha %s and target_sha %s at %s",
                                         source->String(), firstParent->String(), request.target_ref()));
  }
  Result<git::ObjectID> mergeID = hash->FromHex(*merged);
  if (!mergeID) return std::unexpected(structerr::NewInternal("parsing merge commit SHA: %w", mergeID.error()));

  // Passing the old value makes the write conditional: a target that changed since it was read, or
  // that differs from the value the client expected, is left alone. The client is told to retry in
  // either case.
  if (Error err = repo->UpdateRef(ctx, target, *mergeID, *oldOID)) {
    return std::unexpected(
        structerr::NewFailedPrecondition("Could not update %s. Please refresh and try again", request.target_ref()));
  }
  UserMergeToRefResponse response;
  response.set_commit_id(mergeID->String());
  return response;
}

}  // namespace ostrel::operations
