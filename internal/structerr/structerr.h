// Structured errors: the one error type for failures that reach an RPC
// client. Besides its text, a structured error carries an RPC status code,
// detail messages that travel with the status, and key/value metadata that
// only the request's log line shows (as "error_metadata").
//
// Structured errors wrap other errors and are wrapped by them like any
// error: a constructor's "%w" keeps its argument reachable, and when the
// first structured error found inside the formatted error has a code other
// than Unknown, that code wins over the constructor's. Details and metadata
// of wrapped structured errors are found through the chain, so building an
// error never copies them.
//
// Thread safety: a structured error is an immutable value; the With...
// operations return modified copies.
#ifndef OSTREL_INTERNAL_STRUCTERR_STRUCTERR_H_
#define OSTREL_INTERNAL_STRUCTERR_STRUCTERR_H_

#include <google/protobuf/message.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/value.h"
#include "internal/grpc/status/codes.h"
#include "internal/grpc/status/status.h"

namespace ostrel::structerr {

// One key/value pair of an error's metadata.
struct MetadataItem {
  std::string Key;
  ostrel::Value Value;

  friend bool operator==(const MetadataItem&, const MetadataItem&) = default;
};

// Implemented by error types of other components whose metadata joins that
// of a structured error wrapping them.
class ErrorMetadater {
 public:
  virtual ~ErrorMetadater() = default;
  virtual std::vector<MetadataItem> ErrorMetadata() const = 0;
};

using Detail = std::shared_ptr<const google::protobuf::Message>;

class Error final : public ErrorNode, public status::StatusCarrier {
 public:
  // The status code reported for this error.
  codes::Code Code() const { return code_; }

  // The details of every structured error of the chain, outermost first.
  std::vector<Detail> Details() const;

  // The error's text.
  std::string Message() const override { return err_.Message(); }

  // The status a client receives: the code, the whole text, and the chain's
  // details packed in order.
  status::Status GRPCStatus() const override;

  // Whether target is a structured error with an equal status (code, text
  // and details; any two OK statuses are equal). Metadata takes no part.
  bool Is(const ostrel::Error& target) const override;

  // The metadata of the chain merged by key, the outermost value winning.
  std::map<std::string, ostrel::Value> Metadata() const;
  // Metadata() as items sorted by key.
  std::vector<MetadataItem> MetadataItems() const;

  // What the formatted inner error wraps.
  ostrel::Error Unwrap() const override { return ostrel::Unwrap(err_); }

  std::string TypeName() const override { return "structerr.Error"; }

  // Copies with a detail appended, the code replaced, a metadata entry set
  // (in place when the key exists, appended otherwise), or several set.
  Error WithDetail(const google::protobuf::Message& detail) const;
  Error WithGRPCCode(codes::Code code) const;
  Error WithMetadata(std::string key, ostrel::Value value) const;
  Error WithMetadataItems(const std::vector<MetadataItem>& items) const;

  // A new error with a new text that keeps this error's code (unless a
  // structured argument imposes its own), the details of its chain and its
  // merged metadata. The old text is not kept.
  template <typename... Args>
  Error WithNewMessage(std::string_view format, const Args&... args) const {
    const FormatArg list[] = {FormatArg(args)..., FormatArg()};
    return WithNewMessageArgs(format, std::span<const FormatArg>(list, sizeof...(Args)));
  }
  Error WithNewMessageArgs(std::string_view format, std::span<const FormatArg> args) const;

 private:
  friend Error NewErrorArgs(codes::Code code, std::string_view format, std::span<const FormatArg> args);
  // Appends the metadata items of node and of what it wraps, outermost first.
  friend void GatherMetadata(const ErrorNode* node, std::vector<MetadataItem>& out);
  Error(ostrel::Error err, codes::Code code) : err_(std::move(err)), code_(code) {}

  // The structured errors of the chain, outermost first.
  std::vector<const Error*> Chain() const;

  ostrel::Error err_;
  codes::Code code_ = codes::Unknown;
  std::vector<Detail> details_;
  std::vector<MetadataItem> metadata_;
};

void GatherMetadata(const ErrorNode* node, std::vector<MetadataItem>& out);

// Builds a structured error with the given code from a format and its
// arguments (see the file comment for how the code is settled). An argument
// that carries an RPC status but no structured error is first turned into a
// structured error with that status's code and decodable details.
Error NewErrorArgs(codes::Code code, std::string_view format, std::span<const FormatArg> args);

template <typename... Args>
Error NewError(codes::Code code, std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg()};
  return NewErrorArgs(code, format, std::span<const FormatArg>(list, sizeof...(Args)));
}

#define OSTREL_STRUCTERR_CONSTRUCTOR(Name, code)                            \
  template <typename... Args>                                               \
  Error Name(std::string_view format, const Args&... args) {                \
    return NewError(code, format, args...);                                 \
  }

OSTREL_STRUCTERR_CONSTRUCTOR(New, codes::Unknown)
OSTREL_STRUCTERR_CONSTRUCTOR(NewCanceled, codes::Canceled)
OSTREL_STRUCTERR_CONSTRUCTOR(NewInvalidArgument, codes::InvalidArgument)
OSTREL_STRUCTERR_CONSTRUCTOR(NewDeadlineExceeded, codes::DeadlineExceeded)
OSTREL_STRUCTERR_CONSTRUCTOR(NewNotFound, codes::NotFound)
OSTREL_STRUCTERR_CONSTRUCTOR(NewAlreadyExists, codes::AlreadyExists)
OSTREL_STRUCTERR_CONSTRUCTOR(NewPermissionDenied, codes::PermissionDenied)
OSTREL_STRUCTERR_CONSTRUCTOR(NewResourceExhausted, codes::ResourceExhausted)
OSTREL_STRUCTERR_CONSTRUCTOR(NewFailedPrecondition, codes::FailedPrecondition)
OSTREL_STRUCTERR_CONSTRUCTOR(NewAborted, codes::Aborted)
OSTREL_STRUCTERR_CONSTRUCTOR(NewUnimplemented, codes::Unimplemented)
OSTREL_STRUCTERR_CONSTRUCTOR(NewInternal, codes::Internal)
OSTREL_STRUCTERR_CONSTRUCTOR(NewUnavailable, codes::Unavailable)
OSTREL_STRUCTERR_CONSTRUCTOR(NewDataLoss, codes::DataLoss)

#undef OSTREL_STRUCTERR_CONSTRUCTOR

// The code of the first error in err's tree (depth first) that carries a
// status; OK for no error, Unknown when none carries one.
codes::Code GRPCCode(const ostrel::Error& err);

// The merged metadata of any error; empty for no error.
std::map<std::string, ostrel::Value> ExtractMetadata(const ostrel::Error& err);

// Log fields for a request's log line: "error_metadata" holding the merged
// metadata as a record sorted by key, or nothing when there is none.
std::map<std::string, ostrel::Value> FieldsProducer(const Context& ctx, const ostrel::Error& err);

}  // namespace ostrel::structerr

#endif  // OSTREL_INTERNAL_STRUCTERR_STRUCTERR_H_
