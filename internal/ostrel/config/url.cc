#include "internal/ostrel/config/url.h"

#include <string>

#include "internal/base/format.h"

namespace ostrel::config {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// raw with the user information of its authority, if any, filtered out, so
// that a credential in a bucket or API URL never reaches a message.
std::string Redacted(std::string_view raw) {
  const size_t scheme_end = raw.find("://");
  if (scheme_end == std::string_view::npos) return std::string(raw);
  const size_t start = scheme_end + 3;
  size_t end = raw.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = raw.size();
  const size_t at = raw.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  return std::string(raw.substr(0, start)) + "[FILTERED]" + std::string(raw.substr(start + at));
}

// Every "%" must begin a two-digit hexadecimal escape.
Error CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return Errorf("invalid URL escape %q", bad);
    }
    i += 2;
  }
  return nullptr;
}

// An optional port: empty, or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

Error CheckHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return NewError("missing ']' in host");
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Errorf("invalid port %q after host", port);
    return CheckEscapes(host.substr(0, close));
  }
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Errorf("invalid port %q after host", port);
  }
  for (char c : host) {
    if (!HostChar(c)) return Errorf("invalid character %q in host name", std::string(1, c));
  }
  return CheckEscapes(host);
}

Error CheckUserinfo(std::string_view userinfo) {
  for (char c : userinfo) {
    if (IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) {
      return NewError("invalid userinfo");
    }
  }
  return CheckEscapes(userinfo);
}

Error Check(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return NewError("invalid control character in URL");
  }
  std::string_view rest = raw;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (Error err = CheckEscapes(rest.substr(hash + 1))) return err;
    rest = rest.substr(0, hash);
  }
  if (rest.empty() || rest == "*") return nullptr;

  // A scheme is letters, then letters, digits, "+", "-" or ".", up to ":".
  bool has_scheme = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return NewError("missing protocol scheme");
      has_scheme = true;
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (!rest.starts_with("/")) {
    if (has_scheme) return nullptr;  // opaque, as in "mailto:x"
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return NewError("first path segment in URL cannot contain colon");
  }
  if ((has_scheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      if (Error err = CheckUserinfo(authority.substr(0, at))) return err;
      if (Error err = CheckHost(authority.substr(at + 1))) return err;
    } else if (Error err = CheckHost(authority)) {
      return err;
    }
  }
  return CheckEscapes(rest);
}

}  // namespace

Error CheckURL(std::string_view raw) {
  if (Error err = Check(raw)) return Errorf("parse %q: %w", Redacted(raw), err);
  return nullptr;
}

}  // namespace ostrel::config
