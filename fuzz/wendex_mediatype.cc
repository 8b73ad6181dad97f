// The media-type parser of the platform's Content-Type headers: any text is
// judged without fault; a parsed type is a lower-case token (or two joined
// by "/"), parameter names are lower-case tokens (or empty, for a continued
// parameter whose name begins with "*"), and a parsed type written back
// with its parameters quoted parses to the same type and parameters.
#include <map>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/wendex/mediatype.h"

namespace {

bool LowerToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || (u >= 'A' && u <= 'Z')) return false;
    if (std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto parsed = ostrel::wendex::ParseMediaType(raw);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().Message().starts_with("mime: "), parsed.error().Message());
    return 0;
  }
  const std::string& type = parsed->type;
  const size_t slash = type.find('/');
  FUZZ_CHECK(LowerToken(type.substr(0, slash)), type);
  if (slash != std::string::npos) FUZZ_CHECK(LowerToken(type.substr(slash + 1)), type);

  std::string written = type;
  for (const auto& [name, value] : parsed->params) {
    if (name.empty()) return 0;  // "*0*=..." continues a parameter without a name
    FUZZ_CHECK(LowerToken(name), name);
    // A quoted string cannot hold a line break (only RFC 2231 encoding can).
    if (value.find_first_of("\r\n") != std::string::npos) return 0;
    written += "; " + name + "=\"";
    for (const char c : value) {
      if (c == '"' || c == '\\') written += '\\';
      written += c;
    }
    written += '"';
  }
  auto again = ostrel::wendex::ParseMediaType(written);
  FUZZ_CHECK(again, written + ": " + again.error().Message());
  FUZZ_CHECK(again->type == type, written);
  FUZZ_CHECK(again->params == parsed->params, written);
  return 0;
}
