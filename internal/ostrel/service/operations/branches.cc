// UserCreateBranch, UserUpdateBranch and UserDeleteBranch: one branch
// changed through the updater with hooks, as a web push.
#include "internal/base/format.h"
#include "internal/git/reference.h"
#include "internal/ostrel/service/operations/expected_old_oid.h"
#include "internal/ostrel/service/operations/server.h"
#include "internal/ostrel/service/operations/update_errors.h"
#include "internal/structerr/structerr.h"
#include "internal/wendex/client/errors.h"

namespace ostrel::operations {

namespace {

// Checks stop at the first failure, so a request that lacks both branch name and user is answered
// with "empty branch name". The errors returned here carry no status of their own;
// UserCreateBranch wraps them as InvalidArgument.
Error validateUserCreateBranchRequest(const Context& ctx, const storages::Locator& locator,
                                      const UserCreateBranchRequest& req) {
  if (Error err = validateRepository(ctx, locator, req)) return err;
  if (req.branch_name().empty()) return NewError("empty branch name");
  if (!req.has_user()) return NewError("empty user");
  if (req.start_point().empty()) return NewError("empty start point");
  return Error();
}

// Only the presence of the two revisions is checked here. Whether they are well-formed IDs is
// decided by FromHex in UserUpdateBranch, and a bad one is answered there with Internal instead of
// InvalidArgument.
Error validateUserUpdateBranchGo(const Context& ctx, const storages::Locator& locator,
                                 const UserUpdateBranchRequest& req) {
  if (Error err = validateRepository(ctx, locator, req)) return err;
  if (!req.has_user()) return NewError("empty user");
  if (req.branch_name().empty()) return NewError("empty branch name");
  if (req.oldrev().empty()) return NewError("empty oldrev");
  if (req.newrev().empty()) return NewError("empty newrev");
  return Error();
}

// An empty expected_old_oid passes, since the field is optional; its value is judged by
// resolveDeletedObjectID in UserDeleteBranch.
Error validateUserDeleteBranchRequest(const Context& ctx, const storages::Locator& locator,
                                      const UserDeleteBranchRequest& req) {
  if (Error err = validateRepository(ctx, locator, req)) return err;
  if (req.branch_name().empty()) return NewError("bad request: empty branch name");
  if (!req.has_user()) return NewError("bad request: empty user");
  return Error();
}

}  // namespace

// Declared outside the anonymous namespace because UserCherryPick calls it too. The error returned
// is already an InvalidArgument, so callers pass it on unwrapped. It expects the full name, with
// refs/heads/ in front.
Error validateReferenceName(const git::ReferenceName& reference) {
  // A name holding a line feed would forge a change line in the input of
  // the pre-receive hooks and the platform's check.
  if (Error err = git::ValidateReference(reference.String())) return structerr::NewInvalidArgument("%w", err);
  return Error();
}

Result<UserCreateBranchResponse> Server::UserCreateBranch(const Context& ctx, const UserCreateBranchRequest& request) {
  if (Error err = validateUserCreateBranchRequest(ctx, *locator_, request)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  // The prefix is added whatever the name looks like: "main" becomes refs/heads/main and
  // "refs/heads/main" becomes refs/heads/refs/heads/main, so a request cannot reach a reference
  // outside refs/heads/.
  const git::ReferenceName reference("refs/heads/" + request.branch_name());
  if (Error err = validateReferenceName(reference)) return std::unexpected(err);

  auto q = quarantinedRepo(ctx, request.repository());
  if (!q) return std::unexpected(q.error());
  auto& [quarantineDir, quarantined, cleanup] = *q;
  // The quarantine directory is still needed by the updater below, so its removal is tied to the
  // end of the method, which also covers the early returns.
  deferred removeQuarantine(cleanup);

  // The start point may be any revision leading to a commit. For an annotated tag the commit
  // behind it is read, so the branch is set to commit->id() and not to the tag's own object.
  Result<GitCommit> commit = quarantined->ReadCommit(ctx, git::Revision(request.start_point()));
  if (!commit) {
    return std::unexpected(structerr::NewFailedPrecondition("revspec '%s' not found", request.start_point()));
  }
  // The hash belongs to the repository's object format. It fixes how the commit ID is parsed and
  // which zero ID stands for "no object".
  Result<git::ObjectHash> hash = quarantined->ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));
  Result<git::ObjectID> commitID = hash->FromHex(commit->id());
  if (!commitID) {
    return std::unexpected(structerr::NewInvalidArgument("could not parse start point commit ID: %w", commitID.error()));
  }

  // The zero ID as old value demands that the branch does not exist yet. For an existing branch
  // the update fails, so no separate lookup, which could be outdated by then, is needed.
  if (Error err = updater_->UpdateReference(ctx, request.repository(), &request.user(), quarantineDir.get(), reference,
                                            *commitID, hash->ZeroOID)) {
    // A custom hook's refusal becomes PermissionDenied with the hook error as detail, and another
    // reference update error becomes FailedPrecondition without one. The rest is returned as it
    // came, so a status set further down survives.
    if (const auto* custom = As<hook::updateref::CustomHookError>(err)) {
      UserCreateBranchError detail;
      *detail.mutable_custom_hook() = custom->Proto();
      return std::unexpected(
          structerr::NewPermissionDenied("creation denied by custom hooks: %w", err).WithDetail(detail));
    }
    if (As<hook::updateref::Error>(err) != nullptr) {
      return std::unexpected(structerr::NewFailedPrecondition("%w", err));
    }
    return std::unexpected(err);
  }

  UserCreateBranchResponse response;
  // The commit was read before the update and is moved out in the next statement, so it must not
  // be used after that.
  response.mutable_branch()->set_name(request.branch_name());
  *response.mutable_branch()->mutable_target_commit() = std::move(*commit);
  return response;
}

Result<UserUpdateBranchResponse> Server::UserUpdateBranch(const Context& ctx, const UserUpdateBranchRequest& request) {
  if (Error err = validateUserUpdateBranchGo(ctx, *locator_, request)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  const git::ReferenceName reference("refs/heads/" + request.branch_name());
  if (Error err = validateReferenceName(reference)) return std::unexpected(err);

  // A plain repository is enough to parse the IDs and look at the reference, so a request refused
  // in this part never sets up a quarantine.
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));
  // The zero ID parses like any other. As newrev it asks for a deletion, as oldrev for a creation.
  Result<git::ObjectID> newrev = hash->FromHex(request.newrev());
  if (!newrev) return std::unexpected(structerr::NewInternal("could not parse newrev: %w", newrev.error()));
  Result<git::ObjectID> oldrev = hash->FromHex(request.oldrev());
  if (!oldrev) return std::unexpected(structerr::NewInternal("could not parse oldrev: %w", oldrev.error()));

  // One answer serves the symbolic reference check and those updater failures that are not a
  // custom hook's. It names the branch and keeps the cause out.
  const auto refused = [&] {
    return std::unexpected(structerr::NewFailedPrecondition("Could not update %s. Please refresh and try again.",
                                                            request.branch_name()));
  };
  // Git's update-ref would follow the symbolic reference and delete the branch behind it, while
  // the hooks would have been asked about the alias. The check therefore has to come before the
  // updater.
  if (hash->IsZeroOID(*newrev) && isSymbolicReference(ctx, *repo, reference)) return refused();

  auto q = quarantinedRepo(ctx, request.repository());
  if (!q) return std::unexpected(q.error());
  auto& [quarantineDir, quarantined, cleanup] = *q;
  deferred removeQuarantine(cleanup);

  if (Error err = updater_->UpdateReference(ctx, request.repository(), &request.user(), quarantineDir.get(), reference,
                                            *newrev, *oldrev)) {
    // A custom hook's refusal is returned as a successful response with pre_receive_error set. A
    // caller has to read that field as well as the status to know whether the branch moved.
    if (const auto* custom = As<hook::updateref::CustomHookError>(err)) {
      UserUpdateBranchResponse response;
      response.set_pre_receive_error(custom->Message());
      return response;
    }
    return refused();
  }
  return UserUpdateBranchResponse();
}

Result<UserDeleteBranchResponse> Server::UserDeleteBranch(const Context& ctx, const UserDeleteBranchRequest& request) {
  if (Error err = validateUserDeleteBranchRequest(ctx, *locator_, request)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  const git::ReferenceName reference("refs/heads/" + request.branch_name());
  if (Error err = validateReferenceName(reference)) return std::unexpected(err);

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object format: %w", hash.error()));
  // The callback looks up the branch's present value for a request that gives no expected one.
  // That is also where a missing branch gets its "branch not found" answer.
  Result<git::ObjectID> oldOID =
      resolveDeletedObjectID(ctx, *repo, reference, request.expected_old_oid(), [&]() -> Result<git::ObjectID> {
        Result<git::ObjectID> current = repo->ResolveRevision(ctx, reference.Revision());
        if (!current) {
          return std::unexpected(structerr::NewFailedPrecondition("branch not found: %q", request.branch_name()));
        }
        return current;
      });
  if (!oldOID) return std::unexpected(oldOID.error());

  // A deletion brings no new objects, hence the null quarantine. The old value is passed along, so
  // if the branch has moved since it was resolved the update is refused and the newer commit
  // stays.
  if (Error err = updater_->UpdateReference(ctx, request.repository(), &request.user(), nullptr, reference,
                                            hash->ZeroOID, *oldOID)) {
    // The rate limit error goes first and unwrapped to keep its own status code. Next come
    // refusals that updateRefusal can turn into a detailed answer, with "deletion" as the word in
    // its message; what remains is Internal.
    if (Is(err, client::WendexRateLimitedError())) return std::unexpected(err);
    if (auto refused = updateRefusal<UserDeleteBranchError>(err, "deletion")) return std::unexpected(*refused);
    return std::unexpected(structerr::NewInternal("deleting reference: %w", err));
  }
  return UserDeleteBranchResponse();
}

}  // namespace ostrel::operations
