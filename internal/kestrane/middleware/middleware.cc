/*
 * Counts incoming calls by operation type, and charges failed sends and receives of a node's
 * stream to that node. On the server side the method is classified and counted first, and then the
 * handler runs. On the client side the operation type is looked up once, before the stream opens,
 * and travels with the wrapped stream, whose sends and receives pass their result through one
 * recording step. That step hands back the error it was given, so counting does not alter what the
 * caller sees.
 */
#include "internal/kestrane/middleware/middleware.h"

#include "internal/base/io.h"
#include "internal/kestrane/metrics/metrics.h"

namespace ostrel::kestrane::middleware {

namespace {

// Runs before the handler, so a call is counted whether or not its handler succeeds. A failed
// lookup is logged at debug level and leaves the call itself untouched.
void observeMethodType(const protoregistry::Registry &registry,
                       const log::Logger &logger, std::string_view fullMethod) {
  if (registry.IsInterceptedMethod(fullMethod))
    return;
  auto info = registry.LookupMethod(fullMethod);
  if (!info) {
    logger.WithField("full_method_name", std::string(fullMethod))
        .WithError(info.error())
        .Debug("error when looking up method info");
    return;
  }
  const char *label = nullptr;
  switch (info->Operation) {
  case protoregistry::OpAccessor:
    label = "accessor";
    break;
  case protoregistry::OpMutator:
    label = "mutator";
    break;
  case protoregistry::OpMaintenance:
    label = "maintenance";
    break;
  // Leaving here keeps label from reaching the counter as a null pointer for other operation
  // types.
  default:
    return;
  }
  metrics::MethodTypeCounter().Add({{"method_type", label}}).Increment();
}

} // namespace

rpc::UnaryServerInterceptor
MethodTypeUnaryInterceptor(const protoregistry::Registry &registry,
                           log::Logger logger) {
  // The registry is held by reference and the logger by value, so only the registry's lifetime
  // concerns the caller.
  return [&registry, logger = std::move(logger)](
             const Context &ctx, const google::protobuf::Message &req,
             const rpc::MethodInfo &info, const rpc::UnaryHandler &next) {
    observeMethodType(registry, logger, info.full_method);
    return next(ctx, req);
  };
}

rpc::StreamServerInterceptor
MethodTypeStreamInterceptor(const protoregistry::Registry &registry,
                            log::Logger logger) {
  return [&registry, logger = std::move(logger)](
             rpc::ServerStream &stream, const rpc::MethodInfo &info,
             const rpc::StreamHandler &next) {
    observeMethodType(registry, logger, info.full_method);
    return next(stream);
  };
}

rpc::StreamClientInterceptor
StreamErrorHandler(const protoregistry::Registry &registry,
                   std::shared_ptr<tracker::ErrorTracker> errors,
                   std::string nodeStorage) {
  return [&registry, errors = std::move(errors),
          nodeStorage = std::move(nodeStorage)](
             const Context &ctx, const rpc::StreamDesc &desc,
             std::string_view method, const rpc::Streamer &streamer)
             -> Result<std::unique_ptr<rpc::ClientStream>> {
    // Looked up before the stream opens, so that a method we cannot tell
    // the kind of never reaches the node.
    auto info = registry.LookupMethod(method);
    if (!info)
      return std::unexpected(
          Errorf("error when looking up method: %w", info.error()));
    auto stream = streamer(ctx, desc, method);
    if (!stream)
      return stream;
    // The tracker and storage name are copied, not moved, because the same interceptor opens many
    // streams.
    return std::make_unique<catchErrorStreamer>(std::move(*stream), errors,
                                                info->Operation, nodeStorage);
  };
}

Error catchErrorStreamer::record(Error err, bool receiving) {
  if (!err)
    return err;
  // The exemption is for receiving only: ErrEOF returned by a send goes on to the checks below and
  // may be counted.
  if (receiving && Is(err, ErrEOF))
    return err;
  // A stream the caller or the router ended fails without any fault of
  // the node's.
  if (stream_->context().Err())
    return err;
  switch (operation_) {
  case protoregistry::OpAccessor:
    errors_->IncrReadErr(nodeStorage_);
    break;
  case protoregistry::OpMutator:
    errors_->IncrWriteErr(nodeStorage_);
    break;
  // Failures of other operations, such as maintenance, count neither as reads nor as writes.
  default:
    break;
  }
  return err;
}

} // namespace ostrel::kestrane::middleware
