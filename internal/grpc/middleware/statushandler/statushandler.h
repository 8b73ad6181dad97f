// What a client finally sees of a failed call.
//
// The context-error mapping (Unary, Stream) gives every error a code: once
// the call's deadline has passed or the call was cancelled, the code is
// DeadlineExceeded or Canceled whatever the handler returned; an error
// holding the internal API's rate-limit error becomes ResourceExhausted; an
// error without a code becomes Internal. The aborted-call mapping replaces
// the message of an Aborted call by a fixed request to retry and keeps the
// original message in the error metadata "error_details". Texts, details
// and metadata otherwise stay as they were.
#ifndef OSTREL_INTERNAL_GRPC_MIDDLEWARE_STATUSHANDLER_STATUSHANDLER_H_
#define OSTREL_INTERNAL_GRPC_MIDDLEWARE_STATUSHANDLER_STATUSHANDLER_H_

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/service.h"

namespace ostrel::statushandler {

inline constexpr char kAbortedMessage[] = "The operation could not be completed. Please try again.";
inline constexpr char kErrorDetailsKey[] = "error_details";

rpc::UnaryServerInterceptor Unary();
rpc::StreamServerInterceptor Stream();
rpc::UnaryServerInterceptor AbortedErrorUnaryInterceptor();
rpc::StreamServerInterceptor AbortedErrorStreamInterceptor();

// The mappings themselves, given the call's context and the inner error.
Error MapContextError(const Context& ctx, const Error& err);
Error MapAbortedError(const Error& err);

}  // namespace ostrel::statushandler

#endif  // OSTREL_INTERNAL_GRPC_MIDDLEWARE_STATUSHANDLER_STATUSHANDLER_H_
