// The licence detector's HTML walk over arbitrary markup (also the second
// half of every Markdown conversion): it never fails, and text without any
// markup or entity comes through unchanged.
#include "fuzz/fuzz.h"
#include "internal/base/utf8.h"
#include "internal/oxlune/processors/processors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const std::string text = ostrel::processors::HTML(s);
  (void)ostrel::processors::Markdown(s);
  const bool plain = s.find_first_of("<>&\r") == std::string_view::npos &&
                     s.find('\0') == std::string_view::npos && ostrel::utf8::Valid(s) &&
                     s.find("\xC2\xA0") == std::string_view::npos;
  if (plain) FUZZ_CHECK(text == s, s);
  return 0;
}
