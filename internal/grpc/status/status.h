// Status: the outcome of an RPC as the client receives it (a code, a message
// and packed detail messages), and the errors that carry one.
//
// An error carries a status when one of its nodes implements
// `StatusCarrier`: the errors made by `Status::Err` do, and so do structured
// errors. `FromError` decides which status a handler's error turns into.
//
// Thread safety: Status is a value type; const methods may be called
// concurrently.
#ifndef OSTREL_INTERNAL_GRPC_STATUS_STATUS_H_
#define OSTREL_INTERNAL_GRPC_STATUS_STATUS_H_

#include <grpcpp/support/status.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "google/rpc/status.pb.h"
#include "internal/base/error.h"
#include "internal/grpc/status/codes.h"

namespace ostrel::status {

class Status {
 public:
  // The OK status.
  Status() = default;
  Status(codes::Code code, std::string message);
  explicit Status(google::rpc::Status proto) : proto_(std::move(proto)) {}

  codes::Code code() const { return static_cast<codes::Code>(proto_.code()); }
  const std::string& message() const { return proto_.message(); }
  bool ok() const { return proto_.code() == 0; }

  // The status record with its packed details.
  const google::rpc::Status& proto() const { return proto_; }

  // The details that decode to message types known to this process, in
  // order; others are skipped.
  std::vector<std::shared_ptr<const google::protobuf::Message>> Details() const;

  // A copy with detail packed and appended; an error when it cannot be packed.
  Result<Status> WithDetails(const google::protobuf::Message& detail) const;

  // No error for OK; otherwise an error carrying this status, whose text is
  // "rpc error: code = <name> desc = <message>".
  Error Err() const;

  // Conversions to and from the RPC library's status, which carries the
  // details as the serialized record.
  grpc::Status ToGrpc() const;
  static Status FromGrpc(const grpc::Status& status);

  friend bool operator==(const Status& a, const Status& b);

 private:
  google::rpc::Status proto_;
};

// Implemented by error types that carry a status.
class StatusCarrier {
 public:
  virtual ~StatusCarrier() = default;
  virtual Status GRPCStatus() const = 0;
};

// The status an error turns into, and whether it carried one: an error that
// carries a status itself gives that status; an error that wraps one gives
// its code and details with the whole error's text as the message; any other
// error gives Unknown with its text (and false). No error gives OK.
std::pair<Status, bool> FromError(const Error& err);

// FromError's status alone.
Status Convert(const Error& err);

// The code of FromError: OK for no error, Unknown for an error without status.
codes::Code Code(const Error& err);

// An error carrying a status with the code and the formatted message.
template <typename... Args>
Error Errorf(codes::Code code, std::string_view format, const Args&... args) {
  return Status(code, Sprintf(format, args...)).Err();
}

// The error node Status::Err builds.
class StatusError final : public ErrorNode, public StatusCarrier {
 public:
  explicit StatusError(Status status) : status_(std::move(status)) {}
  std::string Message() const override;
  Status GRPCStatus() const override { return status_; }
  bool Is(const Error& target) const override;

 private:
  Status status_;
};

}  // namespace ostrel::status

#endif  // OSTREL_INTERNAL_GRPC_STATUS_STATUS_H_
