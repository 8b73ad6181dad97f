// The value a write's reference must have before it changes, as a client
// pins it with `expected_old_oid`.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_EXPECTED_OLD_OID_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_EXPECTED_OLD_OID_H_

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/object_id.h"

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

}  // namespace ostrel::operations

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_EXPECTED_OLD_OID_H_
