// The protocol details of the updater's refusals, shared by the writes'
// error mappings, and the guard against deleting through a symbolic
// reference.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_UPDATE_ERRORS_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_UPDATE_ERRORS_H_

#include "errors.pb.h"
#include "internal/base/context.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/reference.h"
#include "internal/ostrel/hook/manager.h"

namespace ostrel::operations {

// The platform's refusal as the clients' detail.
AccessCheckError accessCheckProto(const hook::NotAllowedError& err);

// Whether reference is a symbolic one. Git's update-ref deletes the
// reference such a name points to, while the hooks were asked about the
// alias, so the writes refuse it first. A lookup failure counts as no.
bool isSymbolicReference(const Context& ctx, localrepo::Repo& repo, const git::ReferenceName& reference);

}  // namespace ostrel::operations

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_UPDATE_ERRORS_H_
