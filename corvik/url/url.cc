#include "corvik/url/url.h"

#include <cctype>

#include "internal/base/format.h"

namespace ostrel::url {

namespace {

enum class Mode { kPath, kHost, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Characters a host name may hold unescaped (besides letters and digits).
bool HostChar(char c) {
  if (IsAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return std::unexpected(Errorf("invalid URL escape %q", s.substr(i, 3)));
      }
      // Hosts may escape only bytes beyond ASCII, and "%25".
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return std::unexpected(Errorf("invalid URL escape %q", s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 3;
      continue;
    }
    if (mode == Mode::kHost && !HostChar(c)) {
      return std::unexpected(Errorf("invalid character %q in host name", s.substr(i, 1)));
    }
    out.push_back(c == '+' && mode == Mode::kQueryComponent ? ' ' : c);
    ++i;
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(NewError("missing ']' in host"));
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return std::unexpected(Errorf("invalid port %q after host", port));
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return std::unexpected(Errorf("invalid port %q after host", port));
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

Error ParseAuthority(std::string_view authority, URL& u) {
  const size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return NewError("net/url: invalid userinfo");
  std::string_view password;
  if (const size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
    password = userinfo.substr(colon + 1);
    userinfo = userinfo.substr(0, colon);
    u.has_password = true;
  }
  auto user = Unescape(userinfo, Mode::kUserPassword);
  if (!user) return user.error();
  auto pass = Unescape(password, Mode::kUserPassword);
  if (!pass) return pass.error();
  u.user = std::move(*user);
  u.password = std::move(*pass);
  return Error();
}

// Splits "scheme:rest"; no scheme when the text does not start with one.
Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(NewError("missing protocol scheme"));
      return std::pair(raw.substr(0, i), raw.substr(i + 1));
    }
    break;
  }
  return std::pair(std::string_view(), raw);
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::unexpected(NewError("net/url: invalid control character in URL"));
  }
  URL u;
  if (raw.empty()) return u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = SplitScheme(raw);
  if (!split) return std::unexpected(split.error());
  auto [scheme, rest] = *split;
  for (char c : scheme) u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));

  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // "a:b/c" without a scheme would read as a scheme later on.
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return std::unexpected(NewError("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = "";
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(authority, u)) return std::unexpected(err);
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return std::unexpected(path.error());
  u.path = std::move(*path);
  return u;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (const size_t colon = h.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos || !ValidOptionalPort(std::string_view(host).substr(colon))) return "";
  return host.substr(colon + 1);
}

Result<URL> Parse(std::string_view raw) {
  std::string_view fragment;
  const size_t hash = raw.find('#');
  if (hash != std::string_view::npos) fragment = raw.substr(hash + 1);
  auto u = ParseWithoutFragment(raw.substr(0, hash));
  if (u) {
    auto frag = Unescape(fragment, Mode::kFragment);
    if (frag) {
      u->fragment = std::move(*frag);
    } else {
      u = std::unexpected(frag.error());
    }
  }
  if (!u) return std::unexpected(Errorf("parse %q: %w", raw, u.error()));
  return u;
}

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPath); }

Values ParseQuery(std::string_view query) {
  Values values;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query = pair.size() < query.size() ? query.substr(pair.size() + 1) : std::string_view();
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), Mode::kQueryComponent);
    auto value = Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), Mode::kQueryComponent);
    if (!key || !value) continue;
    values[*key].push_back(std::move(*value));
  }
  return values;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string Encode(const Values& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    const std::string key = QueryEscape(name);
    for (const std::string& value : list) {
      if (!out.empty()) out += '&';
      out += key + "=" + QueryEscape(value);
    }
  }
  return out;
}

}  // namespace ostrel::url
