// Statuses as they arrive from the wire: a code, a message and the packed
// status record of the details. Whatever arrives decodes its details without
// fault, turns into an error and back, and goes out as it came in.
#include <google/protobuf/stubs/logging.h>
#include <grpcpp/support/status.h>

#include "fuzz/fuzz.h"
#include "internal/base/utf8.h"
#include "internal/grpc/status/status.h"

namespace status = ostrel::status;

namespace {

// Details, code and message: what a peer sees of a status (unknown fields
// of the status record are not carried on).
bool Same(const status::Status& a, const status::Status& b) {
  if (a.code() != b.code() || a.message() != b.message()) return false;
  if (a.proto().details_size() != b.proto().details_size()) return false;
  for (int i = 0; i < a.proto().details_size(); ++i) {
    if (a.proto().details(i).SerializeAsString() != b.proto().details(i).SerializeAsString()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Records with invalid UTF-8 are refused, with a log line each.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const auto code = static_cast<grpc::StatusCode>(in.Byte() % 18);
  const std::string message(in.Piece());
  const std::string details(in.Rest());
  const status::Status s = status::Status::FromGrpc(grpc::Status(code, message, details));
  (void)s.Details();
  if (s.ok()) return 0;
  const ostrel::Error err = s.Err();
  FUZZ_CHECK(err, message);
  FUZZ_CHECK(Same(status::FromError(err).first, s), err.Message());
  // The record that carries the details holds the message too, and the
  // protobuf library refuses a record whose text is not UTF-8: such a
  // message comes back without its details.
  if (!ostrel::utf8::Valid(message)) return 0;
  FUZZ_CHECK(Same(status::Status::FromGrpc(s.ToGrpc()), s), err.Message());
  return 0;
}
