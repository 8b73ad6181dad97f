// The writers of the ref service: DeleteRefs and UpdateReferences, each one
// reference transaction through its own `update-ref` process.
//
// DeleteRefs votes itself, on the names it deletes, before locking, after
// locking and after committing. UpdateReferences leaves the votes to Git's
// reference-transaction hook, which the Updater configures and which votes
// with the router while Git prepares and commits.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/reference.h"
#include "internal/git/updateref/updateref.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/service/ref/server.h"
#include "internal/ostrel/transaction/voting.h"
#include "internal/structerr/structerr.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::ref {
namespace {

// Checks that the request names its references in exactly one way, either as a list to delete or
// as prefixes to keep. Only emptiness is looked at here; the format of the names is judged later
// in DeleteRefs, where the bad ones can be returned together in an error detail.
Error validateDeleteRefRequest(const DeleteRefsRequest& request) {
  if (!request.except_with_prefix().empty() && !request.refs().empty()) {
    return NewError("ExceptWithPrefix and Refs are mutually exclusive");
  }
  if (request.except_with_prefix().empty() && request.refs().empty()) return NewError("empty ExceptWithPrefix and Refs");
  for (const std::string& prefix : request.except_with_prefix()) {
    // Every name starts with the empty string, so an empty prefix would keep all references and
    // turn the call into one that deletes nothing.
    if (prefix.empty()) return NewError("empty prefix for exclusion");
  }
  for (const std::string& ref : request.refs()) {
    if (ref.empty()) return NewError("empty ref");
  }
  return nullptr;
}

// Whether name may be deleted: a valid revision, and a full name under
// "refs/". "HEAD" and other names outside it are refused: deleting HEAD
// itself leaves a directory Git no longer takes for a repository.
bool deletableName(const std::string& name) {
  // ValidateRevision returns an error, so the negation means a valid name. The size check refuses
  // the bare "refs/", which the prefix check alone lets through.
  return !git::ValidateRevision(name) && name.starts_with("refs/") && name.size() > std::string_view("refs/").size();
}

}  // namespace

Result<DeleteRefsResponse> server::DeleteRefs(const Context& ctx, const DeleteRefsRequest& request) {
  if (Error err = validateRepository(ctx, request)) return std::unexpected(structerr::NewInvalidArgument("%w", err));
  if (Error err = validateDeleteRefRequest(request)) return std::unexpected(structerr::NewInvalidArgument("%w", err));

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());

  std::vector<std::string> names;
  if (!request.refs().empty()) {
    names.assign(request.refs().begin(), request.refs().end());
  } else {
    // The names are a snapshot taken before the transaction starts: a reference created after this
    // listing is not deleted.
    Result<std::vector<git::Reference>> refs = repo->GetReferences(ctx);
    if (!refs) return std::unexpected(structerr::NewInternal("%w", refs.error()));
    for (const git::Reference& ref : *refs) {
      const std::string name = ref.Name.String();
      bool kept = false;
      // A plain comparison of the full name's beginning, not of path components: "refs/heads/ma"
      // keeps both refs/heads/main and refs/heads/master.
      for (const std::string& prefix : request.except_with_prefix()) kept = kept || name.starts_with(prefix);
      if (!kept) names.push_back(name);
    }
  }

  // Without dereferencing, deleting a symbolic reference removes that reference and not the one it
  // points to.
  Result<std::unique_ptr<updateref::Updater>> updater = updateref::New(ctx, *repo, {updateref::WithNoDeref()});
  if (!updater) {
    if (Is(updater.error(), gitcmd::ErrInvalidArg)) {
      return std::unexpected(structerr::NewInvalidArgument("%w", updater.error()));
    }
    return std::unexpected(structerr::NewInternal("%w", updater.error()));
  }

  // The steps run in a lambda so that each early return still passes through the Close below.
  Error err = [&]() -> Error {
    InvalidRefFormatError invalid;
    for (const std::string& name : names) {
      // All bad names are gathered before the process starts. A single one refuses the whole call,
      // and the client learns of all of them at once.
      if (!deletableName(name)) invalid.add_refs(name);
    }
    if (invalid.refs_size() > 0) {
      DeleteRefsError detail;
      *detail.mutable_invalid_format() = std::move(invalid);
      return structerr::NewInvalidArgument("invalid references").WithDetail(detail);
    }

    Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
    if (!hash) return structerr::NewInternal("detecting object hash: %w", hash.error());

    if (Error err = (*updater)->Start()) return structerr::NewInternal("start reference transaction: %w", err);
    std::unique_ptr<voting::VoteHash> voteHash = voting::NewVoteHash();
    for (const std::string& name : names) {
      // The all-zero ID as the new value is how update-ref is told to delete. Its length depends
      // on the repository's object format, which is why the hash is detected first.
      if (Error err = (*updater)->Update(git::ReferenceName(name), hash->ZeroOID, git::ObjectID(""))) {
        return structerr::NewInternal("unable to delete refs: %w", err);
      }
      // The newline separates the names: without it, refs/heads/a followed by refs/heads/b would
      // hash like the single name refs/heads/arefs/heads/b. The order counts as well, so the same
      // names in another order give another vote.
      if (Error err = voteHash->Write(name + "\n")) return structerr::NewInternal("could not update vote hash: %w", err);
    }
    Result<voting::Vote> vote = voteHash->Vote();
    if (!vote) return structerr::NewInternal("could not compute vote: %w", vote.error());

    // Casts the same vote for whichever phase is given. The check for a manager sits inside the
    // callback, so its absence is an error only when the callback runs.
    auto castVote = [&](voting::Phase phase) -> Error {
      return transaction::RunOnContext(ctx, [&](const txinfo::Transaction&) -> Error {
        if (!txManager_) return NewError("no transaction manager");
        return transaction::VoteOnContext(ctx, *txManager_, *vote, phase);
      });
    };

    if (Error err = castVote(voting::Phase::Preparing)) return structerr::NewInternal("preparing vote: %w", err);

    if (Error err = (*updater)->Prepare()) {
      if (const auto* conflict = As<updateref::FileDirectoryConflictError>(err)) {
        DeleteRefsError detail;
        detail.mutable_reference_conflict()->set_existing_reference_name(conflict->ExistingReferenceName);
        detail.mutable_reference_conflict()->set_conflicting_reference_name(conflict->ConflictingReferenceName);
        return structerr::NewFailedPrecondition("unable to prepare: %w", err).WithDetail(detail);
      }
      if (const auto* locked = As<updateref::AlreadyLockedError>(err)) {
        DeleteRefsError detail;
        detail.mutable_references_locked()->add_refs(locked->ReferenceName);
        return structerr::NewAborted("cannot lock references").WithDetail(detail);
      }
      if (Is(err, updateref::ErrPackedRefsLocked)) {
        DeleteRefsError detail;
        // Calling the mutable accessor is enough to mark this detail as set. Its list stays empty,
        // because the lock on the packed references belongs to no single reference.
        detail.mutable_references_locked();
        return structerr::NewAborted("cannot lock references").WithDetail(detail);
      }
      return structerr::NewInternal("unable to prepare: %w", err);
    }

    // The references are locked but unchanged at this point, so a failed vote can still abandon
    // the deletion through Close.
    if (Error err = castVote(voting::Phase::Prepared)) return structerr::NewInternal("prepared vote: %w", err);
    if (Error err = (*updater)->Commit()) return structerr::NewInternal("unable to commit: %w", err);
    // The deletion is already committed: a failure here is reported to the client but brings no
    // reference back.
    if (Error err = castVote(voting::Phase::Committed)) return structerr::NewInternal("committing vote: %w", err);
    return nullptr;
  }();

  // Closing abandons a transaction that was not committed; its failure
  // matters only to a call that was going to succeed.
  Error closeErr = (*updater)->Close();
  if (err) return std::unexpected(err);
  if (closeErr) return std::unexpected(Errorf("close updater: %w", closeErr));
  return DeleteRefsResponse();
}

// Applies a stream of updates as one transaction. The first request names the repository, each
// request is checked and queued in order, and the commit comes after the stream has ended, so an
// error in a late request leaves the earlier updates unapplied.
Error server::UpdateReferences(rpc::ServerReader<UpdateReferencesRequest, UpdateReferencesResponse>& stream) {
  const Context& ctx = stream.context();
  Result<UpdateReferencesRequest> first = stream.Recv();
  if (!first) return Errorf("receiving initial request: %w", first.error());
  if (Error err = validateRepository(ctx, *first)) return err;

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(first->repository());
  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());
  // Cleared once the repository has been built from it, so that the first request can go through
  // the same loop as the others, which refuses a request with a repository.
  first->clear_repository();

  Result<std::string> repoPath = repo->Path(ctx);
  if (!repoPath) return Errorf("getting repository path: %w", repoPath.error());

  // The requests are read ahead until they hold enough updates for the
  // prepared transaction to be synced once rather than reference by
  // reference, which must be decided before Git starts; they are checked
  // in their order below, and a receive failure met ahead is answered once
  // the requests before it have been.
  std::deque<UpdateReferencesRequest> ahead;
  // Counted before the move on the next line, which leaves the first request unspecified.
  size_t updates = first->updates_size();
  ahead.push_back(std::move(*first));
  bool ended = false;
  Error receiveErr;
  // A first request without updates skips the reading ahead and is refused in the loop below; one
  // that reaches the threshold alone needs none. The count is a lower bound, as more requests may
  // follow once the threshold is met.
  while (updates > 0 && updates < updateref::kSyncedPrepareMinUpdates) {
    Result<UpdateReferencesRequest> next = stream.Recv();
    if (!next) {
      if (Is(next.error(), ErrEOF)) {
        ended = true;
      } else {
        receiveErr = next.error();
      }
      break;
    }
    // A request that will be refused ends the reading ahead, so that
    // empty ones cannot pile up in memory.
    const bool refused = next->updates().empty() || next->has_repository();
    updates += next->updates_size();
    // A request due to be refused is queued too, so that its error comes after those of the
    // requests before it.
    ahead.push_back(std::move(*next));
    if (refused) break;
  }
  // The next request to apply, nothing at the stream's end.
  auto nextRequest = [&]() -> Result<std::optional<UpdateReferencesRequest>> {
    // The order of these checks matters: queued requests come first, then the receive failure or
    // the end met while reading ahead, and the stream is read again only if neither was met.
    if (!ahead.empty()) {
      UpdateReferencesRequest request = std::move(ahead.front());
      ahead.pop_front();
      return request;
    }
    if (receiveErr) return std::unexpected(receiveErr);
    if (ended) return std::nullopt;
    Result<UpdateReferencesRequest> next = stream.Recv();
    if (!next) {
      if (Is(next.error(), ErrEOF)) return std::nullopt;
      return std::unexpected(next.error());
    }
    return std::move(*next);
  };

  // The update-ref process belongs to the call: it ends with the call's
  // context, which abandons a transaction that was not committed.
  Result<std::unique_ptr<updateref::Updater>> updater =
      updateref::New(ctx, *repo, {updateref::WithSyncedPrepare(*repoPath, updates)});
  if (!updater) return Errorf("creating updater: %w", updater.error());
  if (Error err = (*updater)->Start()) return Errorf("starting updater: %w", err);

  Result<std::optional<UpdateReferencesRequest>> current = nextRequest();
  for (;;) {
    if (!current) return Errorf("receiving subsequent request: %w", current.error());
    if (!*current) break;
    // Refers into current, so it is valid just until current is assigned at the end of the loop.
    UpdateReferencesRequest& request = **current;
    if (request.has_repository()) return structerr::NewInvalidArgument("repository set in subsequent request");
    if (request.updates().empty()) return structerr::NewInvalidArgument("no updates specified");

    for (const UpdateReferencesRequest_Update& update : request.updates()) {
      if (Error err = git::ValidateReference(update.reference())) {
        UpdateReferencesError detail;
        // Unlike DeleteRefs, this stops at the first bad name, so the detail holds one reference.
        detail.mutable_invalid_format()->add_refs(update.reference());
        return structerr::NewInvalidArgument("validating reference: %w", err)
            .WithMetadata("reference", Value(update.reference()))
            .WithDetail(detail);
      }
      // An old ID is optional and is passed on empty when absent; the new ID below is checked in
      // any case.
      if (!update.old_object_id().empty()) {
        if (Error err = hash->ValidateHex(update.old_object_id())) {
          return structerr::NewInvalidArgument("validating old object ID: %w", err)
              .WithMetadata("old_object_id", Value(update.old_object_id()));
        }
      }
      if (Error err = hash->ValidateHex(update.new_object_id())) {
        return structerr::NewInvalidArgument("validating new object ID: %w", err)
            .WithMetadata("new_object_id", Value(update.new_object_id()));
      }
      // Update takes the new ID before the old one. Queued updates take effect with the commit.
      if (Error err = (*updater)->Update(git::ReferenceName(update.reference()), git::ObjectID(update.new_object_id()),
                                         git::ObjectID(update.old_object_id()))) {
        return structerr::NewInvalidArgument("queueing update: %w", err);
      }
    }

    current = nextRequest();
  }

  // There is no separate Prepare here, so lock conflicts and wrong old values that show up while
  // Git prepares are sorted out from the error of Commit.
  if (Error err = (*updater)->Commit()) {
    if (const auto* locked = As<updateref::AlreadyLockedError>(err)) {
      UpdateReferencesError detail;
      detail.mutable_references_locked()->add_refs(locked->ReferenceName);
      return structerr::NewAborted("%w", err).WithDetail(detail);
    }
    if (const auto* mismatch = As<updateref::MismatchingStateError>(err)) {
      // The client gets both the expected and the actual ID, enough to decide on a retry without
      // another lookup.
      UpdateReferencesError detail;
      ReferenceStateMismatchError* state = detail.mutable_reference_state_mismatch();
      state->set_reference_name(mismatch->ReferenceName);
      state->set_expected_object_id(mismatch->ExpectedObjectID);
      state->set_actual_object_id(mismatch->ActualObjectID);
      return structerr::NewAborted("%w", err).WithDetail(detail);
    }
    if (As<updateref::NonExistentObjectError>(err)) return structerr::NewNotFound("%w", err);
    return Errorf("committing update: %w", err);
  }

  // The updates are committed by now: an error in sending the answer does not mean that they were
  // undone.
  if (Error err = stream.SendAndClose(UpdateReferencesResponse())) return Errorf("sending response: %w", err);
  return nullptr;
}

}  // namespace ostrel::ref
