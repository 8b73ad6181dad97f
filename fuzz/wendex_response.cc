// The platform's answers to the internal API client: the JSON of a "/check"
// answer, and the body of an error answer with any status from 400 to 599,
// read without a fault; every error status is an error.
#include "fuzz/fuzz.h"
#include "internal/wendex/client/transport.h"
#include "internal/wendex/wendex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const int status = 400 + static_cast<int>(in.Integer(2) % 200);
  const std::string_view body = in.Rest();
  (void)ostrel::wendex::DecodeCheckInfo(body);
  ostrel::httpclient::Response resp;
  resp.status_code = status;
  resp.body = std::string(body);
  const ostrel::Error err = ostrel::client::StatusError(resp);
  FUZZ_CHECK(err, body);
  return 0;
}
