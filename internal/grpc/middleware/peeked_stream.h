// The peeked stream: a server stream that hands out again a first request
// that an interceptor already read (to find the call's repository, say), so
// that the handler still sees the complete stream.
//
// Thread safety: a peeked stream belongs to the one thread that serves the
// call.
#ifndef OSTREL_INTERNAL_GRPC_MIDDLEWARE_PEEKED_STREAM_H_
#define OSTREL_INTERNAL_GRPC_MIDDLEWARE_PEEKED_STREAM_H_

#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/stream.h"

namespace ostrel::middleware {

// A stream over `stream` whose context is ctx. Its first receive returns
// first_err when set (once), else first_msg when set, copied into the
// destination through the wire form so the destination may be of another
// generated or dynamic type ("marshal: %w", "unmarshal: %w"); every later
// receive reads `stream`. Sending, headers and trailers go to `stream`,
// which must outlive the result.
std::unique_ptr<rpc::ServerStream> NewPeekedStream(Context ctx, rpc::MessagePtr first_msg, Error first_err,
                                                   rpc::ServerStream& stream);

}  // namespace ostrel::middleware

#endif  // OSTREL_INTERNAL_GRPC_MIDDLEWARE_PEEKED_STREAM_H_
