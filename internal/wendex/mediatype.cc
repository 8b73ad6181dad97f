#include "internal/wendex/mediatype.h"

#include <cctype>
#include <cstdint>

namespace ostrel::wendex {
namespace {

bool IsTSpecial(unsigned char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(c); }

// The length of the white-space character (Unicode's White_Space, in UTF-8)
// that s begins with, or 0.
size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character that s ends with, or 0.
size_t SpaceBefore(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (SpaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (size_t n = SpaceAt(s)) s.remove_prefix(n);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  while (size_t n = SpaceBefore(s)) s.remove_suffix(n);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The token s begins with, and what follows it.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  return {s.substr(0, n), s.substr(n)};
}

// A token or a quoted string, and what follows it; nothing consumed when
// a quoted string is not closed on its line.
std::pair<std::string, std::string_view> ConsumeValue(std::string_view s) {
  if (s.empty()) return {"", s};
  if (s.front() != '"') {
    auto [token, rest] = ConsumeToken(s);
    return {std::string(token), rest};
  }
  std::string value;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') return {value, s.substr(i + 1)};
    // An escape of anything but a special character is a literal backslash
    // (as some clients send file paths).
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(static_cast<unsigned char>(s[i + 1]))) {
      value += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return {"", s};
    value += c;
  }
  return {"", s};
}

struct Param {
  std::string name;  // empty when s begins with no parameter
  std::string value;
  std::string_view rest;
};

Param ConsumeParam(std::string_view s) {
  std::string_view rest = TrimLeftSpace(s);
  if (!rest.starts_with(';')) return {"", "", s};
  rest = TrimLeftSpace(rest.substr(1));
  auto [name, after_name] = ConsumeToken(rest);
  if (name.empty()) return {"", "", s};
  rest = TrimLeftSpace(after_name);
  if (!rest.starts_with('=')) return {"", "", s};
  rest = TrimLeftSpace(rest.substr(1));
  auto [value, after_value] = ConsumeValue(rest);
  if (value.empty() && after_value.size() == rest.size()) return {"", "", s};
  return {Lower(name), std::move(value), after_value};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s with its %XX escapes decoded; false on a bad escape.
bool PercentUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
    out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
    i += 2;
  }
  return true;
}

// An RFC 2231 value "charset'language'encoded" in US-ASCII or UTF-8.
bool Decode2231(std::string_view v, std::string& out) {
  const size_t first = v.find('\'');
  if (first == std::string_view::npos) return false;
  const size_t second = v.find('\'', first + 1);
  if (second == std::string_view::npos || v.find('\'', second + 1) != std::string_view::npos) return false;
  const std::string charset = Lower(v.substr(0, first));
  if (charset != "us-ascii" && charset != "utf-8") return false;
  return PercentUnescape(v.substr(second + 1), out);
}

Error CheckType(std::string_view v) {
  auto [type, rest] = ConsumeToken(v);
  if (type.empty()) return NewError("mime: no media type");
  if (rest.empty()) return Error();
  if (rest.front() != '/') return NewError("mime: expected slash after first token");
  auto [subtype, after] = ConsumeToken(rest.substr(1));
  if (subtype.empty()) return NewError("mime: expected token after slash");
  if (!after.empty()) return NewError("mime: unexpected content after media subtype");
  return Error();
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  const std::string_view base = value.substr(0, value.find(';'));
  MediaType out;
  out.type = std::string(TrimSpace(Lower(base)));
  if (Error err = CheckType(out.type)) return std::unexpected(err);

  // Parameters named with a "*" (continued or encoded), by base name.
  std::map<std::string, std::map<std::string, std::string>> continuation;
  for (std::string_view rest = value.substr(base.size()); !rest.empty();) {
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;
    Param p = ConsumeParam(rest);
    if (p.name.empty()) {
      if (TrimSpace(p.rest) == ";") break;  // a trailing semicolon
      return std::unexpected(NewError("mime: invalid media parameter"));
    }
    auto* params = &out.params;
    if (size_t star = p.name.find('*'); star != std::string::npos) {
      params = &continuation[p.name.substr(0, star)];
    }
    if (auto it = params->find(p.name); it != params->end() && it->second != p.value) {
      return std::unexpected(NewError("mime: duplicate parameter name"));
    }
    (*params)[p.name] = std::move(p.value);
    rest = p.rest;
  }

  for (const auto& [name, pieces] : continuation) {
    if (auto it = pieces.find(name + "*"); it != pieces.end()) {
      if (std::string decoded; Decode2231(it->second, decoded)) out.params[name] = std::move(decoded);
      continue;
    }
    std::string joined;
    bool valid = false;
    for (int n = 0;; ++n) {
      const std::string simple = name + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      std::string decoded;
      if (n == 0) {
        if (Decode2231(it->second, decoded)) joined += decoded;
      } else {
        // Undecodable escapes leave nothing of the piece.
        if (PercentUnescape(it->second, decoded)) joined += decoded;
      }
    }
    if (valid) out.params[name] = std::move(joined);
  }
  return out;
}

}  // namespace ostrel::wendex
