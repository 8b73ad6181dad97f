/*
 * Points a reference at another object, or HEAD at another branch, and can drop a repository's
 * "origin" remote. A write request is validated first, then split by its ref: "HEAD" changes the
 * default branch through the transaction manager, and a full reference goes through an updater
 * that is started, given one update, committed and closed. Revisions are resolved to object IDs
 * before the updater exists, so one that cannot be resolved leaves no transaction to end. Removing
 * the remote is a separate path that runs a Git command with the reference transaction hook.
 */
#include "errors.pb.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/reference.h"
#include "internal/git/updateref/updateref.h"
#include "internal/log/custom_fields.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::repository {

namespace {

// The first failing check decides the error. The old revision is optional and is checked only when
// given. A short name such as "main" is refused, while "refs/heads/main" passes the last check.
Error validateWriteRefRequest(const Context& ctx, const storages::Locator& locator, const WriteRefRequest& request) {
  const ::ostrel::Repository* repo = request.has_repository() ? &request.repository() : nullptr;
  if (repo == nullptr) {
    // An absent repository is passed on as null, not as an empty message, so that the locator can
    // tell the two apart.
    if (Error err = locator.ValidateRepository(ctx, nullptr)) return err;
  } else {
    const storages::RepositoryMessage message(*repo);
    if (Error err = locator.ValidateRepository(ctx, &message)) return err;
  }
  if (Error err = git::ValidateRevision(request.ref())) return Errorf("invalid ref: %w", err);
  if (Error err = git::ValidateRevision(request.revision())) return Errorf("invalid revision: %w", err);
  if (!request.old_revision().empty()) {
    if (Error err = git::ValidateRevision(request.old_revision())) return Errorf("invalid OldRevision: %w", err);
  }
  if (request.ref() != "HEAD" && !request.ref().starts_with("refs/")) return NewError("ref has to be a full reference");
  return Error();
}

// The object a revision of the request names: the zero ID as it is, any
// other revision resolved with "^{object}". what is "new" or "old".
Result<git::ObjectID> resolveRequestRevision(const Context& ctx, localrepo::Repo& repo, const git::ObjectHash& hash,
                                             const std::string& revision, const char* what) {
  // The zero ID names no object, so resolving it would fail, yet git update-ref gives it a
  // meaning: as the new value it deletes the reference, as the old value it demands that the
  // reference not exist yet. Its length follows the repository's hash, 40 digits for SHA-1 and 64
  // for SHA-256, and zeros of the other length go on to be resolved.
  if (revision == hash.ZeroOID.String()) return hash.ZeroOID;
  // The suffix makes Git check that the object exists, which a bare full ID would not, and does
  // not peel an annotated tag to its commit.
  Result<git::ObjectID> oid = repo.ResolveRevision(ctx, git::Revision(revision + "^{object}"));
  if (oid) return oid;
  if (Is(oid.error(), git::ErrReferenceNotFound)) {
    ReferenceNotFoundError detail;
    // The detail carries the revision as the client sent it, without the suffix.
    detail.set_reference_name(revision);
    return std::unexpected(
        structerr::NewNotFound("resolving %s revision: %w", what, oid.error()).WithDetail(detail));
  }
  return std::unexpected(Errorf("resolving %s revision: %w", what, oid.error()));
}

}  // namespace

Result<WriteRefResponse> server::WriteRef(const Context& ctx, const WriteRefRequest& request) {
  if (Error err = validateWriteRefRequest(ctx, *locator_, request)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  // A context without custom fields skips the logging, not the write.
  if (log::CustomFields* fields = log::CustomFieldsFromContext(ctx)) {
    fields->RecordMetadata("ref", request.ref());
    fields->RecordMetadata("revision", request.revision());
  }
  if (Error err = writeRef(ctx, request)) return std::unexpected(structerr::NewInternal("%w", err));
  return WriteRefResponse();
}

Error server::writeRef(const Context& ctx, const WriteRefRequest& request) {
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  // Here the revision is the name of the new default branch, so it is not resolved to an object,
  // and the old revision is not consulted.
  if (request.ref() == "HEAD") {
    if (Error err = repo->SetDefaultBranch(ctx, *txManager_, git::ReferenceName(request.revision()))) {
      return Errorf("setting default branch: %w", err);
    }
    return Error();
  }
  return updateRef(ctx, *repo, request);
}

Error server::updateRef(const Context& ctx, localrepo::Repo& repo, const WriteRefRequest& request) {
  // The hash comes first because the zero ID that both revisions are compared with depends on it.
  Result<git::ObjectHash> hash = repo.ObjectHash(ctx);
  if (!hash) return Errorf("detecting object format: %w", hash.error());

  Result<git::ObjectID> newValue = resolveRequestRevision(ctx, repo, *hash, request.revision(), "new");
  if (!newValue) return newValue.error();
  git::ObjectID oldValue;
  if (!request.old_revision().empty()) {
    Result<git::ObjectID> old = resolveRequestRevision(ctx, repo, *hash, request.old_revision(), "old");
    if (!old) return old.error();
    oldValue = *old;
  }

  auto updater = updateref::New(ctx, repo);
  if (!updater) return Errorf("error when running creating new updater: %w", updater.error());
  // The steps run in a lambda so that an early return leaves only the lambda, and Close below is
  // reached whichever step fails.
  Error err = [&]() -> Error {
    if (Error e = (*updater)->Start()) return Errorf("start reference transaction: %w", e);
    if (Error e = (*updater)->Update(git::ReferenceName(request.ref()), *newValue, oldValue)) {
      return Errorf("error when creating update-ref command: %w", e);
    }
    if (Error e = (*updater)->Commit()) {
      // A lock held by another writer is told apart from other commit failures as Aborted, the
      // code for a conflict that a client may retry.
      if (const auto* locked = As<updateref::AlreadyLockedError>(e)) {
        return structerr::NewAborted("reference is locked already").WithMetadata("reference", locked->ReferenceName);
      }
      return Errorf("error when running update-ref command: %w", e);
    }
    return Error();
  }();
  // An error from closing is reported only when nothing failed before; otherwise the earlier
  // error, which names the cause, is kept.
  if (Error closeErr = (*updater)->Close(); closeErr && !err) err = Errorf("close updater: %w", closeErr);
  return err;
}

// Removing a remote also deletes its remote-tracking references, which is why the command gets the
// reference transaction hook and the hash must be known first. Git exits with an error when there
// is no "origin", and that surfaces from Wait, not from Exec.
Error removeOriginInRepo(const Context& ctx, localrepo::Repo& repo) {
  Result<git::ObjectHash> hash = repo.ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());
  auto cmd = repo.Exec(ctx, {.Name = "remote", .Action = "remove", .Args = {"origin"}},
                       {gitcmd::WithRefTxHook(&repo, *hash)});
  if (!cmd) return Errorf("remote cmd start: %w", cmd.error());
  if (Error err = (*cmd)->Wait()) return Errorf("remote cmd wait: %w", err);
  return Error();
}

}  // namespace ostrel::service::repository
