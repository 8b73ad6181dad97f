// UserCherryPick: the changes of one commit applied onto a branch as a new
// commit. The change is a three-way merge without a worktree whose base is
// the picked commit's first parent (the empty tree for a root commit); the
// commit is written into a quarantine and the branch moved by the updater
// with hooks as a web push.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/format.h"
#include "internal/git/localrepo/merge.h"
#include "internal/git/reference.h"
#include "internal/git/signature.h"
#include "internal/git/updateref/updateref.h"
#include "internal/ostrel/service/operations/expected_old_oid.h"
#include "internal/ostrel/service/operations/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::operations {

namespace {

// "+hhmm" or "-hhmm" as an offset from UTC.
Result<std::chrono::seconds> parseZoneOffset(std::string_view text) {
  // The length is tested first because the other conditions read text[0] and the characters after
  // it. Only the five-character form passes: "+0530" does, "+05:30" and "Z" do not.
  const bool valid = text.size() == 5 && (text[0] == '+' || text[0] == '-') &&
                     std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!valid) return std::unexpected(Errorf("invalid time zone offset: %q", std::string(text)));
  const int hours = (text[1] - '0') * 10 + (text[2] - '0');
  const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  // Four digits alone do not make a valid offset: "+0560" gets through the first check and is
  // refused here.
  if (minutes > 59) return std::unexpected(Errorf("invalid time zone offset: %q", std::string(text)));
  const std::chrono::seconds offset = std::chrono::hours(hours) + std::chrono::minutes(minutes);
  // The sign applies to hours and minutes together. "+0530" gives 5 * 3600 + 30 * 60 = 19800
  // seconds, "-0530" gives -19800.
  return text[0] == '-' ? -offset : offset;
}

// Strips blanks at both ends and leaves those inside alone, so "  Ann Lee " becomes "Ann Lee".
std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(kSpace);
  // Blank or empty text has no first character to start from, and substr with npos would throw.
  if (begin == std::string_view::npos) return "";
  // For "  Bob  " begin is 2 and the last non-blank is at 4, so the length is 4 - 2 + 1 = 3.
  return std::string(s.substr(begin, s.find_last_not_of(kSpace) - begin + 1));
}

}  // namespace

// The new commit is built completely in the quarantine before the branch is looked at for its old
// value. Up to the call of the updater nothing has changed in the repository itself, so a return
// before that only drops the quarantine.
Result<UserCherryPickResponse> Server::UserCherryPick(const Context& ctx, const UserCherryPickRequest& req) {
  if (Error err = validateCherryPickOrRevertRequest(ctx, *locator_, req)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  const git::ReferenceName reference("refs/heads/" + req.branch_name());
  if (Error err = validateReferenceName(reference)) return std::unexpected(err);

  auto q = quarantinedRepo(ctx, req.repository());
  if (!q) return std::unexpected(q.error());
  auto& [quarantineDir, quarantined, cleanup] = *q;
  deferred removeQuarantine(cleanup);

  // The start revision has two roles: the picked change is merged onto its tree, and it becomes
  // the new commit's parent.
  Result<git::ObjectID> start = fetchStartRevision(ctx, *quarantined, req);
  if (!start) return std::unexpected(start.error());

  // Must be read before the update. Afterwards a newly written branch would count too, and
  // repo_created could not be told.
  Result<bool> hasBranches = quarantined->HasBranches(ctx);
  if (!hasBranches) return std::unexpected(structerr::NewInternal("has branches: %w", hasBranches.error()));

  // Built ahead of the merge, so that a user with an unknown time zone is refused before that work
  // is done.
  Result<git::Signature> committer = git::SignatureFromRequest(req);
  if (!committer) return std::unexpected(structerr::NewInvalidArgument("%w", committer.error()));

  // The cat-file layer refuses an ID holding a newline or NUL with
  // InvalidArgument, which passes through "cherry pick: %w".
  Result<GitCommit> picked = quarantined->ReadCommit(ctx, git::Revision(req.commit().id()));
  if (!picked) {
    if (Is(picked.error(), localrepo::ErrObjectNotFound)) {
      return std::unexpected(
          structerr::NewNotFound("cherry-pick: commit lookup: commit not found: %q", req.commit().id()));
    }
    return std::unexpected(Errorf("cherry pick: %w", picked.error()));
  }

  // The offset is kept next to the seconds so that the new commit shows the author's date in the
  // author's own zone.
  Result<std::chrono::seconds> authorOffset = parseZoneOffset(picked->author().timezone());
  if (!authorOffset) return std::unexpected(Errorf("get cherry commit location: %w", authorOffset.error()));
  git::ZonedTime authorDate{std::chrono::sys_seconds(std::chrono::seconds(picked->author().date().seconds())),
                            *authorOffset};

  Result<git::ObjectHash> hash = quarantined->ObjectHash(ctx);
  if (!hash) return std::unexpected(structerr::NewInternal("detecting object hash: %w", hash.error()));

  // The base is the first parent; a root commit has none, and against the
  // empty tree its whole content is the change.
  const git::Revision base(picked->parent_ids().empty() ? hash->EmptyTreeOID.String() : picked->id() + "^");
  // The start revision and the picked commit are the two sides. With the picked commit's parent as
  // base, the result is the start tree plus what the picked commit changed; for a merge commit,
  // "^" selects its first parent.
  auto [tree, mergeErr] = quarantined->MergeTree(
      ctx, start->String(), picked->id(), {localrepo::WithMergeBase(base), localrepo::WithConflictingFileNamesOnly()});
  if (mergeErr) {
    // Only a conflict is reported with a detail listing the files. Other merge errors are wrapped
    // and passed on.
    if (const auto* conflict = As<localrepo::MergeTreeConflictError>(mergeErr)) {
      UserCherryPickError detail;
      for (const std::string& path : conflict->ConflictedFiles()) {
        detail.mutable_cherry_pick_conflict()->add_conflicting_files(path);
      }
      return std::unexpected(structerr::NewFailedPrecondition("cherry pick: %w", mergeErr).WithDetail(detail));
    }
    return std::unexpected(Errorf("cherry-pick command: %w", mergeErr));
  }

  // MergeTree returns a tree ID, so the start commit is reduced to its tree with "^{tree}" for the
  // comparison. Equal trees mean the pick would add an empty commit.
  Result<git::ObjectID> oldTree = quarantined->ResolveRevision(ctx, git::Revision(start->String() + "^{tree}"));
  if (!oldTree) return std::unexpected(Errorf("resolve old tree: %w", oldTree.error()));
  if (*oldTree == tree) {
    UserCherryPickError detail;
    // The call is made for its side effect: it marks the detail's message as present, though there
    // is nothing to fill in.
    detail.mutable_changes_already_applied();
    return std::unexpected(structerr::NewFailedPrecondition("cherry-pick: could not apply because the result was empty")
                               .WithDetail(detail));
  }

  // The start revision is the sole parent, so picking a merge commit gives an ordinary commit.
  localrepo::WriteCommitConfig commit;
  commit.TreeID = tree;
  commit.Parents = {*start};
  git::Signature author{picked->author().name(), picked->author().email(), authorDate};
  // Name and e-mail replace the author only together, and then the committer's time replaces the
  // picked date as well. With just one of them the picked author stays in full.
  if (!req.commit_author_name().empty() && !req.commit_author_email().empty()) {
    author = {trimSpace(req.commit_author_name()), trimSpace(req.commit_author_email()), committer->When};
  }
  setAuthorAndCommitter(commit, author, *committer);
  commit.Message = req.message();
  commit.Sign = req.sign();
  commit.GitConfig = gitConfig_;
  Result<git::ObjectID> newCommit = quarantined->WriteCommit(ctx, std::move(commit));
  if (!newCommit) return std::unexpected(Errorf("write commit: %w", newCommit.error()));

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());
  Result<branchOldValue> old =
      resolveBranchOldValue(ctx, *repo, *quarantined, *hash, reference, req.expected_old_oid());
  if (!old) return std::unexpected(old.error());
  const auto [oldValue, branchCreated] = *old;

  // A dry run answers what the pick would do but leaves the branch alone:
  // its "new value" is the start revision, and no hook runs.
  const git::ObjectID newValue = req.dry_run() ? *start : *newCommit;

  // A new branch has no old commit to compare with. Otherwise the start may lie on another line of
  // history, and moving the branch there would drop commits. The dry run's start revision gives
  // the same verdict, being the new commit's only parent and counting as its own ancestor.
  if (!branchCreated) {
    Result<bool> ancestor =
        quarantined->IsAncestor(ctx, git::Revision(oldValue.String()), git::Revision(newValue.String()));
    if (!ancestor) return std::unexpected(structerr::NewInternal("checking for ancestry: %w", ancestor.error()));
    if (!*ancestor) {
      UserCherryPickError detail;
      detail.mutable_target_branch_diverged()->set_parent_revision(oldValue.String());
      detail.mutable_target_branch_diverged()->set_child_revision(newValue.String());
      return std::unexpected(structerr::NewFailedPrecondition("cherry-pick: branch diverged").WithDetail(detail));
    }
  }

  // The updater compares oldValue with the reference once more. That catches a branch which moved
  // in the meantime, and an expected value that is an ancestor of the tip but not the tip itself.
  if (!req.dry_run()) {
    if (Error err = updater_->UpdateReference(ctx, req.repository(), &req.user(), quarantineDir.get(), reference,
                                              newValue, oldValue)) {
      if (const auto* custom = As<hook::updateref::CustomHookError>(err)) {
        std::string message = custom->Message();
        // One line feed at the end is removed, so "no picking\n" is reported as "no picking";
        // further ones stay.
        if (message.ends_with('\n')) message.pop_back();
        UserCherryPickError detail;
        detail.mutable_access_check()->set_error_message(message);
        return std::unexpected(structerr::NewFailedPrecondition("access check failed").WithDetail(detail));
      }
      // A reference that no longer has the expected value is FailedPrecondition, since a caller
      // can act on it; other failures are Internal.
      if (Is(err, localrepo::ErrMismatchingState) || As<updateref::MismatchingStateError>(err) != nullptr) {
        return std::unexpected(structerr::NewFailedPrecondition("update reference with hooks: %w", err));
      }
      return std::unexpected(structerr::NewInternal("update reference with hooks: %w", err));
    }
  }

  UserCherryPickResponse response;
  OperationBranchUpdate* update = response.mutable_branch_update();
  update->set_commit_id(newValue.String());
  // A dry run creates nothing, and says so.
  update->set_branch_created(branchCreated && !req.dry_run());
  // Relies on the state read before the update: the repository counts as created if it had no
  // branch then.
  update->set_repo_created(!*hasBranches && !req.dry_run());
  return response;
}

}  // namespace ostrel::operations
