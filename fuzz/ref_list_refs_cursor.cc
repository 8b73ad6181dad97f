// ListRefs' page token: decoding a token from a client never crashes and
// never yields an empty name, and every reference name survives a round
// trip through the cursor written for it.
#include "fuzz/fuzz.h"
#include "internal/ostrel/service/ref/refs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = ostrel::ref::decodeListRefsPageToken(text);
  FUZZ_CHECK(!decoded.empty() || text.empty(), text);
  if (!text.empty()) {
    FUZZ_CHECK(ostrel::ref::decodeListRefsPageToken(ostrel::ref::encodeListRefsPageToken(text)) == text, text);
  }
  return 0;
}
