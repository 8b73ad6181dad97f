#include "internal/ostrel/service/hook/pack_objects_args.h"

#include <arpa/inet.h>

#include <array>

#include "internal/base/format.h"

namespace ostrel::service::hook {

namespace {

// RFC 5952 text of an IPv6 address: lower-case groups without leading
// zeros, the longest run (the first of equal ones) of two or more zero
// groups written "::".
std::string ipv6Text(const in6_addr& a) {
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (a.s6_addr[2 * i] << 8) | a.s6_addr[2 * i + 1];
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += Sprintf("%x", static_cast<uint64_t>(g[i]));
  }
  return out;
}

// The canonical text of an IP address written as s, and whether it is a
// loopback address; nothing when s is no address.
std::optional<std::pair<std::string, bool>> parseIP(const std::string& s) {
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    return std::make_pair(Sprintf("%d.%d.%d.%d", int{b[0]}, int{b[1]}, int{b[2]}, int{b[3]}), b[0] == 127);
  }
  in6_addr v6{};
  // Zones ("%eth0") are refused by inet_pton, as they are no part of an
  // address here.
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    const unsigned char* b = v6.s6_addr + 12;
    return std::make_pair(Sprintf("%d.%d.%d.%d", int{b[0]}, int{b[1]}, int{b[2]}, int{b[3]}), b[0] == 127);
  }
  return std::make_pair(ipv6Text(v6), static_cast<bool>(IN6_IS_ADDR_LOOPBACK(&v6)));
}

// The host of "host:port" or "[host]:port"; nothing when s is not of
// that form.
std::optional<std::string> hostOf(std::string_view s) {
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) return std::nullopt;
    return std::string(host);
  }
  if (host.find(':') != std::string_view::npos || host.find('[') != std::string_view::npos ||
      host.find(']') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(host);
}

}  // namespace

Result<packObjectsArgs> parsePackObjectsArgs(const std::vector<std::string>& args) {
  packObjectsArgs out;
  size_t i = 0;
  if (args.size() >= 2 && args[0] == "--shallow-file" && args[1].empty()) {
    out.shallowFile = true;
    i = 2;
  }
  if (i >= args.size() || args[i] != "pack-objects") return std::unexpected(NewError("missing pack-objects"));
  bool sawStdout = false;
  for (++i; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with('-')) return std::unexpected(NewError("non-flag argument"));
    if (a == "--stdout") {
      sawStdout = true;
    } else {
      out.flags.push_back(a);
    }
  }
  if (!sawStdout) return std::unexpected(NewError("missing --stdout"));
  return out;
}

std::optional<std::string> packObjectsLimiterKey(std::string_view remoteIP) {
  auto ip = parseIP(std::string(remoteIP));
  if (!ip) {
    if (auto host = hostOf(remoteIP)) ip = parseIP(*host);
  }
  if (!ip || ip->second) return std::nullopt;
  return ip->first;
}

}  // namespace ostrel::service::hook
