// The page tokens of ListPartitions as clients send them back: standard
// base64 of {"partition_id":"<decimal ID>"}. The input is the token's JSON
// text (encoded before decoding, so that the JSON decoder sees the bytes),
// or, when it begins with "!", the token itself. Whatever decodes, the
// server's own token for that ID decodes to the same ID.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/base64.h"
#include "internal/ostrel/service/partition/token.h"

using namespace ostrel::service::partition;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  ostrel::PaginationParameter params;
  if (input.starts_with("!")) {
    params.set_page_token(input.substr(1));
  } else {
    params.set_page_token(ostrel::base64::Encode(input));
  }
  ostrel::Result<uint64_t> id = decodePageToken(params);
  if (!id) return 0;
  ostrel::PaginationParameter again;
  again.set_page_token(encodePageToken(*id));
  ostrel::Result<uint64_t> back = decodePageToken(again);
  FUZZ_CHECK(back && *back == *id, input);
  return 0;
}
