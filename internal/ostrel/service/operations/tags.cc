// UserCreateTag and UserDeleteTag: one tag created (lightweight, or an
// annotated tag object written into the quarantine) or deleted through
// the updater with hooks, as a web push.
#include "internal/base/format.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/catfile/parser.h"
#include "internal/git/reference.h"
#include "internal/ostrel/service/operations/expected_old_oid.h"
#include "internal/ostrel/service/operations/server.h"
#include "internal/ostrel/service/operations/update_errors.h"
#include "internal/structerr/structerr.h"

namespace ostrel::operations {

namespace {

// Creates or deletes one tag reference on behalf of a user. Creation resolves the target, writes a
// tag object into a quarantine if the message has text, and has the updater move the reference
// from the zero value to the new one. Deletion finds the old value and has the updater go from it
// to zero. Passing the old value means that a reference changed in the meantime makes the update
// fail instead of being overwritten. The quarantine has to last until the updater, which receives
// its directory, has returned.
Error validateUserCreateTag(const Context& ctx, const storages::Locator& locator, const UserCreateTagRequest& req) {
  if (req.tag_name().empty()) return NewError("empty tag name");
  if (Error err = git::ValidateRevision(req.tag_name())) return Errorf("invalid tag name: %w", err);
  if (!req.has_user()) return NewError("empty user");
  if (req.target_revision().empty()) return NewError("empty target revision");
  // The search covers the string's whole length, so a NUL in the middle is found: the three bytes
  // "a\0b" are refused.
  if (req.message().find('\0') != std::string::npos) return NewError("tag message contains NUL byte");
  return validateRepository(ctx, locator, req);
}

// The repository is checked first here but last for creation, which decides the error when several
// things are wrong: with a bad repository and an empty name, deletion reports the repository and
// creation the name.
Error validateUserDeleteTagRequest(const Context& ctx, const storages::Locator& locator,
                                   const UserDeleteTagRequest& req) {
  if (Error err = validateRepository(ctx, locator, req)) return err;
  if (req.tag_name().empty()) return NewError("empty tag name");
  if (!req.has_user()) return NewError("empty user");
  return Error();
}

// Whether message holds a character other than white space ("\S").
bool annotated(const std::string& message) {
  // An empty message finds nothing either, so "" and " \n\t" both mean a lightweight tag. The
  // vertical tab is not in the set and counts as text.
  return message.find_first_not_of(" \t\n\r\f") != std::string::npos;
}

}  // namespace

// Returns the tag for the answer together with the value its reference must get, but leaves the
// reference itself to the caller. An object is written only for an annotated tag, and only into
// quarantined.
Result<std::pair<Tag, git::ObjectID>> Server::createTag(const Context& ctx, localrepo::Repo& quarantined,
                                                        const std::string& targetRevision, const std::string& tagName,
                                                        const std::string& message,
                                                        const git::Signature& tagger) const {
  // Opened on the quarantined repository, so that the tag object written below can be read back
  // through it.
  auto objectReader = catfileCache_->ObjectReader(ctx, quarantined);
  if (!objectReader) {
    return std::unexpected(structerr::NewInternal("creating object reader: %w", objectReader.error()));
  }
  deferred releaseObjectReader(objectReader->second);
  // The info reader gives type and name of an object without its content; the object reader above
  // is for the tag and commit that have to be parsed.
  auto infoReader = catfileCache_->ObjectInfoReader(ctx, quarantined);
  if (!infoReader) {
    return std::unexpected(structerr::NewInternal("creating object info reader: %w", infoReader.error()));
  }
  deferred releaseInfoReader(infoReader->second);

  // Any revision will do, "main^{tree}" and "main:a" included, so the target may be a commit,
  // tree, blob or tag.
  Result<catfile::ObjectInfo> target = infoReader->first->Info(ctx, git::Revision(targetRevision));
  if (!target) return std::unexpected(structerr::NewFailedPrecondition("revspec '%s' not found", targetRevision));
  catfile::ObjectInfo peeled = *target;
  if (target->Type == "tag") {
    // "^{}" follows a chain of tags to its end: a tag of a tag of a commit gives the commit. From
    // here on target is the object named and peeled is the end of the chain; without a tag they
    // are the same.
    Result<catfile::ObjectInfo> end = infoReader->first->Info(ctx, git::Revision(targetRevision + "^{}"));
    if (!end) return std::unexpected(structerr::NewInternal("reading object info: %w", end.error()));
    peeled = *end;
  }

  Tag tag;
  tag.set_name(tagName);
  git::ObjectID value;
  if (annotated(message)) {
    // Uses the unpeeled target, so that an annotated tag of a tag names that tag object and not
    // the commit behind it.
    Result<git::ObjectID> written = quarantined.WriteTag(ctx, target->Oid, target->Type, tagName, message, tagger);
    if (!written) {
      // The kind of failure picks the code: a tag that cannot be formatted is InvalidArgument, a
      // refusal by mktag is NotFound with its stderr as metadata, and the rest is Internal.
      if (As<localrepo::FormatTagError>(written.error()) != nullptr) {
        return std::unexpected(structerr::NewInvalidArgument("formatting tag: %w", written.error()));
      }
      if (const auto* mktag = As<localrepo::MktagError>(written.error())) {
        return std::unexpected(structerr::NewNotFound("Wendex::Git::CommitError: %s", mktag->Message())
                                   .WithMetadata("stderr", Value(mktag->Stderr())));
      }
      return std::unexpected(structerr::NewInternal("writing tag: %w", written.error()));
    }
    value = *written;
    // Message and size in the answer come from the stored object, not from the request, so they
    // show what was really written.
    Result<Tag> readBack = catfile::GetTag(ctx, *objectReader->first, git::Revision(value.String()), tagName);
    if (!readBack) return std::unexpected(structerr::NewInternal("getting tag: %w", readBack.error()));
    tag.set_id(value.String());
    tag.set_message(readBack->message());
    tag.set_message_size(readBack->message_size());
  } else {
    // A lightweight tag points at the end of the chain and needs no new object. Message and size
    // stay unset.
    value = peeled.Oid;
    tag.set_id(peeled.Oid.String());
  }

  // Applies to both kinds of tag. When the chain ends at a tree or blob, target_commit stays
  // unset, which callers can test for.
  if (peeled.Type == "commit") {
    Result<catfile::Commit> commit = catfile::GetCommit(ctx, *objectReader->first, git::Revision(peeled.Oid.String()));
    if (!commit) return std::unexpected(structerr::NewInternal("getting commit: %w", commit.error()));
    *tag.mutable_target_commit() = std::move(commit->GitCommit);
  }
  return std::make_pair(std::move(tag), value);
}

Result<UserCreateTagResponse> Server::UserCreateTag(const Context& ctx, const UserCreateTagRequest& request) {
  if (Error err = validateUserCreateTag(ctx, *locator_, request)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  // The prefix keeps the name below refs/tags/, so "v1" becomes "refs/tags/v1"; the check that
  // follows is on the full name.
  const git::ReferenceName reference(Sprintf("refs/tags/%s", request.tag_name()));
  if (Error err = validateReferenceName(reference)) return std::unexpected(err);
  // Built for lightweight tags as well, so a user or time that gives no signature is refused even
  // when no tagger would be written.
  Result<git::Signature> tagger = git::SignatureFromRequest(request);
  if (!tagger) return std::unexpected(structerr::NewInvalidArgument("%w", tagger.error()));

  auto q = quarantinedRepo(ctx, request.repository());
  if (!q) return std::unexpected(q.error());
  // These names refer into q, which has to stay alive as long as they are used. The cleanup is
  // deferred at once so that the early returns below are covered too.
  auto& [quarantineDir, quarantined, cleanup] = *q;
  deferred removeQuarantine(cleanup);

  Result<git::ObjectHash> hash = quarantined->ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));
  auto created = createTag(ctx, *quarantined, request.target_revision(), request.tag_name(), request.message(), *tagger);
  if (!created) return std::unexpected(created.error());
  auto& [tag, value] = *created;

  // Runs after createTag(), so a missing target is reported even if the tag exists. By then an
  // annotated tag's object is already in the quarantine.
  Result<git::Reference> existing = quarantined->GetReference(ctx, reference);
  if (existing) {
    UserCreateTagError detail;
    detail.mutable_reference_exists()->set_reference_name(reference.String());
    detail.mutable_reference_exists()->set_oid(existing->Target);
    return std::unexpected(structerr::NewAlreadyExists("tag reference exists already").WithDetail(detail));
  }
  // An ambiguous lookup is not taken as proof that the tag exists; as with a missing one, the
  // update decides.
  if (!Is(existing.error(), git::ErrReferenceNotFound) && !Is(existing.error(), git::ErrReferenceAmbiguous)) {
    return std::unexpected(structerr::NewInternal("resolving target reference: %w", existing.error()));
  }

  // The zero value as old value demands that the reference does not exist yet. Two requests can
  // both pass the lookup above, and this is what stops the second.
  if (Error err = updater_->UpdateReference(ctx, request.repository(), &request.user(), quarantineDir.get(), reference,
                                            value, hash->ZeroOID)) {
    // A refusal that updateRefusal() recognises goes out with a UserCreateTagError detail; other
    // failures become Internal.
    if (auto refused = updateRefusal<UserCreateTagError>(err, "reference update")) return std::unexpected(*refused);
    return std::unexpected(structerr::NewInternal("updating reference: %w", err));
  }

  UserCreateTagResponse response;
  *response.mutable_tag() = std::move(tag);
  return response;
}

Result<UserDeleteTagResponse> Server::UserDeleteTag(const Context& ctx, const UserDeleteTagRequest& request) {
  if (Error err = validateUserDeleteTagRequest(ctx, *locator_, request)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  const git::ReferenceName reference(Sprintf("refs/tags/%s", request.tag_name()));
  if (Error err = validateReferenceName(reference)) return std::unexpected(err);

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object format: %w", hash.error()));
  // The callback looks up the tag's current value and is handed over together with the value the
  // request expects.
  Result<git::ObjectID> oldOID =
      resolveDeletedObjectID(ctx, *repo, reference, request.expected_old_oid(), [&]() -> Result<git::ObjectID> {
        Result<git::Reference> current = repo->GetReference(ctx, reference);
        if (!current) {
          // Either result is reported as a missing tag, a FailedPrecondition, while other lookup
          // failures are Internal.
          if (Is(current.error(), git::ErrReferenceNotFound) || Is(current.error(), git::ErrReferenceAmbiguous)) {
            return std::unexpected(structerr::NewFailedPrecondition("tag not found: %s", request.tag_name()));
          }
          return std::unexpected(
              structerr::NewInternal("looking up tag reference %q: %w", reference.String(), current.error())
                  .WithMetadata("tag", Value(request.tag_name())));
        }
        // The target is text and is parsed by the repository's own hash, which is 40 digits for
        // sha1 and 64 for sha256.
        Result<git::ObjectID> target = hash->FromHex(current->Target);
        if (!target) {
          return std::unexpected(structerr::NewInternal("parsing tag reference target: %w", target.error())
                                     .WithMetadata("tag", Value(request.tag_name())));
        }
        return target;
      });
  if (!oldOID) return std::unexpected(oldOID.error());

  // The zero value as new value means deletion. No quarantine directory is passed, since a
  // deletion writes no objects.
  if (Error err = updater_->UpdateReference(ctx, request.repository(), &request.user(), nullptr, reference,
                                            hash->ZeroOID, *oldOID)) {
    // A custom hook's refusal is a successful call with pre_receive_error filled in, so callers
    // have to read that field before they take the tag as deleted.
    if (const auto* custom = As<hook::updateref::CustomHookError>(err)) {
      UserDeleteTagResponse response;
      response.set_pre_receive_error(custom->Message());
      return response;
    }
    if (As<hook::updateref::Error>(err) != nullptr) return std::unexpected(structerr::NewFailedPrecondition("%w", err));
    return std::unexpected(structerr::NewInternal("%w", err));
  }
  return UserDeleteTagResponse();
}

}  // namespace ostrel::operations
