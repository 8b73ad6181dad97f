// UserUpdateSubmodule: a submodule entry of a branch's tree pointed at
// another commit, committed on top of the branch and moved in by the
// updater with hooks, as a web push.
#include <string>

#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/git/localrepo/tree.h"
#include "internal/git/reference.h"
#include "internal/git/signature.h"
#include "internal/ostrel/service/operations/expected_old_oid.h"
#include "internal/ostrel/service/operations/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::operations {

namespace {

// This text is both the client's message and the mark by which UserUpdateSubmodule recognises the
// failure, so the two uses have to share one constant.
constexpr char kInvalidSubmodulePath[] = "Invalid submodule path";

// "The submodule %s is already at %s": the entry already points at the
// requested commit. The handler recognises it by its text.
class submoduleAlreadyAtError final : public ErrorNode {
 public:
  submoduleAlreadyAtError(std::string submodulePath, std::string commitSha)
      : submodulePath(std::move(submodulePath)), commitSha(std::move(commitSha)) {}
  std::string Message() const override { return Sprintf("The submodule %s is already at %s", submodulePath, commitSha); }
  std::string TypeName() const override { return "operations.submoduleAlreadyAtError"; }

 private:
  std::string submodulePath;
  std::string commitSha;
};

// The "submodule: " prefix reaches only the log; the handler answers the client with the bare
// constant.
Error invalidSubmodulePath() { return Errorf("submodule: %s", kInvalidSubmodulePath); }

// Needs the repository's object hash, because the valid length of a commit ID depends on it: 40
// hex digits for SHA-1, 64 for SHA-256. ValidateHex returns an error, so a true result means a
// malformed ID.
Error validateUserUpdateSubmoduleRequest(const UserUpdateSubmoduleRequest& req, const git::ObjectHash& hash) {
  if (!req.has_user()) return NewError("empty User");
  if (req.commit_sha().empty()) return NewError("empty CommitSha");
  if (hash.ValidateHex(req.commit_sha())) return NewError("invalid CommitSha");
  if (req.branch().empty()) return NewError("empty Branch");
  if (req.submodule().empty()) return NewError("empty Submodule");
  if (req.commit_message().empty()) return NewError("empty CommitMessage");
  return Error();
}

// The new commit: the branch's tree with the submodule entry changed, on
// top of the branch. The branch is read once, by its full name, so that
// tree and parent come from the same commit: its short name would let Git
// find a tag or another reference of that name first.
Result<git::ObjectID> updateSubmodule(const Context& ctx, localrepo::Repo& quarantined,
                                      const UserUpdateSubmoduleRequest& req) {
  const git::ReferenceName branch("refs/heads/" + req.branch());
  Result<git::ObjectID> parent = quarantined.ResolveRevision(ctx, git::Revision(Sprintf("%s^{commit}", branch.String())));
  if (!parent) {
    // A branch that does not resolve is reported like a bad path, so the client sees one answer
    // for both.
    if (Is(parent.error(), git::ErrReferenceNotFound)) return std::unexpected(invalidSubmodulePath());
    return std::unexpected(Errorf("resolving submodule branch: %w", parent.error()));
  }

  // Read recursively so that Modify can walk down to a nested entry such as "deps/lib", and by the
  // parent's ID, so that a branch moving now cannot pair one commit's tree with another as parent.
  Result<localrepo::TreeEntry> root =
      quarantined.ReadTree(ctx, git::Revision(parent->String()), {localrepo::WithRecursive()});
  if (!root) {
    if (Is(root.error(), git::ErrReferenceNotFound)) return std::unexpected(invalidSubmodulePath());
    return std::unexpected(Errorf("error reading tree: %w", root.error()));
  }

  // The entry's own refusals pass unchanged; of the walk's, a missing entry
  // or a path climbing out is an invalid path like any other.
  Error entryErr;
  // The callback changes the entry in place. Its refusals are also kept in entryErr, outside the
  // walk, so that they can be told from the errors of Modify itself.
  Error err = root->Modify(req.submodule(), [&](localrepo::TreeEntry& entry) -> Error {
    // A file or directory at the path is refused; otherwise its ID would be replaced by that of a
    // commit.
    if (entry.Type != localrepo::ObjectType::Submodule) {
      entryErr = invalidSubmodulePath();
    } else if (entry.OID.String() == req.commit_sha()) {
      entryErr = Error(submoduleAlreadyAtError(req.submodule(), req.commit_sha()));
    } else {
      // Only the form of the ID has been checked. The commit belongs to the submodule's own
      // repository, so it is not looked up in this one.
      entry.OID = git::ObjectID(req.commit_sha());
      return Error();
    }
    return entryErr;
  });
  // Tested before err, since a refusal by the callback would otherwise come back under the
  // "modifying tree" text.
  if (entryErr) return std::unexpected(entryErr);
  if (err) {
    if (Is(err, localrepo::ErrEntryNotFound) || Is(err, localrepo::ErrPathTraversal)) {
      return std::unexpected(invalidSubmodulePath());
    }
    return std::unexpected(Errorf("modifying tree: %w", err));
  }

  // Stores the changed trees in the quarantine. It has to come before root->OID is used below, as
  // the commit must name the tree with the new entry and not the one that was read.
  if (Error err = root->Write(ctx, quarantined)) return std::unexpected(Errorf("writing tree: %w", err));

  Result<git::Signature> signature = git::SignatureFromRequest(req);
  if (!signature) return std::unexpected(structerr::NewInvalidArgument("%w", signature.error()));

  // Never signed, and none of the server's git settings apply.
  localrepo::WriteCommitConfig commitConfig;
  commitConfig.TreeID = root->OID;
  commitConfig.Parents = {*parent};
  commitConfig.Message = req.commit_message();
  // The requesting user is both author and committer, with one signature and so one instant for
  // the two.
  setAuthorAndCommitter(commitConfig, *signature, *signature);
  Result<git::ObjectID> commit = quarantined.WriteCommit(ctx, std::move(commitConfig));
  if (!commit) return std::unexpected(Errorf("creating commit %w", commit.error()));
  return *commit;
}

}  // namespace

// Validation is split: the repository is checked before a quarantine is made for it, the other
// fields only afterwards, because checking the commit ID takes the hash read from the opened
// repository.
Result<UserUpdateSubmoduleResponse> Server::UserUpdateSubmodule(const Context& ctx,
                                                                const UserUpdateSubmoduleRequest& request) {
  if (Error err = validateRepository(ctx, *locator_, request)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }

  auto q = quarantinedRepo(ctx, request.repository());
  if (!q) return std::unexpected(q.error());
  auto& [quarantineDir, quarantined, cleanup] = *q;
  // Also runs after success. There is no Migrate call here: the directory is handed to the
  // updater, and whatever fails before that is discarded with the quarantine.
  deferred removeQuarantine(cleanup);

  Result<git::ObjectHash> hash = quarantined->ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));
  if (Error err = validateUserUpdateSubmoduleRequest(request, *hash)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  const git::ReferenceName reference("refs/heads/" + request.branch());
  if (Error err = validateReferenceName(reference)) return std::unexpected(err);

  Result<std::vector<git::Reference>> branches = quarantined->GetBranches(ctx);
  if (!branches) return std::unexpected(structerr::NewInternal("get branches: %w", branches.error()));
  // Checked before the branch is looked up, so that a repository without branches gets its own
  // answer and not "Cannot find branch".
  if (branches->empty()) return std::unexpected(structerr::NewFailedPrecondition("Repository is empty"));

  git::ObjectID oldOID;
  // oldOID is the value the updater is told the branch should have; it does not choose the new
  // commit's parent. If the client expects A while the branch is at B, updateSubmodule still
  // builds on B and the updater receives A. Without an expected value, the branch's present commit
  // is used.
  if (!request.expected_old_oid().empty()) {
    Result<git::ObjectID> expected =
        resolveExpectedOldObjectID(ctx, *quarantined, request.expected_old_oid(), zeroOldObjectID::refused);
    if (!expected) return std::unexpected(expected.error());
    oldOID = *expected;
  } else {
    Result<git::ObjectID> current = quarantined->ResolveRevision(ctx, reference.Revision());
    if (!current) {
      if (Is(current.error(), git::ErrReferenceNotFound)) {
        return std::unexpected(structerr::NewInvalidArgument("Cannot find branch"));
      }
      return std::unexpected(structerr::NewInternal("resolving revision: %w", current.error()));
    }
    oldOID = *current;
  }

  Result<git::ObjectID> commit = updateSubmodule(ctx, *quarantined, request);
  if (!commit) {
    const std::string text(utf8::TrimSpace(commit.error().Message()));
    // Matches a missing branch, a missing entry, an entry that is no submodule and a path climbing
    // out of the tree. The client cannot tell them apart; the log line keeps the original error.
    if (text.find(kInvalidSubmodulePath) != std::string::npos) {
      logger_.WithError(commit.error()).ErrorContext(ctx, "UserUpdateSubmodule: submodule subcommand failure");
      UserUpdateSubmoduleError detail;
      detail.mutable_path_error()->set_path(request.submodule());
      detail.mutable_path_error()->set_error_type(PathError::ERROR_TYPE_INVALID_PATH);
      return std::unexpected(structerr::NewInvalidArgument("%s", kInvalidSubmodulePath).WithDetail(detail));
    }
    // Here the error's own text goes to the client, since it names the path and the commit already
    // in place. Rewording submoduleAlreadyAtError would send this case to the Internal return
    // below.
    if (text.find("is already at") != std::string::npos) {
      UserUpdateSubmoduleError detail;
      detail.mutable_path_error()->set_path(request.submodule());
      detail.mutable_path_error()->set_error_type(PathError::ERROR_TYPE_PATH_EXISTS);
      return std::unexpected(structerr::NewInvalidArgument("%s", text).WithDetail(detail));
    }
    return std::unexpected(structerr::NewInternal("submodule subcommand: %w", commit.error()));
  }

  // The branch moves only here; each earlier return leaves it where it was. The updater gets the
  // quarantine along with the old and new IDs, as the new commit and trees exist only there so
  // far.
  if (Error err = updater_->UpdateReference(ctx, request.repository(), &request.user(), quarantineDir.get(),
                                            reference, *commit, oldOID)) {
    UserUpdateSubmoduleError detail;
    // A refusal by a custom hook becomes PermissionDenied and a failed reference update
    // FailedPrecondition, each with its own detail. Anything else is Internal and carries no
    // detail from here.
    if (const auto* custom = As<hook::updateref::CustomHookError>(err)) {
      *detail.mutable_custom_hook() = custom->Proto();
      return std::unexpected(structerr::NewPermissionDenied("%s", custom->Message()).WithDetail(detail));
    }
    if (const auto* failed = As<hook::updateref::Error>(err)) {
      *detail.mutable_reference_update() = failed->Proto();
      return std::unexpected(structerr::NewFailedPrecondition("%s", failed->Message()).WithDetail(detail));
    }
    return std::unexpected(structerr::NewInternal("updating ref with hooks: %w", err));
  }

  UserUpdateSubmoduleResponse response;
  response.mutable_branch_update()->set_commit_id(commit->String());
  return response;
}

}  // namespace ostrel::operations
