// The log URL sanitizer: a credential in a URL embedded in any text never
// survives, and sanitizing twice changes nothing.
#include "fuzz/fuzz.h"
#include "internal/log/hooks.h"

namespace {

using ostrel::fuzz::Input;

// Keeps only the bytes of s that belong to the class of URL user
// information (letters, digits, "-._~%!$&'()*+,;=:@").
std::string OnlyUserinfo(std::string_view s) {
  std::string out;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~%!$&'()*+,;=:@").find(c) != std::string_view::npos) {
      out.push_back(c);
    }
  }
  return out;
}

std::string OnlyHost(std::string_view s) {
  std::string out;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-') out.push_back(c);
  }
  return out.empty() ? "h" : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const std::string_view prefix = in.Piece();
  const std::string userinfo = OnlyUserinfo(in.Piece());
  const std::string host = OnlyHost(in.Piece());
  const std::string_view rest = in.Rest();

  // Any text: sanitizing is idempotent.
  const std::string once = ostrel::log::SanitizeURLs(rest);
  FUZZ_CHECK(ostrel::log::SanitizeURLs(once) == once, once);

  // A URL with user information after arbitrary text: all of it goes, and
  // the host and path stay.
  if (userinfo.empty()) return 0;
  const std::string tail = host + "/path";
  const std::string url = "https://" + userinfo + "@" + tail;
  const std::string text = std::string(prefix) + " " + url;
  const std::string clean = ostrel::log::SanitizeURLs(text);
  FUZZ_CHECK(clean.ends_with(" https://[FILTERED]@" + tail), text + " became " + clean);
  FUZZ_CHECK(ostrel::log::SanitizeURLs(clean) == clean, clean);
  return 0;
}
