// EWAH sets from a pack's bitmap file: a set either decodes to positions
// below its bit count, in ascending order, or is refused; never a read or
// write outside its words.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/format.h"
#include "internal/git/packfile/bitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::StringReader r(std::string(reinterpret_cast<const char*>(data), size));
  auto b = ostrel::packfile::ReadEWAH(r, size);
  if (!b) return 0;
  FUZZ_CHECK(b->raw.size() == uint64_t{b->words} * 8 + 4, "raw size");
  // The pack reader bounds the bits by the pack's objects; so does this.
  if (b->bits > (1u << 20)) return 0;
  if (b->Unpack()) return 0;
  FUZZ_CHECK(b->bm->size() == (uint64_t{b->bits} + 63) / 64, "decoded size");
  int64_t last = -1;
  (void)b->Scan([&](uint32_t pos) -> ostrel::Error {
    FUZZ_CHECK(pos < b->bits && static_cast<int64_t>(pos) > last, ostrel::Sprintf("%d after %d", pos, last));
    last = pos;
    return ostrel::Error();
  });
  return 0;
}
