/*
 * Determines the old value that a reference update is checked against. A value pinned by the
 * client goes through resolveExpectedOldObjectID; without one, the three other functions find the
 * current value, each in the way its kind of write needs. They differ in what the zero object ID
 * may mean: a target reference may be pinned as absent, while deletions and branch writes refuse a
 * pinned zero ID.
 */
#include "internal/ostrel/service/operations/expected_old_oid.h"

#include "internal/base/format.h"
#include "internal/ostrel/service/operations/server.h"
#include "internal/ostrel/service/operations/update_errors.h"
#include "internal/structerr/structerr.h"

namespace ostrel::operations {

Result<git::ObjectID> resolveExpectedOldObjectID(const Context& ctx, localrepo::Repo& repo, const std::string& text,
                                                 zeroOldObjectID zero) {
  // The hash comes first, since it decides which texts are valid object IDs.
  Result<git::ObjectHash> hash = repo.ObjectHash(ctx);
  if (!hash) return std::unexpected(structerr::NewInternal("detecting object hash: %w", hash.error()));
  Result<git::ObjectID> oid = hash->FromHex(text);
  if (!oid) {
    return std::unexpected(structerr::NewInvalidArgument("invalid expected old object ID: %w", oid.error())
                               .WithMetadata("old_object_id", Value(text)));
  }
  // Git accepts a full-length ID without looking for the object, and the ^{object} suffix forces
  // that lookup. A refused zero ID takes the same lookup and fails there, as it names no object;
  // with meansAbsent, resolveRevision returns it before any lookup.
  Result<git::ObjectID> resolved = zero == zeroOldObjectID::meansAbsent
                                       ? resolveRevision(ctx, repo, *oid)
                                       : repo.ResolveRevision(ctx, git::Revision(Sprintf("%s^{object}", oid->String())));
  if (!resolved) {
    return std::unexpected(structerr::NewInvalidArgument("cannot resolve expected old object ID: %w", resolved.error())
                               .WithMetadata("old_object_id", Value(text)));
  }
  return *resolved;
}

Result<git::ObjectID> resolveDeletedObjectID(const Context& ctx, localrepo::Repo& repo,
                                             const git::ReferenceName& reference, const std::string& expected,
                                             const std::function<Result<git::ObjectID>()>& current) {
  // Comes before the expected value is considered, so pinning a value does not let a symbolic
  // reference through.
  if (isSymbolicReference(ctx, repo, reference)) {
    return std::unexpected(structerr::NewFailedPrecondition("cannot delete symbolic reference %q", reference.String()));
  }
  if (!expected.empty()) return resolveExpectedOldObjectID(ctx, repo, expected, zeroOldObjectID::refused);
  // Called only when nothing is pinned, so the caller's lookup costs nothing otherwise. Its error
  // is passed on unchanged.
  return current();
}

Result<git::ObjectID> resolveTargetOldObjectID(const Context& ctx, localrepo::Repo& repo, const git::ObjectHash& hash,
                                               const git::ReferenceName& target, const std::string& expected) {
  if (!expected.empty()) return resolveExpectedOldObjectID(ctx, repo, expected, zeroOldObjectID::meansAbsent);
  // Reads the reference itself instead of resolving it to an object, so that a symbolic one can be
  // told apart below.
  Result<git::Reference> current = repo.GetReference(ctx, target);
  if (!current) {
    if (Is(current.error(), git::ErrReferenceAmbiguous)) {
      return std::unexpected(structerr::NewInvalidArgument("target reference is ambiguous: %w", current.error()));
    }
    if (!Is(current.error(), git::ErrReferenceNotFound)) {
      return std::unexpected(structerr::NewInternal("could not read target reference: %w", current.error()));
    }
    // Only a reference that was not found becomes the zero ID, which tells Git's reference update
    // that it must not exist yet. Other read failures have returned above, so they are not
    // mistaken for absence.
    return hash.ZeroOID;
  }
  if (current->IsSymbolic) {
    return std::unexpected(structerr::NewFailedPrecondition("target reference is symbolic: %q", target.String()));
  }
  Result<git::ObjectID> value = hash.FromHex(current->Target);
  if (!value) return std::unexpected(structerr::NewInternal("invalid target revision: %w", value.error()));
  return *value;
}

Result<branchOldValue> resolveBranchOldValue(const Context& ctx, localrepo::Repo& expectedRepo, localrepo::Repo& repo,
                                             const git::ObjectHash& hash, const git::ReferenceName& reference,
                                             const std::string& expected) {
  if (!expected.empty()) {
    // The pinned ID is looked up in expectedRepo, but the branch's current value below in repo;
    // the two may be different views, so keep the arguments in order.
    Result<git::ObjectID> oid = resolveExpectedOldObjectID(ctx, expectedRepo, expected, zeroOldObjectID::refused);
    if (!oid) return std::unexpected(oid.error());
    // Never a creation: the zero ID was refused, so the pinned value names an existing object.
    return branchOldValue{*oid, false};
  }
  Result<git::ObjectID> current = repo.ResolveRevision(ctx, git::Revision(reference.String() + "^{commit}"));
  if (current) return branchOldValue{*current, false};
  // created is set here alone, together with the zero ID, so the two agree.
  if (Is(current.error(), git::ErrReferenceNotFound)) return branchOldValue{hash.ZeroOID, true};
  return std::unexpected(structerr::NewInvalidArgument("resolve ref: %w", current.error()));
}

}  // namespace ostrel::operations
