#include "internal/protoutil/protoutil.h"

#include <google/protobuf/util/json_util.h>

#include "internal/base/format.h"

namespace ostrel::protoutil {

namespace {

Error JSONError(const google::protobuf::util::Status& status) {
  return NewError(std::string(status.message()));
}

}  // namespace

Result<OperationMsg> GetOpExtension(const google::protobuf::MethodDescriptor& method) {
  if (!method.options().HasExtension(op_type)) {
    const auto* option = google::protobuf::DescriptorPool::generated_pool()->FindExtensionByNumber(
        google::protobuf::MethodOptions::descriptor(), op_type.number());
    return std::unexpected(Errorf("protoutil.getExtension %q: %w", option->full_name(), ErrMissingExtension));
  }
  return method.options().GetExtension(op_type);
}

Result<bool> IsInterceptedMethod(const google::protobuf::ServiceDescriptor& service,
                                 const google::protobuf::MethodDescriptor& /*method*/) {
  // The C++ runtime parses options when it builds the descriptor, so reading
  // a registered bool option cannot fail here.
  return service.options().GetExtension(intercepted);
}

std::string EnumName(const google::protobuf::EnumDescriptor& type, int number) {
  if (const auto* value = type.FindValueByNumber(number); value != nullptr) {
    return value->name();
  }
  return std::to_string(number);
}

Result<std::string> MarshalJSON(const google::protobuf::Message& message) {
  // The default options are the system's JSON form: readers elsewhere (the
  // hook executable, gRPC's service-config parser) expect exactly it.
  std::string out;
  const google::protobuf::util::JsonPrintOptions options;
  if (auto status = google::protobuf::util::MessageToJsonString(message, &out, options); !status.ok()) {
    return std::unexpected(JSONError(status));
  }
  return out;
}

Error UnmarshalJSON(std::string_view json, google::protobuf::Message& message) {
  const google::protobuf::util::JsonParseOptions options;
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), &message, options);
  if (!status.ok()) {
    return JSONError(status);
  }
  return nullptr;
}

}  // namespace ostrel::protoutil
