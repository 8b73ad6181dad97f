// The protocol details of the updater's refusals, shared by the writes'
// error mappings, and the guard against deleting through a symbolic
// reference.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_UPDATE_ERRORS_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_UPDATE_ERRORS_H_

#include <optional>
#include <string>

#include "errors.pb.h"
#include "internal/base/context.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/reference.h"
#include "internal/ostrel/hook/manager.h"
#include "internal/ostrel/hook/updateref/updateref.h"
#include "internal/structerr/structerr.h"

namespace ostrel::operations {

// The platform's refusal as the clients' detail.
AccessCheckError accessCheckProto(const hook::NotAllowedError& err);

// Whether reference is a symbolic one. Git's update-ref deletes the
// reference such a name points to, while the hooks were asked about the
// alias, so the writes refuse it first. A lookup failure counts as no.
bool isSymbolicReference(const Context& ctx, localrepo::Repo& repo, const git::ReferenceName& reference);

// The updater's refusal of a write with its detail in a Detail record:
// PermissionDenied "<action> denied by access checks: %w" or "<action>
// denied by custom hooks: %w", FailedPrecondition "reference update failed:
// %w"; nothing for any other error.
template <typename Detail>
std::optional<structerr::Error> updateRefusal(const Error& err, const std::string& action) {
  Detail detail;
  if (const auto* notAllowed = As<hook::NotAllowedError>(err)) {
    *detail.mutable_access_check() = accessCheckProto(*notAllowed);
    return structerr::NewPermissionDenied(action + " denied by access checks: %w", err).WithDetail(detail);
  }
  if (const auto* custom = As<hook::updateref::CustomHookError>(err)) {
    *detail.mutable_custom_hook() = custom->Proto();
    return structerr::NewPermissionDenied(action + " denied by custom hooks: %w", err).WithDetail(detail);
  }
  if (const auto* failed = As<hook::updateref::Error>(err)) {
    *detail.mutable_reference_update() = failed->Proto();
    return structerr::NewFailedPrecondition("reference update failed: %w", err).WithDetail(detail);
  }
  return std::nullopt;
}

}  // namespace ostrel::operations

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_UPDATE_ERRORS_H_
