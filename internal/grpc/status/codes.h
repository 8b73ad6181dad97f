// RPC status codes, numbered as on the wire.
#ifndef OSTREL_INTERNAL_GRPC_STATUS_CODES_H_
#define OSTREL_INTERNAL_GRPC_STATUS_CODES_H_

#include <cstdint>
#include <string>

#include "internal/base/format.h"

namespace ostrel::codes {

enum Code : uint32_t {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The code's name ("NotFound"), or "Code(17)" for a number without one.
std::string Name(Code code);

std::string CodeTypeName();
// %v prints the name, %d the number.
inline FormatArg FormatValue(Code code) { return FormatArg::Stringer(Name(code), code, &CodeTypeName); }

}  // namespace ostrel::codes

#endif  // OSTREL_INTERNAL_GRPC_STATUS_CODES_H_
