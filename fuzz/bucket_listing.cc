// The texts of a store's listing page: keys with XML references, and
// modification times (RFC 3339 and HTTP dates). Decoding never grows a text, leaves one without '&'
// as it is, and a time either parses or is refused.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/bucket/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = ostrel::bucket::XMLText(text);
  FUZZ_CHECK(decoded.size() <= text.size(), text);
  if (text.find('&') == std::string::npos) FUZZ_CHECK(decoded == text, text);
  (void)ostrel::bucket::ParseRFC3339(text);
  (void)ostrel::bucket::ParseHTTPDate(text);
  return 0;
}
