/*
 * Turns errors into RPC statuses and back, and moves statuses across the RPC library's own type.
 * FromError finds a StatusCarrier in an error, ToGrpc packs the result for the call, and FromGrpc
 * rebuilds an equal Status on the receiving side. One protobuf record holds the code, message and
 * details throughout, so numbers outside the enum survive the trip.
 */
#include "internal/grpc/status/status.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>

namespace ostrel {

namespace codes {

std::string Name(Code code) {
  // Indexed by the numeric code, so the order must match the enum and a new code needs its name at
  // the same position. Number 16 is the last entry; 17 falls through to "Code(17)".
  static constexpr const char* kNames[] = {
      "OK",        "Canceled",          "Unknown",          "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
      "Unimplemented", "Internal",        "Unavailable",      "DataLoss",        "Unauthenticated",
  };
  if (code < std::size(kNames)) return kNames[code];
  return "Code(" + std::to_string(static_cast<uint32_t>(code)) + ")";
}

std::string CodeTypeName() { return "codes.Code"; }

}  // namespace codes

namespace status {

Status::Status(codes::Code code, std::string message) {
  proto_.set_code(static_cast<int32_t>(code));
  proto_.set_message(std::move(message));
}

std::vector<std::shared_ptr<const google::protobuf::Message>> Status::Details() const {
  std::vector<std::shared_ptr<const google::protobuf::Message>> out;
  // The generated pool knows just the message types linked into this binary, so the result depends
  // on what the program links.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (const auto& any : proto_.details()) {
    std::string type_name;
    if (!google::protobuf::Any::ParseAnyTypeUrl(any.type_url(), &type_name)) continue;
    const auto* descriptor = pool->FindMessageTypeByName(type_name);
    if (descriptor == nullptr) continue;
    const auto* prototype = factory->GetPrototype(descriptor);
    if (prototype == nullptr) continue;
    std::shared_ptr<google::protobuf::Message> msg(prototype->New());
    if (!any.UnpackTo(msg.get())) continue;
    out.push_back(std::move(msg));
  }
  return out;
}

Result<Status> Status::WithDetails(const google::protobuf::Message& detail) const {
  // Packing goes into a copy, so this status stays unchanged whether or not it succeeds.
  Status copy = *this;
  if (!copy.proto_.add_details()->PackFrom(detail)) {
    return std::unexpected(ostrel::Errorf("proto: failed to marshal %s", detail.GetTypeName()));
  }
  return copy;
}

Error Status::Err() const {
  // An OK status yields no error even when it has a message or details; both are dropped.
  if (ok()) return Error();
  return StatusError(*this);
}

grpc::Status Status::ToGrpc() const {
  if (ok()) return grpc::Status::OK;
  const auto code = static_cast<grpc::StatusCode>(proto_.code());
  // Without details the serialized record is left out, and FromGrpc then takes its
  // code-and-message path.
  if (proto_.details_size() == 0) return grpc::Status(code, proto_.message());
  return grpc::Status(code, proto_.message(), proto_.SerializeAsString());
}

Status Status::FromGrpc(const grpc::Status& status) {
  google::rpc::Status proto;
  if (!status.error_details().empty() && proto.ParseFromString(status.error_details())) {
    // The packed record is authoritative for the details; code and message
    // come from the call itself.
    proto.set_code(status.error_code());
    proto.set_message(status.error_message());
    return Status(std::move(proto));
  }
  // Also reached when the detail bytes do not parse: the details are lost, but the code and
  // message still arrive.
  return Status(static_cast<codes::Code>(status.error_code()), status.error_message());
}

bool operator==(const Status& a, const Status& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a.proto_, b.proto_);
}

std::string StatusError::Message() const {
  return Sprintf("rpc error: code = %s desc = %s", codes::Name(status_.code()), status_.message());
}

bool StatusError::Is(const Error& target) const {
  // A null node or another kind of carrier fails the cast and does not match.
  const auto* other = dynamic_cast<const StatusError*>(target.node());
  return other != nullptr && other->status_ == status_;
}

std::pair<Status, bool> FromError(const Error& err) {
  if (!err) return {Status(), true};
  // The outermost node is tried first because As would find it too, and the branch below would
  // then replace its message "denied" with the full "rpc error: code = PermissionDenied desc =
  // denied".
  if (const auto* carrier = dynamic_cast<const StatusCarrier*>(err.node())) return {carrier->GRPCStatus(), true};
  if (const auto* carrier = As<StatusCarrier>(err)) {
    // The copied record keeps the code and details; just the message is overwritten.
    google::rpc::Status proto = carrier->GRPCStatus().proto();
    proto.set_message(err.Message());
    return {Status(std::move(proto)), true};
  }
  return {Status(codes::Unknown, err.Message()), false};
}

Status Convert(const Error& err) { return FromError(err).first; }

codes::Code Code(const Error& err) {
  if (!err) return codes::OK;
  // The code is the same for a direct and a wrapped carrier, so one lookup covers both cases.
  if (const auto* carrier = As<StatusCarrier>(err)) return carrier->GRPCStatus().code();
  return codes::Unknown;
}

}  // namespace status
}  // namespace ostrel
