// Points in time as the database files store them (the object-pool store's
// last_scanned, the migrations' applied_at): whatever parses prints as
// text that parses back to the same time and offset, and printing is
// stable.
#include "fuzz/fuzz.h"
#include "internal/sqlite/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = ostrel::sqlite::ParseTime(text);
  if (!t) return 0;
  const std::string printed = ostrel::sqlite::FormatTime(*t);
  auto again = ostrel::sqlite::ParseTime(printed);
  FUZZ_CHECK(again.has_value(), printed);
  FUZZ_CHECK(*again == *t, printed);
  FUZZ_CHECK(ostrel::sqlite::FormatTime(*again) == printed, printed);
  return 0;
}
