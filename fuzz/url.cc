// The URL check of configuration values (bucket and API URLs): any text is
// judged without fault, and its error never quotes the user information.
#include "fuzz/fuzz.h"
#include "internal/ostrel/config/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const ostrel::Error err = ostrel::config::CheckURL(raw);
  if (!err) return 0;
  // A password given as "scheme://user:<secret>@host" is never quoted.
  const size_t scheme = raw.find("://");
  if (scheme == std::string_view::npos) return 0;
  const std::string_view authority = raw.substr(scheme + 3, raw.find_first_of("/?#", scheme + 3) - scheme - 3);
  const size_t at = authority.rfind('@');
  const size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return 0;
  const std::string_view secret = authority.substr(colon + 1, at - colon - 1);
  if (secret.size() < 8) return 0;  // short ones may occur elsewhere in the text
  if (secret.find("FILTERED") != std::string_view::npos) return 0;
  if (raw.find(secret) != raw.rfind(secret)) return 0;  // it also occurs outside the authority
  // "parse <quoted URL>: <what is wrong>": only the quoted URL matters.
  const std::string msg = err.Message();
  FUZZ_CHECK(msg.starts_with("parse "), msg);
  const std::string quoted = msg.substr(6, msg.size() - ostrel::Unwrap(err).Message().size() - 6);
  FUZZ_CHECK(quoted.find(secret) == std::string::npos, msg);
  return 0;
}
