// The page tokens of ListCommits as clients send them back: standard base64
// of {"commit_id":"<ID>"}, or a raw commit ID. Decoding never fails and
// never yields an empty ID for a non-empty token, and every token the
// server makes decodes to the ID it was made from.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/utf8.h"
#include "internal/ostrel/service/commit/log_format.h"

using namespace ostrel::service::commit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string token(reinterpret_cast<const char*>(data), size);
  const std::string id = decodeListCommitsPageToken(token);
  if (!token.empty()) FUZZ_CHECK(!id.empty(), token);
  if (!token.empty() && ostrel::utf8::Valid(token)) {
    FUZZ_CHECK(decodeListCommitsPageToken(encodeListCommitsPageToken(token)) == token, token);
  }
  return 0;
}
