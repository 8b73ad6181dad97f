// Base64 from outside: decoding never reads out of bounds, and encoding
// round-trips any bytes.
#include "fuzz/fuzz.h"
#include "internal/base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto decoded = ostrel::base64::Decode(bytes)) {
    // What decodes is at most three bytes per four characters.
    FUZZ_CHECK(decoded->size() <= size / 4 * 3 + 3, bytes);
  }
  const std::string encoded = ostrel::base64::Encode(bytes);
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4, encoded);
  auto back = ostrel::base64::Decode(encoded);
  FUZZ_CHECK(back.has_value() && *back == bytes, encoded);
  return 0;
}
