/*
 * Takes the host and port out of a dns address, or says why it can't. ValidateURL parses the URL,
 * cuts out its endpoint and hands that to ParseTarget. ParseTarget tries the text as a bare IP,
 * then as host and port, then with the default port added. The port is cut out by position and is
 * not checked to be a number.
 */
#include "internal/grpc/dnsresolver/target.h"

#include "internal/base/format.h"
#include "internal/base/net.h"

namespace ostrel::dnsresolver {

namespace {

Error AddrError(std::string_view addr, std::string_view why) { return Errorf("address %s: %s", addr, why); }

}  // namespace

bool IsIP(std::string_view s) { return net::IsIPv4(s) || net::IsIPv6(s); }

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return std::unexpected(AddrError(hostport, kMissingPort));
  std::string_view host;
  size_t j = 0, k = 0;  // no '[' before j, no ']' before k
  // A colon was found above, so the text is not empty and its first character can be read.
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return std::unexpected(AddrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return std::unexpected(AddrError(hostport, kMissingPort));
    // The last colon must come right after ']'. In "[a]b:1" end is 2 and i is 4, and the 'b' gives
    // the missing-port error; in "[::1]:80:90" a colon follows the bracket, so there are too many
    // colons.
    if (end + 1 != i) {
      return std::unexpected(AddrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::unexpected(AddrError(hostport, kTooManyColons));
  }
  // j and k step over the brackets already taken: for "[::1]:80" the searches start at 1 and 5, so
  // a bracket found here is a stray one.
  if (hostport.find('[', j) != std::string_view::npos) {
    return std::unexpected(AddrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return std::unexpected(AddrError(hostport, "unexpected ']' in address"));
  }
  return std::pair(std::string(host), std::string(hostport.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

Result<std::pair<std::string, std::string>> ParseTarget(std::string_view target, std::string_view default_port) {
  if (target.empty()) return std::unexpected(ErrMissingAddr);
  // Must come before the split, where a bare "fe80::1" would fail with too many colons.
  if (IsIP(target)) return std::pair(std::string(target), std::string(default_port));
  if (auto split = SplitHostPort(target)) {
    if (split->second.empty()) return std::unexpected(ErrEndsWithColon);
    if (split->first.empty()) split->first = "localhost";
    return split;
  }
  // With default port 443, "node1" becomes "node1:443" and now splits. Text that is malformed in
  // another way fails again, and its error shows the added port.
  auto split = SplitHostPort(std::string(target) + ":" + std::string(default_port));
  if (!split) return std::unexpected(Errorf("dns resolver: %w", split.error()));
  return split;
}

std::optional<std::string> tryParseIP(std::string_view host, std::string_view port) {
  if (!IsIP(host)) return std::nullopt;
  return JoinHostPort(host, port);
}

std::string Endpoint(const url::URL& target) {
  std::string_view endpoint = target.path.empty() ? target.opaque : target.path;
  if (endpoint.starts_with('/')) endpoint.remove_prefix(1);
  return std::string(endpoint);
}

Error ValidateURL(std::string_view address) {
  if (address.empty()) return NewError("empty address");
  auto u = url::Parse(address);
  if (!u) return Errorf("fail to parse address: %w", u.error());
  if (u->scheme != "dns" && u->scheme != "dns+tls") return Errorf("unexpected scheme: %s", u->scheme);
  if (auto target = ParseTarget(Endpoint(*u), "50051"); !target) return target.error();
  return Error();
}

}  // namespace ostrel::dnsresolver
