/*
 * Tests for digits by comparing byte values, so the locale has no influence.
 */
#include "internal/helper/number.h"

#include <algorithm>

namespace ostrel::helper {

bool IsNumber(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace ostrel::helper
