/*
 * Wraps server calls so that one finished call gives one log line. StartCall puts a logger into a
 * context derived from the call's own, the handler runs with that context, and FinishCall then
 * hands the line to the message producer with the same context, so fields the handler added on the
 * way show up in it. A unary handler gets the context as an argument, a streaming one through a
 * wrapped stream. Wall-clock time is used for the times shown, Clock for measuring the duration.
 */
#include "internal/log/interceptors.h"

#include <time.h>

#include <chrono>

#include "internal/base/format.h"
#include "internal/grpc/status/status.h"
#include "internal/log/matcher.h"

namespace ostrel::log {

namespace {

// The full method's service and method ("/a.B/C" gives "a.B" and "C").
std::pair<std::string, std::string> ServiceAndMethod(std::string_view full_method) {
  if (full_method.starts_with('/')) full_method.remove_prefix(1);
  // Splits at the last slash, so "/a/b/C" gives "a/b" and "C".
  const size_t slash = full_method.rfind('/');
  // With no slash left the whole name counts as the method: "/Check" gives "" and "Check".
  if (slash == std::string_view::npos) return {"", std::string(full_method)};
  return {std::string(full_method.substr(0, slash)), std::string(full_method.substr(slash + 1))};
}

// Local time with milliseconds and no zone: "2006-01-02T15:04:05.000".
std::string LocalTime(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const time_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
  struct tm tm;
  localtime_r(&secs, &tm);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec, static_cast<int>(millis));
}

// The per-call logger, in a context derived from ctx.
Context StartCall(const Logger& logger, const Context& ctx, const rpc::MethodInfo& info,
                  std::chrono::system_clock::time_point start) {
  const auto [service, method] = ServiceAndMethod(info.full_method);
  // Starts from the fields already in ctx, tags and added ones included. The assignments below
  // replace equal keys, and in the end all of these win over the logger's own fields.
  Fields fields = FromContext(ctx).Data();
  fields["system"] = "grpc";
  fields["span.kind"] = "server";
  fields["grpc.service"] = service;
  fields["grpc.method"] = method;
  fields["grpc.start_time"] = LocalTime(start);
  // The deadline is a Clock time, so what remains of it is added to the wall clock: 5 s left at
  // 10:00:00.000 shows as 10:00:05.000.
  if (auto deadline = ctx.Deadline()) {
    const auto remaining = *deadline - Clock::now();
    fields["grpc.request.deadline"] =
        LocalTime(std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining));
  }
  // ToContext starts a new carrier, so fields the handler adds stay with this call and do not
  // reach ctx.
  return logger.WithFields(fields).ToContext(ctx);
}

void FinishCall(const ServerInterceptorOptions& opts, const Context& ctx, bool unary, const Error& err,
                Clock::time_point start) {
  const codes::Code code = status::Code(err);
  // Counted in microseconds to keep fractions of a millisecond: 1500 gives 1.5.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  Fields fields{{"grpc.code", codes::Name(code)}, {"grpc.time_ms", static_cast<double>(micros) / 1000.0}};
  // A streaming error is not in the fields; the producer gets it only through err.
  if (unary && err) fields["error"] = err;
  const std::string msg = (unary ? "finished unary call with code " : "finished streaming call with code ") +
                          codes::Name(code);
  opts.message_producer(ctx, msg, opts.level_func(code), code, err, fields);
}

}  // namespace

void DefaultMessageProducer(const Context& ctx, const std::string& msg, Level level, codes::Code code,
                            const Error& err, const Fields& fields) {
  Logger logger = FromContext(ctx);
  // The fields go on last, so an "error" among them replaces the one set here.
  if (err) logger = logger.WithError(err);
  logger.WithFields(fields).Log(level, msg);
}

Level LevelForCode(codes::Code code) {
  switch (code) {
    case codes::OK:
    case codes::Canceled:
    case codes::InvalidArgument:
    case codes::NotFound:
    case codes::AlreadyExists:
    case codes::Unauthenticated:
      return Level::kInfo;
    case codes::DeadlineExceeded:
    case codes::PermissionDenied:
    case codes::ResourceExhausted:
    case codes::FailedPrecondition:
    case codes::Aborted:
    case codes::OutOfRange:
      return Level::kWarning;
    default:
      return Level::kError;
  }
}

bool MatchRequestLogMethod(const Context& ctx, const rpc::MethodInfo& info) {
  auto [service, method] = ServiceAndMethod(info.full_method);
  // Uses the same split as the "grpc.service" and "grpc.method" fields, so a filter matches the
  // names seen in the log.
  return logMatcher().Match(ctx, CallMeta{std::move(service), std::move(method)});
}

rpc::UnaryServerInterceptor UnaryServerInterceptor(const Logger& logger, ServerInterceptorOptions opts) {
  // Captures copies, since the interceptor may outlive the caller's logger.
  return [logger, opts](const Context& ctx, const google::protobuf::Message& req, const rpc::MethodInfo& info,
                        const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    // A declined call keeps its original context and gets no per-call logger. An unset decider
    // accepts every call.
    if (opts.decider && !opts.decider(ctx, info)) return next(ctx, req);
    const Clock::time_point start = Clock::now();
    const Context call_ctx = StartCall(logger, ctx, info, std::chrono::system_clock::now());
    Result<rpc::MessagePtr> resp = next(call_ctx, req);
    FinishCall(opts, call_ctx, true, resp ? Error() : resp.error(), start);
    return resp;
  };
}

rpc::StreamServerInterceptor StreamServerInterceptor(const Logger& logger, ServerInterceptorOptions opts) {
  return [logger, opts](rpc::ServerStream& stream, const rpc::MethodInfo& info, const rpc::StreamHandler& next) {
    if (opts.decider && !opts.decider(stream.context(), info)) return next(stream);
    const Clock::time_point start = Clock::now();
    // The handler takes its context from the stream, so the stream has to be wrapped to pass on
    // the new one.
    rpc::WrappedServerStream wrapped(stream, StartCall(logger, stream.context(), info, std::chrono::system_clock::now()));
    const Error err = next(wrapped);
    FinishCall(opts, wrapped.context(), false, err, start);
    return err;
  };
}

}  // namespace ostrel::log
