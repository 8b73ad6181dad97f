/*
 * Parses a signed number digit by digit in 64 bits, checking the 32-bit limit after each step.
 */
#include "internal/ostrel/diff/strconv.h"

namespace ostrel::diff::strconv {

Result<int32_t> ParseInt32(std::string_view text, int base) {
  const auto fail = [&](const char* why) {
    return std::unexpected(Errorf("strconv.ParseInt: parsing %q: %s", text, why));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  // One more is allowed below zero: -2147483648 fits, 2147483648 does not.
  const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
  int64_t value = 0;
  bool out_of_range = false;
  for (const char c : digits) {
    if (c < '0' || c >= '0' + base) return fail("invalid syntax");
    // Past the limit the value stops growing, but the scan goes on: "99999999999x" is a syntax
    // error, not a range error.
    if (!out_of_range) {
      value = value * base + (c - '0');
      if (value > limit) out_of_range = true;
    }
  }
  if (out_of_range) return fail("value out of range");
  return static_cast<int32_t>(negative ? -value : value);
}

}  // namespace ostrel::diff::strconv
