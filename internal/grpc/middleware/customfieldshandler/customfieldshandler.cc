/*
 * Puts a custom-fields record into the context a call's handler sees and reads it back for the log
 * line. The log producer must get a context derived from that one, or it finds no record.
 */
#include "internal/grpc/middleware/customfieldshandler/customfieldshandler.h"

#include "internal/log/custom_fields.h"

namespace ostrel::customfieldshandler {

rpc::UnaryServerInterceptor UnaryInterceptor() {
  return [](const Context& ctx, const google::protobuf::Message& req, const rpc::MethodInfo&,
            const rpc::UnaryHandler& next) { return next(log::InitContextCustomFields(ctx), req); };
}

rpc::StreamServerInterceptor StreamInterceptor() {
  return [](rpc::ServerStream& stream, const rpc::MethodInfo&, const rpc::StreamHandler& next) {
    // A stream carries its own context, so it is wrapped to replace it; the wrapper lives only
    // until next returns.
    rpc::WrappedServerStream wrapped(stream, log::InitContextCustomFields(stream.context()));
    return next(wrapped);
  };
}

log::Fields FieldsProducer(const Context& ctx, const Error&) {
  const log::CustomFields* fields = log::CustomFieldsFromContext(ctx);
  return fields ? fields->Fields() : log::Fields();
}

}  // namespace ostrel::customfieldshandler
