// A lenient URL syntax check, as the bucket and API URLs need: it refuses
// only what cannot be a URL (control characters, a missing scheme before a
// colon, a colon in a relative first segment, bad percent escapes, bad ports
// and hosts). Private to config.
//
// Thread safety: a pure function.
#ifndef OSTREL_INTERNAL_OSTREL_CONFIG_URL_H_
#define OSTREL_INTERNAL_OSTREL_CONFIG_URL_H_

#include <string_view>

#include "internal/base/error.h"

namespace ostrel::config {

// No error when raw parses as a URL (the empty text does). The error quotes
// raw with any user information replaced by "[FILTERED]".
Error CheckURL(std::string_view raw);

}  // namespace ostrel::config

#endif  // OSTREL_INTERNAL_OSTREL_CONFIG_URL_H_
