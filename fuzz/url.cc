// The URL check of configuration values (bucket and API URLs): any text is
// judged without fault, and its error quotes the URL with all of its user
// information (up to the last "@" of the authority) replaced.
#include "fuzz/fuzz.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/ostrel/config/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const ostrel::Error err = ostrel::config::CheckURL(raw);
  if (!err) return 0;
  std::string shown(raw);
  if (const size_t scheme = raw.find("://"); scheme != std::string_view::npos) {
    const size_t start = scheme + 3;
    const size_t end = std::min(raw.find_first_of("/?#", start), raw.size());
    const size_t at = raw.substr(start, end - start).rfind('@');
    if (at != std::string_view::npos) {
      shown = std::string(raw.substr(0, start)) + "[FILTERED]" + std::string(raw.substr(start + at));
    }
  }
  // "parse <quoted URL>: <what is wrong>".
  const std::string want = "parse " + ostrel::Quote(shown) + ": " + ostrel::Unwrap(err).Message();
  FUZZ_CHECK(err.Message() == want, err.Message());
  return 0;
}
