#include "internal/grpc/middleware/statushandler/statushandler.h"

#include "internal/grpc/status/status.h"
#include "internal/structerr/structerr.h"
#include "internal/wendex/client/errors.h"

namespace ostrel::statushandler {

Error MapContextError(const Context& ctx, const Error& err) {
  if (!err) return err;

  Error mapped = err;
  if (Is(err, client::WendexRateLimitedError())) mapped = structerr::NewResourceExhausted("%w", err);

  const Error ctx_err = ctx.Err();
  if (ctx_err == ErrDeadlineExceeded) {
    return structerr::New("%w", mapped).WithGRPCCode(codes::DeadlineExceeded);
  }
  if (ctx_err) return structerr::New("%w", mapped).WithGRPCCode(codes::Canceled);
  // Only errors without a code become Internal; a status error wrapped in
  // plain errors keeps its code too.
  structerr::Error internal = structerr::NewInternal("%w", mapped);
  if (const codes::Code inner = status::Code(mapped); internal.Code() == codes::Internal &&
                                                       inner != codes::Unknown && inner != codes::OK) {
    return internal.WithGRPCCode(inner);
  }
  return internal;
}

Error MapAbortedError(const Error& err) {
  if (!err) return err;
  const auto [st, carried] = status::FromError(err);
  if (!carried || st.code() != codes::Aborted) return err;

  if (const structerr::Error* outermost = As<structerr::Error>(err)) {
    return outermost->WithNewMessage(kAbortedMessage).WithMetadata(kErrorDetailsKey, st.message());
  }
  structerr::Error out = structerr::NewAborted(kAbortedMessage).WithMetadata(kErrorDetailsKey, st.message());
  for (const auto& detail : st.Details()) out = out.WithDetail(*detail);
  return out;
}

rpc::UnaryServerInterceptor Unary() {
  return [](const Context& ctx, const google::protobuf::Message& req, const rpc::MethodInfo&,
            const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    Result<rpc::MessagePtr> resp = next(ctx, req);
    if (!resp) return std::unexpected(MapContextError(ctx, resp.error()));
    return resp;
  };
}

rpc::StreamServerInterceptor Stream() {
  return [](rpc::ServerStream& stream, const rpc::MethodInfo&, const rpc::StreamHandler& next) {
    return MapContextError(stream.context(), next(stream));
  };
}

rpc::UnaryServerInterceptor AbortedErrorUnaryInterceptor() {
  return [](const Context& ctx, const google::protobuf::Message& req, const rpc::MethodInfo&,
            const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    Result<rpc::MessagePtr> resp = next(ctx, req);
    if (!resp) return std::unexpected(MapAbortedError(resp.error()));
    return resp;
  };
}

rpc::StreamServerInterceptor AbortedErrorStreamInterceptor() {
  return [](rpc::ServerStream& stream, const rpc::MethodInfo&, const rpc::StreamHandler& next) {
    return MapAbortedError(next(stream));
  };
}

}  // namespace ostrel::statushandler
