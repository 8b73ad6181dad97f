// Media types as HTTP's Content-Type header carries them
// ("application/json; charset=utf-8"): the type in lower case and its
// parameters, with the leniency of the usual parsers (quoted values,
// backslash escapes of special characters, a trailing ";", parameters
// continued or encoded as RFC 2231 writes them).
//
// Thread safety: pure functions.
#ifndef OSTREL_INTERNAL_WENDEX_MEDIATYPE_H_
#define OSTREL_INTERNAL_WENDEX_MEDIATYPE_H_

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel::wendex {

struct MediaType {
  std::string type;  // "type/subtype" (or a lone token) in lower case
  std::map<std::string, std::string> params;  // names in lower case
};

// Parses a header value. Fails with "mime: no media type" (also for an empty
// value), "mime: expected slash after first token", "mime: expected token
// after slash", "mime: unexpected content after media subtype", "mime:
// invalid media parameter" or "mime: duplicate parameter name".
Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace ostrel::wendex

#endif  // OSTREL_INTERNAL_WENDEX_MEDIATYPE_H_
