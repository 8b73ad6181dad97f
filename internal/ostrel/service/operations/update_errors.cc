#include "internal/ostrel/service/operations/update_errors.h"

namespace ostrel::operations {

AccessCheckError accessCheckProto(const hook::NotAllowedError& err) {
  AccessCheckError out;
  out.set_error_message(err.Reason);
  out.set_protocol(err.Protocol);
  out.set_user_id(err.UserID);
  out.set_changes(err.Changes);
  return out;
}

bool isSymbolicReference(const Context& ctx, localrepo::Repo& repo, const git::ReferenceName& reference) {
  Result<git::Reference> found = repo.GetReference(ctx, reference);
  return found && found->IsSymbolic;
}

}  // namespace ostrel::operations
