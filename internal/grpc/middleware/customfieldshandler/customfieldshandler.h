// Gives every call an empty CustomFields record that handlers, the command
// spawner and the Git command layer fill while the call runs, and that the
// call's request log line shows.
#ifndef OSTREL_INTERNAL_GRPC_MIDDLEWARE_CUSTOMFIELDSHANDLER_CUSTOMFIELDSHANDLER_H_
#define OSTREL_INTERNAL_GRPC_MIDDLEWARE_CUSTOMFIELDSHANDLER_CUSTOMFIELDSHANDLER_H_

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/service.h"
#include "internal/log/logger.h"

namespace ostrel::customfieldshandler {

rpc::UnaryServerInterceptor UnaryInterceptor();
rpc::StreamServerInterceptor StreamInterceptor();

// The fields of the call's CustomFields; none when the context has none.
log::Fields FieldsProducer(const Context& ctx, const Error& err);

}  // namespace ostrel::customfieldshandler

#endif  // OSTREL_INTERNAL_GRPC_MIDDLEWARE_CUSTOMFIELDSHANDLER_CUSTOMFIELDSHANDLER_H_
