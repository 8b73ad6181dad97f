// The crash handlers of RPC handlers, and what a crash throws.
//
// A crash is a thrown exception (code throws only for programming faults).
// The crash-recovery interceptor catches it, answers the call with Internal,
// and then calls every handler installed here, in installation order, with
// the full method name and what was thrown. Start-up installs handlers (the
// error-tracking set-up adds one) before any server serves; none is ever
// removed.
//
// Thread safety: InstallPanicHandler is meant for start-up, but is safe at
// any time; RunAdditionalHandlers may be called from many threads at once.
#ifndef OSTREL_INTERNAL_GRPC_MIDDLEWARE_PANICHANDLER_PANICHANDLER_H_
#define OSTREL_INTERNAL_GRPC_MIDDLEWARE_PANICHANDLER_PANICHANDLER_H_

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/grpc/rpc/service.h"
#include "internal/log/logger.h"

namespace ostrel::panichandler {

// Crash recovery for the calls that pass them: a crash (a thrown value) of
// the inner interceptors or the handler is logged as "grpc panic" at error
// level through `logger` (with "error", "method" and "backtrace", none of
// the call's fields), answered with Internal "panic: <value>", and handed to
// every additional handler.
rpc::UnaryServerInterceptor UnaryPanicHandler(const log::Logger& logger);
rpc::StreamServerInterceptor StreamPanicHandler(const log::Logger& logger);

// Receives the full method name ("/ostrel.RefService/FindTag") and the
// value the crash threw.
using PanicHandler = std::function<void(std::string_view method, std::exception_ptr value)>;

// Appends handler to the process-wide list of additional handlers.
void InstallPanicHandler(PanicHandler handler);

// Calls every installed handler in order; a handler that throws does not
// keep the others from running.
void RunAdditionalHandlers(std::string_view method, std::exception_ptr value);

// How many handlers are installed.
size_t AdditionalHandlerCount();

// The crash value as an error: a thrown `Error`, or a `std::exception` as an
// error with its what() text. No error for any other value (a thrown text,
// say), which is no error.
Error PanicError(std::exception_ptr value);

// The crash value as "%v" prints it: an error's text, a thrown text itself,
// and "unknown exception" for values of any other type.
std::string PanicText(std::exception_ptr value);

}  // namespace ostrel::panichandler

#endif  // OSTREL_INTERNAL_GRPC_MIDDLEWARE_PANICHANDLER_PANICHANDLER_H_
