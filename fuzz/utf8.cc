// UTF-8 decoding of arbitrary bytes: every step advances, the helpers agree
// with each other, and valid text re-encodes to itself.
#include "fuzz/fuzz.h"
#include "internal/base/utf8.h"

namespace utf8 = ostrel::utf8;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  std::string_view rest = s;
  std::string rebuilt;
  size_t runes = 0;
  bool valid = true;
  while (!rest.empty()) {
    auto [r, width] = utf8::Decode(rest);
    FUZZ_CHECK(width >= 1 && width <= 4 && width <= rest.size(), rest);
    FUZZ_CHECK(r <= utf8::kMaxRune && utf8::ValidRune(r), rest);
    const bool bad = r == utf8::kRuneError && width == 1;
    if (bad) valid = false;
    if (!bad) {
      // A decoded character encodes back to the bytes it came from.
      std::string enc;
      utf8::Append(enc, r);
      FUZZ_CHECK(enc == rest.substr(0, width), rest);
    }
    utf8::Append(rebuilt, r);
    rest.remove_prefix(width);
    ++runes;
  }
  FUZZ_CHECK(utf8::RuneCount(s) == runes, s);
  FUZZ_CHECK(utf8::Valid(s) == valid, s);
  FUZZ_CHECK(utf8::Valid(rebuilt), rebuilt);
  if (valid) FUZZ_CHECK(rebuilt == s, s);
  return 0;
}
