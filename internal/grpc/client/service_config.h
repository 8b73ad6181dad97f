// The default service configuration of the system's client connections:
// round-robin load balancing, and retries of read-only RPCs after
// `Unavailable`. Mutators, maintenance RPCs and the RPCs of intercepted
// services are never retried by the client, since a retry could apply a
// change twice.
//
// Thread safety: `DefaultServiceConfigJSON` builds its text once, under the
// guarantees of a function-local static, and hands out a reference to
// immutable data; the other functions keep no state.
#ifndef OSTREL_INTERNAL_GRPC_CLIENT_SERVICE_CONFIG_H_
#define OSTREL_INTERNAL_GRPC_CLIENT_SERVICE_CONFIG_H_

#include <google/protobuf/descriptor.h>

#include <span>
#include <string>

#include "internal/base/error.h"
#include "service_config.pb.h"

namespace ostrel::client {

// The configuration naming every accessor RPC of the services of `files`,
// services marked intercepted left out. Fails when an RPC of another service
// lacks its op_type.
Result<ServiceConfig> NewDefaultServiceConfig(std::span<const google::protobuf::FileDescriptor* const> files);

// The JSON text of the default configuration for the schema files of
// `OstrelProtos`, in the form gRPC accepts as a channel's default service
// configuration. Built on first use and kept for the life of the process; the
// process stops when it cannot be built, since no client connection may exist
// without it.
const std::string& DefaultServiceConfigJSON();

}  // namespace ostrel::client

#endif  // OSTREL_INTERNAL_GRPC_CLIENT_SERVICE_CONFIG_H_
