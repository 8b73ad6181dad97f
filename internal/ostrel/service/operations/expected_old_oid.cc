#include "internal/ostrel/service/operations/expected_old_oid.h"

#include "internal/base/format.h"
#include "internal/ostrel/service/operations/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::operations {

Result<git::ObjectID> resolveExpectedOldObjectID(const Context& ctx, localrepo::Repo& repo, const std::string& text,
                                                 zeroOldObjectID zero) {
  Result<git::ObjectHash> hash = repo.ObjectHash(ctx);
  if (!hash) return std::unexpected(structerr::NewInternal("detecting object hash: %w", hash.error()));
  Result<git::ObjectID> oid = hash->FromHex(text);
  if (!oid) {
    return std::unexpected(structerr::NewInvalidArgument("invalid expected old object ID: %w", oid.error())
                               .WithMetadata("old_object_id", Value(text)));
  }
  Result<git::ObjectID> resolved = zero == zeroOldObjectID::meansAbsent
                                       ? resolveRevision(ctx, repo, *oid)
                                       : repo.ResolveRevision(ctx, git::Revision(Sprintf("%s^{object}", oid->String())));
  if (!resolved) {
    return std::unexpected(structerr::NewInvalidArgument("cannot resolve expected old object ID: %w", resolved.error())
                               .WithMetadata("old_object_id", Value(text)));
  }
  return *resolved;
}

}  // namespace ostrel::operations
