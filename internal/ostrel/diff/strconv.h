// Whole numbers from Git's text the way the diff formats' readers need
// them, with the standard library's error texts:
// `strconv.ParseInt: parsing "x": invalid syntax` and `... value out of range`.
#ifndef OSTREL_INTERNAL_OSTREL_DIFF_STRCONV_H_
#define OSTREL_INTERNAL_OSTREL_DIFF_STRCONV_H_

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel::diff::strconv {

// A signed 32-bit number in base 8 or 10, with an optional sign.
Result<int32_t> ParseInt32(std::string_view text, int base);

}  // namespace ostrel::diff::strconv

#endif  // OSTREL_INTERNAL_OSTREL_DIFF_STRCONV_H_
