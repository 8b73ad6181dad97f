// The request-logging interceptors of the logger: one request log line per
// call, with the call's identity, outcome and duration.
//
// At the start of a call the interceptor puts a per-call logger into the
// call's context: the given logger with the fields of the context's logger
// and "system" = "grpc", "span.kind" = "server", "grpc.service",
// "grpc.method", "grpc.start_time" and, with a deadline,
// "grpc.request.deadline" (times as local "2006-01-02T15:04:05.000"). Every
// record the handler writes through the context carries them. When the
// handler returns, the interceptor composes the line: the level chosen by the
// status code, "grpc.code", "grpc.time_ms" and, on failure, "error", with
// the message "finished unary call with code <Code>" (or "finished
// streaming call ..."), and hands it to the message producer, which writes
// it (by default at once, through the context's logger).
//
// The server passes its logger with "component" = "ostrel.UnaryServerInterceptor"
// (or "ostrel.StreamServerInterceptor").
//
// Thread safety: the interceptors may serve any number of calls at once.
#ifndef OSTREL_INTERNAL_LOG_INTERCEPTORS_H_
#define OSTREL_INTERNAL_LOG_INTERCEPTORS_H_

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/service.h"
#include "internal/grpc/status/codes.h"
#include "internal/log/logger.h"

namespace ostrel::log {

// Receives a composed request line: the call's context, message, level,
// status code, error and fields.
using MessageProducer = std::function<void(const Context& ctx, const std::string& msg, Level level, codes::Code code,
                                           const Error& err, const Fields& fields)>;

// Writes the line at once: the context's logger with the fields (and
// "error" when there is one) at the level.
void DefaultMessageProducer(const Context& ctx, const std::string& msg, Level level, codes::Code code,
                            const Error& err, const Fields& fields);

// The level of a request line: Info for OK, Canceled, InvalidArgument,
// NotFound, AlreadyExists and Unauthenticated; Warning for
// DeadlineExceeded, PermissionDenied, ResourceExhausted, FailedPrecondition,
// Aborted and OutOfRange; Error for every other code.
Level LevelForCode(codes::Code code);

struct ServerInterceptorOptions {
  MessageProducer message_producer = DefaultMessageProducer;
  std::function<Level(codes::Code)> level_func = LevelForCode;
  // Which calls get a line; the others pass untouched. Every call by
  // default.
  std::function<bool(const Context&, const rpc::MethodInfo&)> decider;
};

// Selects the calls that the request-log method filter wants (logMatcher).
bool MatchRequestLogMethod(const Context& ctx, const rpc::MethodInfo& info);

rpc::UnaryServerInterceptor UnaryServerInterceptor(const Logger& logger, ServerInterceptorOptions opts = {});
rpc::StreamServerInterceptor StreamServerInterceptor(const Logger& logger, ServerInterceptorOptions opts = {});

}  // namespace ostrel::log

#endif  // OSTREL_INTERNAL_LOG_INTERCEPTORS_H_
