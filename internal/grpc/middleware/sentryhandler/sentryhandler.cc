/*
 * Reports failed calls as Sentry events. Each interceptor gives the call a context with a fresh
 * skip flag, notes the time, runs the rest of the chain and hands an error to Report, while the
 * caller gets the result unchanged. Report drops errors with an ignored code or a set flag, then
 * builds the event from the error, the method and the request record's tags. The configuration is
 * made once per interceptor and shared by its calls.
 */
#include "internal/grpc/middleware/sentryhandler/sentryhandler.h"

#include <re2/re2.h>

#include <chrono>
#include <memory>

#include "internal/base/format.h"
#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"
#include "internal/grpc/middleware/sentryskip/sentryskip.h"
#include "internal/grpc/status/codes.h"
#include "internal/log/hooks.h"
#include "internal/structerr/structerr.h"

namespace ostrel::sentryhandler {

namespace {

bool Ignored(codes::Code code) {
  switch (code) {
    case codes::OK:
    case codes::Canceled:
    case codes::DeadlineExceeded:
    case codes::NotFound:
    case codes::FailedPrecondition:
      return true;
    default:
      return false;
  }
}

// Options are applied in order over the default, so the last reporter given wins. The default
// drops CaptureEvent's result: a failed send does not affect the call.
Config Configure(const std::vector<Option>& opts) {
  Config cfg{[](sentry::Event event) { (void)sentry::CaptureEvent(std::move(event)); }};
  for (const Option& opt : opts) opt(cfg);
  return cfg;
}

// What a call runs with: its context with a fresh skip flag.
struct Call {
  Context ctx;
  Clock::time_point start;
};

Call Start(const Context& ctx) { return Call{sentryskip::WithSkipFlag(ctx), Clock::now()}; }

void Report(const Config& cfg, const Call& call, const rpc::MethodInfo& info, const Error& err) {
  if (!err) return;
  const codes::Code code = structerr::GRPCCode(err);
  if (Ignored(code) || sentryskip::ShouldSkip(call.ctx)) return;

  sentry::Event event;
  if (const requestinfohandler::RequestInfo* request = requestinfohandler::Extract(call.ctx)) {
    event.tags = request->Tags();
  }
  const double elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - call.start).count();
  // Set after the record's tags were assigned, since that assignment replaces the whole map.
  event.tags["system"] = "grpc";
  event.tags["grpc.code"] = codes::Name(code);
  event.tags["grpc.method"] = info.full_method;
  event.tags["grpc.time_ms"] = Sprintf("%.0f", elapsed_ms);

  // The text may hold credentials in URLs; they never leave the process.
  const std::string text = log::SanitizeURLs(err.Message());
  event.message = text;
  sentry::Exception exception{err.node()->TypeName(), text, ""};
  // Compiled once, on first use. "Fetch: exit: 1" gives module "Fetch" and value "exit: 1". Text
  // with a space before its first colon, or with a line break, does not match and stays whole as
  // the value.
  static const RE2 kExceptionPattern(R"(\A(\w+): (.+)\z)");
  std::string module, value;
  if (RE2::PartialMatch(text, kExceptionPattern, &module, &value)) {
    exception.module = std::move(module);
    exception.value = std::move(value);
  }
  event.exception.push_back(std::move(exception));

  const std::string culprit = MethodToCulprit(info.full_method);
  event.culprit = culprit;
  // The message text is left out, so failures of one method with one code group together however
  // their texts differ.
  event.fingerprint = {"grpc", culprit, codes::Name(code)};
  event.transaction = culprit;
  cfg.reporter(std::move(event));
}

}  // namespace

Option WithEventReporter(EventReporter reporter) {
  return [reporter = std::move(reporter)](Config& cfg) { cfg.reporter = reporter; };
}

// "/ostrel.RefService/FindTag" loses its first 8 characters and becomes "RefService::FindTag".
std::string MethodToCulprit(std::string_view full_method) {
  if (full_method.starts_with("/ostrel.")) full_method.remove_prefix(8);
  std::string culprit(full_method);
  if (const size_t slash = culprit.find('/'); slash != std::string::npos) culprit.replace(slash, 1, "::");
  return culprit;
}

rpc::UnaryServerInterceptor UnaryLogHandler(std::vector<Option> opts) {
  return [cfg = Configure(opts)](const Context& ctx, const google::protobuf::Message& req,
                                 const rpc::MethodInfo& info, const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    const Call call = Start(ctx);
    Result<rpc::MessagePtr> resp = next(call.ctx, req);
    // error() may be read only from a failed result, hence the check.
    if (!resp) Report(cfg, call, info, resp.error());
    return resp;
  };
}

rpc::StreamServerInterceptor StreamLogHandler(std::vector<Option> opts) {
  return [cfg = Configure(opts)](rpc::ServerStream& stream, const rpc::MethodInfo& info,
                                 const rpc::StreamHandler& next) {
    const Call call = Start(stream.context());
    // The handler takes its context from the stream, so without the wrapper it would not see this
    // call's skip flag.
    rpc::WrappedServerStream wrapped(stream, call.ctx);
    const Error err = next(wrapped);
    Report(cfg, call, info, err);
    return err;
  };
}

}  // namespace ostrel::sentryhandler
