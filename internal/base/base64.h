// Standard base64 (the alphabet with "+" and "/", padded with "=").
#ifndef OSTREL_INTERNAL_BASE_BASE64_H_
#define OSTREL_INTERNAL_BASE_BASE64_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel::base64 {

std::string Encode(std::string_view data);

// Decodes padded standard base64; "illegal base64 data at input byte N" for
// anything else.
Result<std::string> Decode(std::string_view text);

}  // namespace ostrel::base64

#endif  // OSTREL_INTERNAL_BASE_BASE64_H_
