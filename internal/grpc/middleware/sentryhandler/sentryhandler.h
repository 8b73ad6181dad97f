// Reports failed calls to error tracking.
//
// A call that fails with a code other than OK, Canceled, DeadlineExceeded,
// NotFound and FailedPrecondition is reported as an event: the call's
// request-information tags with "system", "grpc.code", "grpc.method" and
// "grpc.time_ms", the error's text as message and exception, and the method
// as culprit ("/ostrel.RefService/FindTag" is "RefService::FindTag"),
// fingerprint and transaction. Texts pass the log's credential filter
// before they leave the process. Code inside the call may suppress the
// report with sentryskip::MarkToSkip.
//
// Thread safety: the interceptors may serve any number of calls at once.
#ifndef OSTREL_INTERNAL_GRPC_MIDDLEWARE_SENTRYHANDLER_SENTRYHANDLER_H_
#define OSTREL_INTERNAL_GRPC_MIDDLEWARE_SENTRYHANDLER_SENTRYHANDLER_H_

#include <functional>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/service.h"
#include "internal/ostrel/config/sentry/sentry.h"

namespace ostrel::sentryhandler {

// Receives the events; its outcome does not matter to the call.
using EventReporter = std::function<void(sentry::Event event)>;

struct Config {
  EventReporter reporter;  // by default the process-wide error-tracking client
};
using Option = std::function<void(Config&)>;

Option WithEventReporter(EventReporter reporter);

rpc::UnaryServerInterceptor UnaryLogHandler(std::vector<Option> opts = {});
rpc::StreamServerInterceptor StreamLogHandler(std::vector<Option> opts = {});

// The culprit of a full method: without a leading "/ostrel.", with its
// first remaining "/" turned into "::".
std::string MethodToCulprit(std::string_view full_method);

}  // namespace ostrel::sentryhandler

#endif  // OSTREL_INTERNAL_GRPC_MIDDLEWARE_SENTRYHANDLER_SENTRYHANDLER_H_
