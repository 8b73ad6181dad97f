// UserCommitFiles: a batch of file actions committed to one branch as one
// new commit, written into a quarantine and moved in by the updater with
// hooks as a web push.
#include <memory>
#include <vector>

#include "internal/base/format.h"
#include "internal/git/reference.h"
#include "internal/git/remoterepo/remoterepo.h"
#include "internal/log/custom_fields.h"
#include "internal/ostrel/service/operations/commit_files_actions.h"
#include "internal/ostrel/service/operations/expected_old_oid.h"
#include "internal/ostrel/service/operations/index_error.h"
#include "internal/ostrel/service/operations/server.h"
#include "internal/ostrel/service/operations/update_errors.h"
#include "internal/structerr/structerr.h"

namespace ostrel::operations {

namespace {

// The action contents of one call hold at most this many bytes of memory
// together; what comes past it goes to the call's spool file.
constexpr size_t kContentMemoryBudget = 1 << 20;

// Errors come back bare, and UserCommitFiles wraps them as InvalidArgument. The repository's
// object hash has to be known first, because what counts as a valid start_sha depends on it. An
// empty start_sha is fine and means the parent is found by branch.
Error validateUserCommitFilesHeader(const UserCommitFilesRequestHeader& header, const git::ObjectHash& hash) {
  if (!header.has_user()) return NewError("empty User");
  if (header.commit_message().empty()) return NewError("empty CommitMessage");
  if (header.branch_name().empty()) return NewError("empty BranchName");
  if (!header.start_sha().empty()) {
    if (Error err = hash.ValidateHex(header.start_sha())) return err;
  }
  return Error();
}

// Called just on the failure path of UserCommitFiles. Does nothing when the context carries no
// custom fields.
void recordLogFields(const Context& ctx, const UserCommitFilesRequestHeader& header) {
  log::CustomFields* fields = log::CustomFieldsFromContext(ctx);
  if (fields == nullptr) return;
  fields->RecordMetadata("repository_storage", Value(header.repository().storage_name()));
  fields->RecordMetadata("repository_relative_path", Value(header.repository().relative_path()));
  fields->RecordMetadata("branch_name", Value(header.branch_name()));
  fields->RecordMetadata("start_branch_name", Value(header.start_branch_name()));
  fields->RecordMetadata("start_sha", Value(header.start_sha()));
  fields->RecordMetadata("force", Value(header.force()));
  if (header.has_start_repository()) {
    fields->RecordMetadata("start_repository_storage", Value(header.start_repository().storage_name()));
    fields->RecordMetadata("start_repository_relative_path", Value(header.start_repository().relative_path()));
  }
}

// The worker's error as the client sees it.
Error mapError(const Error& err) {
  // As looks through the wrapping that the inner steps add, such as "performing action ...", so
  // the concrete error is found however deep it sits. What is returned here replaces the whole
  // chain, and that prefix does not reach the client.
  if (const auto* invalid = As<unknownIndexError>(err)) return *invalid;
  if (const auto* index = As<indexError>(err)) {
    UserCommitFilesError detail;
    *detail.mutable_index_update() = index->Proto();
    return index->StructuredError().WithDetail(detail);
  }
  // Hook refusals keep the chain in their message and also carry a typed detail, so a client can
  // tell an access check from a custom hook without parsing text.
  if (const auto* refused = As<hook::NotAllowedError>(err)) {
    UserCommitFilesError detail;
    *detail.mutable_access_check() = accessCheckProto(*refused);
    return structerr::NewPermissionDenied("denied by access checks: %w", err).WithDetail(detail);
  }
  if (const auto* custom = As<hook::updateref::CustomHookError>(err)) {
    UserCommitFilesError detail;
    *detail.mutable_custom_hook() = custom->Proto();
    return structerr::NewPermissionDenied("denied by custom hooks: %w", err).WithDetail(detail);
  }
  return err;
}

}  // namespace

// Reads and checks the header message, then leaves the rest of the stream to userCommitFiles.
// Errors from the checks are returned directly; those from userCommitFiles pass through mapError.
// The response is sent only once the branch has been updated.
Error Server::UserCommitFiles(rpc::ServerReader<UserCommitFilesRequest, UserCommitFilesResponse>& stream) {
  const Context& ctx = stream.context();
  Result<UserCommitFilesRequest> first = stream.Recv();
  if (!first) return first.error();
  if (!first->has_header()) return structerr::NewInvalidArgument("empty UserCommitFilesRequestHeader");
  // A reference into first, which therefore has to stay alive and unmoved until the call ends.
  const UserCommitFilesRequestHeader& header = first->header();

  if (Error err = validateRepository(ctx, *locator_, header)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(header.repository());
  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());
  if (Error err = validateUserCommitFilesHeader(header, *hash)) return structerr::NewInvalidArgument("%w", err);

  UserCommitFilesResponse response;
  if (Error err = userCommitFiles(ctx, header, stream, *hash, response)) {
    recordLogFields(ctx, header);
    return mapError(err);
  }
  return stream.SendAndClose(response);
}

// Finds the target branch's commit and the parent, reads the actions, writes blobs, trees and
// commit into the quarantine, and moves the branch last. A failure before UpdateReference leaves
// the branch as it was.
Error Server::userCommitFiles(const Context& ctx, const UserCommitFilesRequestHeader& header,
                              rpc::ServerReader<UserCommitFilesRequest, UserCommitFilesResponse>& stream,
                              const git::ObjectHash& objectHash, UserCommitFilesResponse& response) const {
  auto q = quarantinedRepo(ctx, header.repository());
  if (!q) return q.error();
  auto& [quarantineDir, quarantined, cleanup] = *q;
  // Runs on every return below, so the quarantine is dropped on failure as well as after the
  // update.
  deferred removeQuarantine(cleanup);

  Result<std::string> repoPath = quarantined->Path(ctx);
  if (!repoPath) return repoPath.error();

  const ::ostrel::Repository* startRepository = nullptr;
  // A start repository equal to the target counts as none, so its branches are resolved locally
  // instead of over a remote connection.
  if (header.has_start_repository() &&
      (header.start_repository().storage_name() != header.repository().storage_name() ||
       header.start_repository().relative_path() != header.repository().relative_path())) {
    startRepository = &header.start_repository();
  }

  const git::ReferenceName targetBranch("refs/heads/" + header.branch_name());
  git::ObjectID targetCommit;
  // A missing branch is no error: targetCommit stays empty, and the code below reads that as "the
  // branch does not exist yet". Any other failure ends the call.
  Result<git::ObjectID> target =
      quarantined->ResolveRevision(ctx, git::Revision(Sprintf("%s^{commit}", targetBranch.String())));
  if (target) {
    targetCommit = *target;
  } else if (!Is(target.error(), git::ErrReferenceNotFound)) {
    return Errorf("resolve target branch commit: %w", target.error());
  }

  git::ObjectID parent;
  // start_sha wins over start_branch_name, which is not looked at when both are set.
  if (!header.start_sha().empty()) {
    parent = git::ObjectID(header.start_sha());
  } else {
    Result<git::ObjectID> resolved =
        resolveParentCommit(ctx, *quarantined, startRepository, targetBranch, targetCommit, header.start_branch_name());
    if (!resolved) return Errorf("resolve parent commit: %w", resolved.error());
    parent = *resolved;
  }
  // When the two are equal, the commit was just resolved here, or both are empty and there is
  // nothing to fetch. A start_sha on a new branch differs from the empty targetCommit and so is
  // checked.
  if (parent != targetCommit) {
    if (Error err = fetchMissingCommit(ctx, *quarantined, startRepository, parent)) {
      return Errorf("fetch missing commit: %w", err);
    }
  }

  Result<std::string> spoolDir = quarantined->StorageTempDir();
  if (!spoolDir) return spoolDir.error();
  // Declared first, so that it outlives the contents that use it.
  contentSpool spool(*spoolDir, kContentMemoryBudget);
  std::vector<pendingAction> actions;
  for (;;) {
    Result<UserCommitFilesRequest> msg = stream.Recv();
    if (!msg) {
      if (Is(msg.error(), ErrEOF)) break;
      return Errorf("receive request: %w", msg.error());
    }
    if (!msg->has_action()) return NewError("unhandled action payload type: <nil>");
    const UserCommitFilesAction& action = msg->action();
    if (action.has_header()) {
      actions.push_back(pendingAction{action.header(), std::make_unique<actionContent>(spool)});
    } else if (action.user_commit_files_action_payload_case() == UserCommitFilesAction::kContent) {
      if (actions.empty()) return NewError("content sent before action");
      // Content belongs to the latest action header. Header A, "ab", "c", header B gives A the
      // content "abc" and leaves B without any so far. Hence content ahead of the first header is
      // refused.
      if (Error err = actions.back().content->Append(action.content())) return err;
    } else {
      return NewError("unhandled action payload type: <nil>");
    }
  }

  Result<std::vector<commitAction>> commitActions = convertActions(ctx, actions, *quarantined, *repoPath);
  if (!commitActions) return commitActions.error();
  // The converted actions refer to content by blob ID, so the buffered contents can go before the
  // tree is built.
  actions.clear();

  Result<git::ObjectID> commit = userCommitFilesGit(ctx, gitConfig_, header, parent, *quarantined, *commitActions);
  if (!commit) {
    if (Is(commit.error(), localrepo::ErrDisallowedCharacters)) {
      return structerr::NewInvalidArgument("%s", errSignatureMissingNameOrEmail);
    }
    return commit.error();
  }

  // Must be asked before the reference update: afterwards the new branch would exist and
  // repo_created could never be true.
  Result<bool> hasBranches = quarantined->HasBranches(ctx);
  if (!hasBranches) return Errorf("was repo created: %w", hasBranches.error());

  // The value the branch is expected to hold when it is updated. Say it stands at B and start_sha
  // is A: with force this is B, and the new commit replaces B; without force it is A, which does
  // not match B. An explicit expected_old_oid overrides both.
  git::ObjectID oldOID;
  if (!header.expected_old_oid().empty()) {
    // Resolved in the repository itself, not through the quarantine that holds this call's new
    // objects.
    std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(header.repository());
    Result<git::ObjectID> expected =
        resolveExpectedOldObjectID(ctx, *repo, header.expected_old_oid(), zeroOldObjectID::meansAbsent);
    if (!expected) return expected.error();
    oldOID = *expected;
  } else if (targetCommit.empty()) {
    // The zero ID stands for a reference that does not exist, so the update is a creation.
    oldOID = objectHash.ZeroOID;
  } else if (header.force()) {
    oldOID = targetCommit;
  } else {
    oldOID = parent;
  }

  if (Error err = updater_->UpdateReference(ctx, header.repository(), &header.user(), quarantineDir.get(), targetBranch,
                                            *commit, oldOID)) {
    // Reference update failures become FailedPrecondition. Others are wrapped with %w, which lets
    // mapError still find a hook's refusal inside.
    if (As<hook::updateref::Error>(err) != nullptr) return structerr::NewFailedPrecondition("%w", err);
    return Errorf("update reference: %w", err);
  }

  OperationBranchUpdate* update = response.mutable_branch_update();
  update->set_commit_id(commit->String());
  update->set_repo_created(!*hasBranches);
  // Follows from the expected old value, so an expected_old_oid that resolves to the zero ID also
  // reports a created branch.
  update->set_branch_created(objectHash.IsZeroOID(oldOID));
  return Error();
}

// Picks the parent when no start_sha was given. With neither a start repository nor a start branch
// it is the target branch's own commit; an empty result means the new commit will have no parent.
Result<git::ObjectID> Server::resolveParentCommit(const Context& ctx, localrepo::Repo& quarantined,
                                                  const ::ostrel::Repository* startRepository,
                                                  const git::ReferenceName& targetBranch,
                                                  const git::ObjectID& targetCommit,
                                                  const std::string& startBranchName) const {
  if (startRepository == nullptr && startBranchName.empty()) return targetCommit;

  std::unique_ptr<remoterepo::Repo> remote;
  // Borrowed pointer to whichever repository is searched. The remote one is owned by remote,
  // declared outside the if so that it lives through the lookups below.
  gitcmd::Repository* lookup = &quarantined;
  std::string typeName = "*localrepo.Repo";
  if (startRepository != nullptr) {
    Result<std::unique_ptr<remoterepo::Repo>> opened = remoterepo::New(ctx, *startRepository, *conns_);
    if (!opened) return std::unexpected(Errorf("remote repository: %w", opened.error()));
    remote = std::move(*opened);
    lookup = remote.get();
    typeName = "*remoterepo.Repo";
  }

  Result<bool> hasBranches = lookup->HasBranches(ctx);
  if (!hasBranches) return std::unexpected(Errorf("has branches: %w", hasBranches.error()));
  // A repository without branches has nothing to start from, so the target's commit is used, even
  // if a start branch was named.
  if (!*hasBranches) return targetCommit;

  // With start branch "main" this looks up "refs/heads/main^{commit}"; with only a start
  // repository, the target branch's name is looked up there.
  const std::string branch = startBranchName.empty() ? targetBranch.String() : "refs/heads/" + startBranchName;
  const std::string revision = Sprintf("%s^{commit}", branch);
  Result<git::ObjectID> parent = lookup->ResolveRevision(ctx, git::Revision(revision));
  if (!parent) return std::unexpected(Errorf("resolving refish %q in %s: %w", revision, typeName, parent.error()));
  return *parent;
}

// Makes sure the parent can be read from the quarantined repository before a tree is built on it.
// The ^{commit} suffix also rejects an ID that names some other kind of object.
Error Server::fetchMissingCommit(const Context& ctx, localrepo::Repo& quarantined,
                                 const ::ostrel::Repository* startRepository, const git::ObjectID& commit) const {
  Result<git::ObjectID> found = quarantined.ResolveRevision(ctx, git::Revision(Sprintf("%s^{commit}", commit.String())));
  if (found) return Error();
  // Fetching is tried only if the commit is absent and another repository was named to get it
  // from. Otherwise the lookup error is returned, so an unknown start_sha in the same repository
  // fails here.
  if (Is(found.error(), git::ErrReferenceNotFound) && startRepository != nullptr) {
    localrepo::FetchOpts opts;
    opts.Tags = localrepo::FetchOptsTagsNone;
    if (Error err = quarantined.FetchInternal(ctx, *startRepository, {commit.String()}, opts)) {
      return Errorf("fetch parent commit: %w", err);
    }
    return Error();
  }
  return Errorf("lookup parent commit: %w", found.error());
}

}  // namespace ostrel::operations
