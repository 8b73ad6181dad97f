// Licence text normalisation of arbitrary bytes: the moderate and the
// relaxed forms are valid UTF-8, the relaxed one holds only its own
// alphabet, and Split's first element is the whole text.
#include "fuzz/fuzz.h"
#include "internal/base/utf8.h"
#include "internal/oxlune/normalize/normalize.h"

namespace normalize = ostrel::normalize;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const std::string moderate = normalize::LicenseText(s, normalize::kModerate);
  FUZZ_CHECK(ostrel::utf8::Valid(moderate), s);
  const std::string relaxed = normalize::Relax(moderate);
  for (char c : relaxed) {
    FUZZ_CHECK(c == '-' || c == ' ' || c == '\n' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'), s);
  }
  const auto parts = normalize::Split(s);
  FUZZ_CHECK(!parts.empty() && parts.front() == s, s);
  FUZZ_CHECK(parts.size() != 2, s);
  return 0;
}
