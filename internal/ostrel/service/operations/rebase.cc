// UserRebaseConfirmable and UserRebaseToRef: a branch's commits replayed onto
// an upstream commit in the request's quarantine, then either moved into
// the branch through the updater with hooks once the client confirms, or
// written to a reference under "refs/change-requests" without hooks.
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/git/localrepo/rebase.h"
#include "internal/git/reference.h"
#include "internal/ostrel/service/operations/expected_old_oid.h"
#include "internal/ostrel/service/operations/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::operations {

namespace {

const Error ErrInvalidBranch = NewError("invalid branch name");

// Only references under this prefix may be written without hooks; a name
// that merely continues it ("refs/change-requestsX") counts as under it.
constexpr std::string_view kChangeRequestsPrefix = "refs/change-requests";

Error validateUserRebaseConfirmableHeader(const Context& ctx, const storages::Locator& locator,
                                          const UserRebaseConfirmableRequest::Header& header) {
  if (Error err = validateRepository(ctx, locator, header)) return err;
  if (!header.has_user()) return NewError("empty User");
  if (header.branch().empty()) return NewError("empty Branch");
  if (header.branch_sha().empty()) return NewError("empty BranchSha");
  if (!header.has_remote_repository()) return NewError("empty RemoteRepository");
  if (header.remote_branch().empty()) return NewError("empty RemoteBranch");
  if (git::ValidateRevision(header.remote_branch())) return ErrInvalidBranch;
  return Error();
}

// Push options reach the custom hooks as environment values and the
// platform as a list; Git itself refuses to push an option holding a line
// feed, and a NUL byte would cut the value short on its way to a hook.
Error validatePushOptions(const google::protobuf::RepeatedPtrField<std::string>& options) {
  for (const std::string& option : options) {
    if (option.find_first_of(std::string_view("\0\n", 2)) != std::string::npos) {
      return structerr::NewInvalidArgument("invalid push option %q: a NUL byte or a line feed", option);
    }
  }
  return Error();
}

Error validateUserRebaseToRefRequest(const Context& ctx, const storages::Locator& locator,
                                     const UserRebaseToRefRequest& req) {
  if (Error err = validateRepository(ctx, locator, req)) return err;
  if (req.first_parent_ref().empty()) return NewError("empty FirstParentRef");
  if (!req.has_user()) return NewError("empty User");
  if (req.source_sha().empty()) return NewError("empty SourceSha");
  if (req.target_ref().empty()) return NewError("empty TargetRef");
  if (!req.target_ref().starts_with(kChangeRequestsPrefix)) return NewError("invalid TargetRef");
  return Error();
}

// The detail of a conflicted rebase: each conflicting file once, in the
// order first reported, and the upstream before the branch.
MergeConflictError rebaseConflictProto(const localrepo::RebaseConflictError& conflict, const std::string& upstream,
                                       const std::string& branch) {
  MergeConflictError out;
  for (const std::string& file : conflict.ConflictError->ConflictedFiles()) out.add_conflicting_files(file);
  out.add_conflicting_commit_ids(upstream);
  out.add_conflicting_commit_ids(branch);
  return out;
}

}  // namespace

Error Server::UserRebaseConfirmable(
    rpc::ServerReaderWriter<UserRebaseConfirmableRequest, UserRebaseConfirmableResponse>& stream) {
  const Context& ctx = stream.context();
  Result<UserRebaseConfirmableRequest> first = stream.Recv();
  if (!first) return first.error();
  if (!first->has_header()) return structerr::NewInvalidArgument("empty UserRebaseConfirmableRequest.Header");
  const UserRebaseConfirmableRequest::Header& header = first->header();
  if (Error err = validateUserRebaseConfirmableHeader(ctx, *locator_, header)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  const git::ReferenceName reference("refs/heads/" + header.branch());
  if (Error err = validateReferenceName(reference)) return err;
  if (Error err = validatePushOptions(header.git_push_options())) return err;

  auto q = quarantinedRepo(ctx, header.repository());
  if (!q) return structerr::NewInternal("creating repo quarantine: %w", q.error());
  auto& [quarantineDir, quarantined, cleanup] = *q;
  deferred removeQuarantine(cleanup);

  Result<git::ObjectHash> hash = quarantined->ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());

  // The branch's current value is not read: the client rebases the commit
  // it saw, and the update fails when the branch has moved since.
  Result<git::ObjectID> branchOID = hash->FromHex(header.branch_sha());
  if (!branchOID) return structerr::NewNotFound("%w", branchOID.error());

  Result<git::ObjectID> upstream = fetchStartRevision(ctx, *quarantined, &header.remote_repository(), header.branch(),
                                                      header.remote_branch());
  if (!upstream) return structerr::NewInternal("%w", upstream.error());

  Result<git::Signature> committer = git::SignatureFromRequest(header);
  if (!committer) return structerr::NewInvalidArgument("%w", committer.error());

  std::vector<localrepo::RebaseOption> options = {localrepo::RebaseWithCommitter(*committer)};
  if (!header.base_commit_id().empty()) {
    Result<git::ObjectID> base = hash->FromHex(header.base_commit_id());
    if (!base) return structerr::NewInvalidArgument("invalid BaseCommitId: %w", base.error());
    options.push_back(localrepo::RebaseWithBase(base->String()));
  }

  Result<git::ObjectID> tip = quarantined->Rebase(ctx, upstream->String(), branchOID->String(), options);
  if (!tip) {
    if (const auto* conflict = As<localrepo::RebaseConflictError>(tip.error())) {
      UserRebaseConfirmableError detail;
      *detail.mutable_rebase_conflict() = rebaseConflictProto(*conflict, upstream->String(), branchOID->String());
      // The rebase reports a conflict inside its Internal error; the client
      // is told that its branch, not the server, is at fault.
      return structerr::NewFailedPrecondition("rebasing commits: %w", tip.error())
          .WithGRPCCode(codes::FailedPrecondition)
          .WithDetail(detail);
    }
    return structerr::NewInternal("rebasing commits: %w", tip.error());
  }

  UserRebaseConfirmableResponse proposed;
  proposed.set_rebase_sha(tip->String());
  if (Error err = stream.Send(proposed)) return structerr::NewInternal("send rebase sha: %w", err);

  Result<UserRebaseConfirmableRequest> second = stream.Recv();
  if (!second && !Is(second.error(), ErrEOF)) return structerr::NewInternal("recv: %w", second.error());
  if (!second || !second->has_apply() || !second->apply()) {
    return structerr::NewFailedPrecondition("rebase aborted by client");
  }

  const std::vector<std::string> pushOptions(header.git_push_options().begin(), header.git_push_options().end());
  if (Error err = updater_->UpdateReference(ctx, header.repository(), &header.user(), quarantineDir.get(), reference,
                                            *tip, *branchOID, pushOptions)) {
    if (const auto* custom = As<hook::updateref::CustomHookError>(err)) {
      UserRebaseConfirmableError detail;
      detail.mutable_access_check()->set_error_message(custom->Message());
      return structerr::NewPermissionDenied("access check: %q", err.Message()).WithDetail(detail);
    }
    return structerr::NewInternal("updating ref with hooks: %w", err);
  }

  UserRebaseConfirmableResponse applied;
  applied.set_rebase_applied(true);
  return stream.Send(applied);
}

Result<UserRebaseToRefResponse> Server::UserRebaseToRef(const Context& ctx, const UserRebaseToRefRequest& request) {
  if (Error err = validateUserRebaseToRefRequest(ctx, *locator_, request)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }

  // Git writes the rebased commits into the quarantine without flushing
  // each; the migration below flushes them all at once, before any has a
  // name in the repository (a hundred commits' objects flushed one after
  // another took longer than the rest of the call).
  auto q = quarantinedRepo(ctx, request.repository(), quarantine::Objects::flushedOnMigration);
  if (!q) return std::unexpected(structerr::NewInternal("creating repo quarantine: %w", q.error()));
  auto& [quarantineDir, quarantined, cleanup] = *q;
  deferred removeQuarantine(cleanup);

  // The quarantine holds nothing yet, so the repository's own pooled
  // object info reader resolves the names as the quarantine would.
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<git::ObjectID> firstParent = repo->ResolveRevisionWithReader(ctx, git::Revision(request.first_parent_ref()));
  if (!firstParent) return std::unexpected(structerr::NewInvalidArgument("invalid FirstParentRef"));
  Result<git::ObjectID> source = repo->ResolveRevisionWithReader(ctx, git::Revision(request.source_sha()));
  if (!source) return std::unexpected(structerr::NewInvalidArgument("invalid SourceSha"));

  Result<git::ObjectHash> hash = quarantined->ObjectHash(ctx);
  if (!hash) return std::unexpected(structerr::NewInternal("detecting object hash: %w", hash.error()));

  // The target's current value is read while Git rebases, both only
  // reading the repository; its errors, then the committer's, still come
  // first, as when they were checked before the rebase.
  const git::ReferenceName target(request.target_ref());
  Result<git::Signature> committer = git::SignatureFromRequest(request);
  Result<git::ObjectID> oldOID = std::unexpected(Error());
  Result<git::ObjectID> tip = std::unexpected(Error());
  {
    std::jthread reader(
        [&] { oldOID = resolveTargetOldObjectID(ctx, *quarantined, *hash, target, request.expected_old_oid()); });
    if (committer) {
      tip = quarantined->Rebase(ctx, firstParent->String(), source->String(),
                                {localrepo::RebaseWithCommitter(*committer), localrepo::RebaseWithResolver(*repo)});
    }
  }
  if (!oldOID) return std::unexpected(oldOID.error());
  if (!committer) return std::unexpected(structerr::NewInvalidArgument("%w", committer.error()));
  if (!tip) {
    if (As<localrepo::RebaseConflictError>(tip.error()) != nullptr) {
      return std::unexpected(
          structerr::NewFailedPrecondition("failed to rebase %s on %s while preparing %s due to conflict",
                                           source->String(), firstParent->String(), request.target_ref()));
    }
    return std::unexpected(structerr::NewInternal("rebasing commits: %w", tip.error()));
  }

  // No hooks run for these references, so the handler moves the objects in
  // itself; they stay even when the reference update below loses a race.
  if (Error err = quarantineDir->Migrate(ctx)) {
    return std::unexpected(structerr::NewInternal("migrating quarantined objects: %w", err));
  }

  if (Error err = repo->UpdateRef(ctx, target, *tip, *oldOID)) {
    return std::unexpected(
        structerr::NewFailedPrecondition("could not update %s. Please refresh and try again", request.target_ref()));
  }

  UserRebaseToRefResponse response;
  response.set_commit_id(tip->String());
  return response;
}

}  // namespace ostrel::operations
