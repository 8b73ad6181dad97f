// Output of `git show-index` as the pack reader parses it: every line it
// accepts has an offset and an ID, and nothing but a callback's error or the
// input's own faults stop it.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/format.h"
#include "internal/git/packfile/index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ostrel::StringReader r(text);
  size_t n = 0;
  const ostrel::Error err = ostrel::packfile::ParseIndex(r, [&](ostrel::packfile::Object o) -> ostrel::Error {
    FUZZ_CHECK(o.Type == ostrel::packfile::TUnknown, o.String());
    // The line it came from starts with the offset.
    FUZZ_CHECK(text.find(ostrel::Sprintf("%d %s ", o.Offset, o.OID)) != std::string::npos || o.Offset == 0,
               o.String());
    ++n;
    return ostrel::Error();
  });
  (void)err;
  return 0;
}
