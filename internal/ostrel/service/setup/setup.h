// Puts every RPC service of the repository server onto one RPC server.
//
// Each call builds fresh service values from the dependency record and
// registers them in a fixed order: the eighteen services of the schema,
// then the standard health service (the whole server SERVING, reachable
// without a token) and the server-reflection service, which lists all of
// them and itself. Last, the process's per-method RPC metrics get every
// registered method's series, at zero. The hook service serves its hook
// calls only on the server of the internal socket (see service/hook/server.h).
//
// Thread safety: called by the start-up sequence, one server at a time,
// before the server serves.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_SETUP_SETUP_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_SETUP_SETUP_H_

#include "internal/grpc/rpc/service.h"
#include "internal/ostrel/service/dependencies.h"

namespace ostrel::service::setup {

void RegisterAll(rpc::ServiceRegistrar& server, const Dependencies& deps);

}  // namespace ostrel::service::setup

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_SETUP_SETUP_H_
