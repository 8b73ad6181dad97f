// The value a write's reference must have before it changes, as a client
// pins it with `expected_old_oid`.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_EXPECTED_OLD_OID_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_EXPECTED_OLD_OID_H_

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/object_id.h"
#include "internal/git/reference.h"

namespace ostrel::operations {

// Whether the zero object ID may stand for "the reference must not exist".
enum class zeroOldObjectID { refused, meansAbsent };

// The object text names in repo: Internal "detecting object hash: %w";
// InvalidArgument "invalid expected old object ID: %w" when text is no
// object ID of the repository's hash, "cannot resolve expected old object
// ID: %w" when it names no object (the zero ID then passes unresolved when
// zero says so); both with the metadata "old_object_id" set to text.
Result<git::ObjectID> resolveExpectedOldObjectID(const Context& ctx, localrepo::Repo& repo, const std::string& text,
                                                 zeroOldObjectID zero);

// The value target must have before a write without hooks moves it: the
// object expected names when given (the zero ID meaning "absent"), else
// target's current value, the zero ID when it does not exist.
// InvalidArgument "target reference is ambiguous: %w", FailedPrecondition
// "target reference is symbolic: %q", Internal "could not read target
// reference: %w" or "invalid target revision: %w".
Result<git::ObjectID> resolveTargetOldObjectID(const Context& ctx, localrepo::Repo& repo, const git::ObjectHash& hash,
                                               const git::ReferenceName& target, const std::string& expected);

// The value reference must have when a deletion removes it: the object
// expected names when given (the zero ID refused), else what current
// finds. A symbolic reference is refused first with FailedPrecondition
// "cannot delete symbolic reference %q" (see isSymbolicReference).
Result<git::ObjectID> resolveDeletedObjectID(const Context& ctx, localrepo::Repo& repo,
                                             const git::ReferenceName& reference, const std::string& expected,
                                             const std::function<Result<git::ObjectID>()>& current);

// The value a branch that a write may create has before the write, and
// whether the write creates it.
struct branchOldValue {
  git::ObjectID oid;
  bool created = false;
};

// The object expected names in expectedRepo when given (the zero ID
// refused), else the commit reference names in repo, the zero ID (and a
// created branch) when it does not exist; InvalidArgument "resolve ref: %w"
// on any other failure to resolve it.
Result<branchOldValue> resolveBranchOldValue(const Context& ctx, localrepo::Repo& expectedRepo, localrepo::Repo& repo,
                                             const git::ObjectHash& hash, const git::ReferenceName& reference,
                                             const std::string& expected);

}  // namespace ostrel::operations

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_EXPECTED_OLD_OID_H_
