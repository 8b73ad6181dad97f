// The full method name a call's context carries, for code that runs outside
// the server's dispatch (a test standing in for a call, a child process
// relaying one).
#ifndef OSTREL_INTERNAL_GRPC_RPC_METHOD_H_
#define OSTREL_INTERNAL_GRPC_RPC_METHOD_H_

#include <string>

#include "internal/base/context.h"

namespace ostrel::rpc {

// ctx with full_method ("/ostrel.SmartHTTPService/InfoRefsUploadPack") as
// what MethodFromContext reports, as the server sets it for each call.
Context ContextWithMethod(const Context& ctx, std::string full_method);

}  // namespace ostrel::rpc

#endif  // OSTREL_INTERNAL_GRPC_RPC_METHOD_H_
