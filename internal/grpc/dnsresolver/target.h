// Targets of the DNS address forms ("dns:[//authority/]host[:port]" and the
// same with "dns+tls"): splitting host from port, and the checks the dialler
// runs before it builds a connection.
//
// Thread safety: pure functions.
#ifndef OSTREL_INTERNAL_GRPC_DNSRESOLVER_TARGET_H_
#define OSTREL_INTERNAL_GRPC_DNSRESOLVER_TARGET_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvik/url/url.h"
#include "internal/base/error.h"

namespace ostrel::dnsresolver {

inline const Error ErrMissingAddr = NewError("dns resolver: missing address");
inline const Error ErrEndsWithColon = NewError("dns resolver: missing port after port-separator colon");

// Whether s is an IP address as written: IPv4 in dotted decimal, or IPv6
// without brackets or zone.
bool IsIP(std::string_view s);

// Splits "host:port", "[v6]:port" (brackets removed); errors name the
// address and why: "address a:b:c: too many colons in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// host + ":" + port, with the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The host and port of a target: an IP literal takes default_port; so does
// a name without port; an empty host is "localhost".
Result<std::pair<std::string, std::string>> ParseTarget(std::string_view target, std::string_view default_port);

// The joined address when host is an IP literal; nothing otherwise.
std::optional<std::string> tryParseIP(std::string_view host, std::string_view port);

// The endpoint of a parsed target: its path, or its opaque part when the
// path is empty, less one leading "/".
std::string Endpoint(const url::URL& target);

// Checks that address is a "dns" or "dns+tls" URL whose endpoint parses as
// a target.
Error ValidateURL(std::string_view address);

}  // namespace ostrel::dnsresolver

#endif  // OSTREL_INTERNAL_GRPC_DNSRESOLVER_TARGET_H_
