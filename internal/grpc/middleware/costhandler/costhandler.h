// Request cost: every call that reaches this interceptor answers with the
// trailer "x-ostrel-cost", a whole number made of a static part chosen by
// method (a table of known expensive or cheap methods, else by the method's
// operation: mutator 5, maintenance 3, anything else 1) and a dynamic part
// of one per started mebibyte the call moved so far. A unary call is
// costed before its response is sent, so only its request counts.
//
// Thread safety: the interceptors may serve any number of calls at once.
#ifndef OSTREL_INTERNAL_GRPC_MIDDLEWARE_COSTHANDLER_COSTHANDLER_H_
#define OSTREL_INTERNAL_GRPC_MIDDLEWARE_COSTHANDLER_COSTHANDLER_H_

#include <cstdint>
#include <string_view>

#include "internal/base/context.h"
#include "internal/grpc/rpc/service.h"

namespace ostrel::costhandler {

inline constexpr char kCostTrailer[] = "x-ostrel-cost";

rpc::UnaryServerInterceptor UnaryInterceptor();
rpc::StreamServerInterceptor StreamInterceptor();

// The parts of the cost.
int64_t staticCostForMethod(std::string_view full_method);
int64_t dynamicCostFromContext(const Context& ctx);

}  // namespace ostrel::costhandler

#endif  // OSTREL_INTERNAL_GRPC_MIDDLEWARE_COSTHANDLER_COSTHANDLER_H_
