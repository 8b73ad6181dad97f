// URLs as connection strings and environment settings write them: the
// parts of "scheme://user@host:port/path?query#fragment", with the
// tolerance of the usual parsers of such strings (a value without a scheme is
// a path, a query may hold anything).
//
// Thread safety: plain values and pure functions.
#ifndef OSTREL_CORVIK_URL_URL_H_
#define OSTREL_CORVIK_URL_URL_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ostrel::url {

struct URL {
  std::string scheme;     // lower case; empty when the text has none
  std::string opaque;     // what follows "scheme:" when it is not a path ("mailto:x")
  std::string user;       // decoded user name of the authority
  std::string password;   // decoded password of the authority
  bool has_password = false;
  std::string host;       // "host" or "host:port" ("[::1]:80" for IPv6)
  std::string path;       // decoded
  std::string raw_query;  // undecoded, without "?"
  std::string fragment;   // decoded, without "#"

  // The host without its port (and without the brackets of an IPv6 address).
  std::string Hostname() const;
  // The port, or "" when the host has none.
  std::string Port() const;
};

// Parses raw. Fails on control characters, on a colon that starts the text
// (a missing scheme), on a colon in the first segment of a relative path, on
// bad percent escapes in the host, path or fragment, and on a port that is
// not a number.
Result<URL> Parse(std::string_view raw);

// s with its percent escapes decoded ('+' stays); fails on a bad escape.
Result<std::string> PathUnescape(std::string_view s);

// The parameters of a query, each name with its values in order. Pairs that
// cannot be decoded, or that hold a ';', are left out.
using Values = std::map<std::string, std::vector<std::string>>;
Values ParseQuery(std::string_view raw_query);

// s escaped for a query, as an HTML form writes it: letters, digits and
// "-_.~" stay, a space becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);

// The query of values, "name=value" pairs joined by "&": names in byte
// order, the values of a name in their order, both escaped by QueryEscape.
std::string Encode(const Values& values);

}  // namespace ostrel::url

#endif  // OSTREL_CORVIK_URL_URL_H_
