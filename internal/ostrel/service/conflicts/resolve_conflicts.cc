#include "internal/ostrel/service/conflicts/server.h"

namespace ostrel::conflicts {

Error Server::ResolveConflicts(rpc::ServerReader<ResolveConflictsRequest, ResolveConflictsResponse>& stream) {
  return rpc::Unimplemented("ResolveConflicts");
}

}  // namespace ostrel::conflicts
