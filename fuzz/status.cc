// Statuses as they arrive from the wire: a code, a message and the packed
// status record of the details. Whatever arrives decodes its details without
// fault, turns into an error and back, and goes out as it came in.
#include <grpcpp/support/status.h>

#include "fuzz/fuzz.h"
#include "internal/grpc/status/status.h"

namespace status = ostrel::status;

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
  FUZZ_CHECK(status::FromError(err).first == s, err.Message());
  FUZZ_CHECK(status::Status::FromGrpc(s.ToGrpc()) == s, err.Message());
  return 0;
}
