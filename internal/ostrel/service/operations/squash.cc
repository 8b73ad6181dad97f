// UserSquash: one commit holding the combined changes of a range, written
// on top of the range's start. No reference changes and no hook runs; the
// servers of a replicated repository agree on the new commit's ID through
// three votes, the quarantine moving into the repository between the
// second and the third.
#include <google/protobuf/timestamp.pb.h>

#include <chrono>
#include <string>

#include "internal/base/format.h"
#include "internal/git/localrepo/merge.h"
#include "internal/ostrel/service/operations/server.h"
#include "internal/ostrel/transaction/voting.h"
#include "internal/structerr/structerr.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::operations {

namespace {

// The checks stop at the first failure, so a request with several gaps reports only one of them.
// Both revisions are tested for emptiness alone; whether they name commits is settled in
// userSquash, and a bad author time zone likewise passes here and fails when the signature is
// built.
Error validateUserSquashRequest(const Context& ctx, const storages::Locator& locator, const UserSquashRequest& req) {
  if (Error err = validateRepository(ctx, locator, req)) return err;
  if (!req.has_user()) return NewError("empty User");
  if (req.user().name().empty()) return NewError("empty user name");
  if (req.user().email().empty()) return NewError("empty user email");
  if (req.start_sha().empty()) return NewError("empty StartSha");
  if (req.end_sha().empty()) return NewError("empty EndSha");
  if (req.commit_message().empty()) return NewError("empty CommitMessage");
  if (!req.has_author()) return NewError("empty Author");
  if (req.author().name().empty()) return NewError("empty author name");
  if (req.author().email().empty()) return NewError("empty author email");
  return Error();
}

// err with the revision that failed to resolve as detail.
structerr::Error withUnresolvedRevision(structerr::Error err, const std::string& revision) {
  UserSquashError detail;
  detail.mutable_resolve_revision()->set_revision(revision);
  return err.WithDetail(detail);
}

}  // namespace

Result<UserSquashResponse> Server::UserSquash(const Context& ctx, const UserSquashRequest& request) {
  if (Error err = validateUserSquashRequest(ctx, *locator_, request)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  Result<std::string> squashed = userSquash(ctx, request);
  // Internal is only the fallback. A code and detail set inside userSquash survive this %w
  // wrapping, so a conflict still reaches the client as FailedPrecondition.
  if (!squashed) return std::unexpected(structerr::NewInternal("%w", squashed.error()));
  UserSquashResponse response;
  response.set_squash_sha(*squashed);
  return response;
}

Result<std::string> Server::userSquash(const Context& ctx, const UserSquashRequest& request) const {
  auto q = quarantinedRepo(ctx, request.repository());
  if (!q) return std::unexpected(structerr::NewInternal("creating quarantine: %w", q.error()));
  auto& [quarantineDir, quarantined, cleanup] = *q;
  // Runs on every return below, so a request that fails before Migrate leaves none of its new
  // objects in the repository.
  deferred removeQuarantine(cleanup);

  // The ^{commit} suffix peels an annotated tag to its commit and makes a tree or blob fail here,
  // instead of later in the merge.
  Result<git::ObjectID> start =
      quarantined->ResolveRevision(ctx, git::Revision(Sprintf("%s^{commit}", request.start_sha())));
  if (!start) {
    return std::unexpected(withUnresolvedRevision(
        structerr::NewInvalidArgument("resolving start revision: %w", start.error()), request.start_sha()));
  }
  Result<git::ObjectID> end = quarantined->ResolveRevision(ctx, git::Revision(Sprintf("%s^{commit}", request.end_sha())));
  if (!end) {
    return std::unexpected(withUnresolvedRevision(
        structerr::NewInvalidArgument("resolving end revision: %w", end.error()), request.end_sha()));
  }

  Result<git::Signature> committer = git::SignatureFromRequest(request);
  if (!committer) return std::unexpected(structerr::NewInvalidArgument("%w", committer.error()));

  // The author signs at the committer's instant, in the author's own zone:
  // the committer's whole seconds handed over again, so that an absent
  // timestamp is not read from the clock a second time.
  google::protobuf::Timestamp instant;
  // floor rounds towards the earlier second on both sides of the epoch: half a second before it
  // gives -1, where plain truncation would give 0.
  instant.set_seconds(
      std::chrono::floor<std::chrono::seconds>(committer->When.Time).time_since_epoch().count());
  Result<git::Signature> author = git::SignatureFromParts(&instant, &request.author());
  if (!author) return std::unexpected(structerr::NewInvalidArgument("%w", author.error()));

  std::string message = request.commit_message();
  // A message that already ends in a line feed is kept as it is: "squashed" gains one, while
  // "two\n\n" stays unchanged.
  if (!message.ends_with('\n')) message.push_back('\n');

  // The resolved IDs are passed, not the request's text, so a branch name that moves meanwhile
  // cannot change what is merged. With squash set, start is the new commit's only parent.
  Result<std::string> commit = merge(ctx, *quarantined, *author, *committer, message, start->String(), end->String(),
                                     /*squash=*/true, request.sign());
  if (!commit) {
    if (const auto* conflict = As<localrepo::MergeTreeConflictError>(commit.error())) {
      UserSquashError detail;
      for (const auto& file : conflict->ConflictingFileInfo) {
        detail.mutable_rebase_conflict()->add_conflicting_files(file.FileName);
      }
      // Start goes in before end; clients read the pair by position, since the detail does not
      // label them.
      detail.mutable_rebase_conflict()->add_conflicting_commit_ids(start->String());
      detail.mutable_rebase_conflict()->add_conflicting_commit_ids(end->String());
      return std::unexpected(structerr::NewFailedPrecondition("squashing commits: %w", commit.error()).WithDetail(detail));
    }
    return std::unexpected(commit.error());
  }

  // One value serves all three votes. It is derived from the commit ID, which covers tree, parent,
  // signatures and message, so servers that differ in any of these vote differently.
  const voting::Vote vote = voting::VoteFromData(*commit);
  if (Error err = transaction::VoteOnContext(ctx, *txManager_, vote, voting::Phase::Preparing)) {
    return std::unexpected(structerr::NewAborted("preparing vote on squashed commit: %w", err));
  }
  // This is the last point at which a refusal leaves the repository without the new commit.
  if (Error err = transaction::VoteOnContext(ctx, *txManager_, vote, voting::Phase::Prepared)) {
    return std::unexpected(structerr::NewAborted("prepared vote on squashed commit: %w", err));
  }
  // Migrating before the final vote means that a server which failed to store the objects returns
  // without casting its committed vote.
  if (Error err = quarantineDir->Migrate(ctx)) {
    return std::unexpected(structerr::NewInternal("migrating quarantine directory: %w", err));
  }
  // A refusal here still fails the call with Aborted, but the objects have already moved: the
  // commit stays in the repository with no reference pointing at it.
  if (Error err = transaction::VoteOnContext(ctx, *txManager_, vote, voting::Phase::Committed)) {
    return std::unexpected(structerr::NewAborted("committing vote on squashed commit: %w", err));
  }
  return *commit;
}

}  // namespace ostrel::operations
