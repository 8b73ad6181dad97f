// The licence detector's HTML walk over arbitrary markup (also the second
// half of every Markdown conversion): it never fails, and text without any
// markup or entity (printable ASCII) comes through unchanged.
#include "fuzz/fuzz.h"
#include <algorithm>

#include "internal/oxlune/processors/processors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const std::string text = ostrel::processors::HTML(s);
  (void)ostrel::processors::Markdown(s);
  // Printable ASCII without markup: the tokenizer leaves it as it is
  // (control characters it may replace).
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    return c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F && c != '<' && c != '>' && c != '&');
  });
  if (plain) FUZZ_CHECK(text == s, s);
  return 0;
}
