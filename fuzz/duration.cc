// Duration text, as configuration files and peers write it: whatever parses
// prints as text that parses back to the same duration.
#include "fuzz/fuzz.h"
#include "internal/base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = ostrel::ParseDuration(text);
  if (!d) return 0;
  const std::string printed = d->String();
  auto again = ostrel::ParseDuration(printed);
  FUZZ_CHECK(again.has_value(), printed);
  FUZZ_CHECK(*again == *d, printed);
  return 0;
}
