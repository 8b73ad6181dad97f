// What a call tells about itself: its metadata and its first request, read
// into the request information. Reading never crashes and never changes
// the request; a metadata key counts only with exactly one non-empty value.
#include <google/protobuf/stubs/logging.h>

#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"
#include "internal/grpc/protoregistry/protoregistry.h"

namespace {

using ostrel::Context;
using ostrel::fuzz::Input;
namespace metadata = ostrel::metadata;
namespace protoregistry = ostrel::protoregistry;
namespace requestinfohandler = ostrel::requestinfohandler;

const char* const kKeys[] = {"client_name", "call_site", "deadline_type", "remote_ip", "user_id",
                             "username",    "caller_id", "authorization", "x-other"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Requests with invalid UTF-8 in string fields are refused; the library
  // need not say so for each.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<protoregistry::MethodInfo> methods = protoregistry::OstrelProtoPreregistered().Methods();
  Input in(data, size);
  const protoregistry::MethodInfo& method = methods[in.Integer(2) % methods.size()];

  metadata::MD md;
  for (int n = in.Byte() % 8; n > 0; --n) {
    md.Append(kKeys[in.Byte() % std::size(kKeys)], std::string(in.Piece()));
  }
  auto info = requestinfohandler::RequestInfo::New(metadata::NewIncomingContext(Context(), md),
                                                   method.FullMethodName(), "unary");

  auto request = method.UnmarshalRequestProto(in.Rest());
  if (request) {
    const std::string before = (*request)->SerializeAsString();
    info.ExtractRequestInfo(**request);
    FUZZ_CHECK((*request)->SerializeAsString() == before, method.FullMethodName());
  }

  const auto tags = info.Tags();
  const auto& names = md.Get("username");
  if (auto it = tags.find("username"); it != tags.end()) {
    FUZZ_CHECK(names.size() == 1 && names.front() == it->second, it->second);
  } else {
    // Empty values and the default "unknown" are left out of the tags.
    FUZZ_CHECK(names.size() != 1 || names.front().empty() || names.front() == "unknown", names.front());
  }
  (void)info.ExtractServiceAndMethodName();
  return 0;
}
