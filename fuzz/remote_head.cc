// Whether ls-remote's output names a HEAD: any bytes are answered, and a
// yes always rests on a complete line "<ID of 40 or 64 characters>\tHEAD\n"
// whose ID holds no tab.
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "internal/ostrel/service/remote/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!ostrel::remote::remoteHeadExists(text)) return 0;
  bool found = false;
  for (size_t start = 0, end; !found && (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    const std::string_view line = text.substr(start, end - start);
    const size_t tab = line.find('\t');
    found = (tab == 40 || tab == 64) && line.substr(tab) == "\tHEAD";
  }
  FUZZ_CHECK(found, text);
  return 0;
}
