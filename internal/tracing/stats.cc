/*
 * Wraps served and made RPCs in spans and moves trace context through call metadata. Both
 * factories resolve their options once and capture the configuration and tracer in the
 * interceptors they return. A server interceptor extracts the caller's context before starting its
 * span, while a client interceptor starts its span first and then injects it, which links the two
 * sides. Finish records the outcome and ends the span; for client streams that is left to
 * TracedClientStream, since the call goes on after the interceptor returns.
 */
#include "internal/tracing/stats.h"

#include "internal/base/io.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/status/status.h"
#include "internal/tracing/tracing.h"

namespace ostrel::tracing {

namespace {

constexpr std::string_view kInstrumentationName = "ostrel/grpc";

// Lets a propagator read and write call metadata. It owns its copy, so Set does not touch the
// context the metadata came from; the result has to be fetched through md().
class MetadataCarrier final : public trace::TextMapCarrier {
 public:
  MetadataCarrier() = default;
  explicit MetadataCarrier(metadata::MD md) : md_(std::move(md)) {}
  std::string Get(std::string_view key) const override { return md_.GetFirst(key); }
  void Set(std::string_view key, std::string value) override { md_.Set(key, {std::move(value)}); }
  std::vector<std::string> Keys() const override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : md_) keys.push_back(k);
    return keys;
  }
  const metadata::MD& md() const { return md_; }

 private:
  metadata::MD md_;
};

StatsHandlerConfig Configure(const std::vector<StatsHandlerOption>& options) {
  StatsHandlerConfig cfg{DefaultPropagator(), trace::GetTracerProvider()};
  // Options run in order over the defaults, so the later of two that set the same field wins.
  for (const auto& option : options) option(cfg);
  return cfg;
}

trace::SpanStartOptions CallOptions(trace::SpanKind kind, std::string_view full_method) {
  // "/pkg.Service/Method" loses its leading slash and is split at the next one into service
  // "pkg.Service" and method "Method". A name with no further slash becomes the service as a
  // whole, with an empty method.
  std::string_view name = full_method.substr(full_method.starts_with('/') ? 1 : 0);
  const size_t slash = name.find('/');
  return trace::SpanStartOptions{
      .kind = kind,
      .attributes = {{"rpc.system", "grpc"},
                     {"rpc.service", std::string(name.substr(0, slash))},
                     {"rpc.method", slash == std::string_view::npos ? "" : std::string(name.substr(slash + 1))}},
      .start_time = std::nullopt,
  };
}

std::string SpanName(std::string_view full_method) {
  return std::string(full_method.substr(full_method.starts_with('/') ? 1 : 0));
}

void Finish(trace::Span& span, const Error& err) {
  // ErrEOF is how a stream reports its normal end, so it counts as OK rather than as a failure.
  const codes::Code code = err && !Is(err, ErrEOF) ? status::Code(err) : codes::OK;
  span.SetAttributes({{"rpc.grpc.status_code", static_cast<int64_t>(code)}});
  // The error status is set only for a code other than OK, and before End, which closes the span.
  if (code != codes::OK) span.SetStatus(trace::StatusCode::kError, err.Message());
  span.End();
}

// The caller's trace context, from the call's metadata.
Context Extract(const StatsHandlerConfig& cfg, const Context& ctx) {
  const metadata::MD* md = metadata::FromIncomingContext(ctx);
  // With no incoming metadata there is nothing to extract, and the span starts from ctx as it is.
  if (md == nullptr) return ctx;
  return cfg.propagator->Extract(ctx, MetadataCarrier(*md));
}

// ctx with the span's trace context added to the outgoing metadata.
Context Inject(const StatsHandlerConfig& cfg, const Context& ctx) {
  const metadata::MD* md = metadata::FromOutgoingContext(ctx);
  // Starting from the existing outgoing metadata keeps the caller's own keys; an empty set stands
  // in when there is none.
  MetadataCarrier carrier(md ? *md : metadata::MD());
  cfg.propagator->Inject(ctx, carrier);
  return metadata::NewOutgoingContext(ctx, carrier.md());
}

// Ends the call's span when the call's outcome is known: the first failed
// receive (the end of a successful call included), or when the stream is
// dropped.
class TracedClientStream final : public rpc::ClientStream {
 public:
  TracedClientStream(std::unique_ptr<rpc::ClientStream> inner, std::shared_ptr<trace::Span> span)
      : inner_(std::move(inner)), span_(std::move(span)) {}
  // Covers callers that stop reading early: the span is then finished with code OK. After a failed
  // receive this does nothing, as span_ is already empty.
  ~TracedClientStream() override { End(Error()); }

  const Context& context() const override { return inner_->context(); }
  // A send error is passed through without ending the span; the outcome is taken from the receive
  // side.
  Error SendMsg(const google::protobuf::Message& msg) override { return inner_->SendMsg(msg); }
  Error CloseSend() override { return inner_->CloseSend(); }
  Error RecvMsg(google::protobuf::Message& msg) override { return Ended(inner_->RecvMsg(msg)); }
  Error SendFrame(const grpc::ByteBuffer& frame) override { return inner_->SendFrame(frame); }
  Error RecvFrame(grpc::ByteBuffer& frame) override { return Ended(inner_->RecvFrame(frame)); }
  metadata::MD Header() override { return inner_->Header(); }
  metadata::MD Trailer() override { return inner_->Trailer(); }

 private:
  // Both receive methods pass their result through here. A successful receive leaves the span
  // open, and an error, ErrEOF included, ends it and is returned unchanged.
  Error Ended(Error err) {
    if (err) End(err);
    return err;
  }
  void End(const Error& err) {
    if (span_) Finish(*span_, err);
    // Clearing the pointer makes End idempotent, so repeated failed receives and the destructor
    // cannot finish the span twice.
    span_.reset();
  }

  std::unique_ptr<rpc::ClientStream> inner_;
  std::shared_ptr<trace::Span> span_;
};

}  // namespace

StatsHandlerOption WithPropagator(std::shared_ptr<const trace::TextMapPropagator> propagator) {
  return [propagator = std::move(propagator)](StatsHandlerConfig& cfg) { cfg.propagator = propagator; };
}

StatsHandlerOption WithTracerProvider(std::shared_ptr<trace::TracerProvider> provider) {
  return [provider = std::move(provider)](StatsHandlerConfig& cfg) { cfg.tracer_provider = provider; };
}

ServerStatsHandler NewGRPCServerStatsHandler(const std::vector<StatsHandlerOption>& options) {
  // The lambdas below copy cfg and tracer, so they stay valid after this function and its options
  // are gone.
  const StatsHandlerConfig cfg = Configure(options);
  auto tracer = cfg.tracer_provider->GetTracer(kInstrumentationName);
  ServerStatsHandler handler;
  handler.unary = [cfg, tracer](const Context& ctx, const google::protobuf::Message& req, const rpc::MethodInfo& info,
                                const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    // Extracting first makes the caller's span the parent of the one started here.
    auto [span, traced] = tracer->Start(Extract(cfg, ctx), SpanName(info.full_method),
                                        CallOptions(trace::SpanKind::kServer, info.full_method));
    // The handler gets traced rather than ctx, so spans and calls it makes continue from this
    // span.
    auto resp = next(traced, req);
    Finish(*span, resp ? Error() : resp.error());
    return resp;
  };
  handler.stream = [cfg, tracer](rpc::ServerStream& stream, const rpc::MethodInfo& info,
                                 const rpc::StreamHandler& next) -> Error {
    auto [span, traced] = tracer->Start(Extract(cfg, stream.context()), SpanName(info.full_method),
                                        CallOptions(trace::SpanKind::kServer, info.full_method));
    // The stream carries its own context, so it is wrapped to show the handler the traced one. The
    // wrapper is a local and must not be used after next returns.
    rpc::WrappedServerStream wrapped(stream, traced);
    const Error err = next(wrapped);
    Finish(*span, err);
    return err;
  };
  return handler;
}

ClientStatsHandler NewGRPCClientStatsHandler(const std::vector<StatsHandlerOption>& options) {
  const StatsHandlerConfig cfg = Configure(options);
  auto tracer = cfg.tracer_provider->GetTracer(kInstrumentationName);
  ClientStatsHandler handler;
  handler.unary = [cfg, tracer](const Context& ctx, std::string_view method, const google::protobuf::Message& req,
                                google::protobuf::Message& reply, const rpc::UnaryInvoker& invoker) -> Error {
    auto [span, traced] = tracer->Start(ctx, SpanName(method), CallOptions(trace::SpanKind::kClient, method));
    // Injecting traced, not ctx, sends this client span's identity, so the server's span becomes
    // its child.
    const Error err = invoker(Inject(cfg, traced), method, req, reply);
    Finish(*span, err);
    return err;
  };
  handler.stream = [cfg, tracer](const Context& ctx, const rpc::StreamDesc& desc, std::string_view method,
                                 const rpc::Streamer& streamer) -> Result<std::unique_ptr<rpc::ClientStream>> {
    auto [span, traced] = tracer->Start(ctx, SpanName(method), CallOptions(trace::SpanKind::kClient, method));
    auto stream = streamer(Inject(cfg, traced), desc, method);
    // When opening fails there is no stream to end the span later, so it is finished here with the
    // error.
    if (!stream) {
      Finish(*span, stream.error());
      return stream;
    }
    // The span is still open at this point; the wrapper shares ownership of it and ends it on a
    // failed receive or on destruction.
    return std::unique_ptr<rpc::ClientStream>(std::make_unique<TracedClientStream>(std::move(*stream), span));
  };
  return handler;
}

}  // namespace ostrel::tracing
