// Text settings read from the environment.
//
// Thread safety: reads the process environment, which must not be changed
// concurrently.
#ifndef OSTREL_INTERNAL_HELPER_ENV_ENV_H_
#define OSTREL_INTERNAL_HELPER_ENV_ENV_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel::env {

// The variable's value without leading and trailing white space when it is
// set and not empty (a value of only blanks gives ""); fallback otherwise.
std::string GetString(const std::string& name, std::string_view fallback);

// The variable's value as a boolean ("1", "t", "T", "TRUE", "true", "True",
// "0", "f", "F", "FALSE", "false", "False"). Unset or empty gives fallback;
// any other value gives fallback together with "get bool %s: %w".
Result<bool> GetBool(const std::string& name, bool fallback);
// ParseBool's answer for text, as GetBool reads it.
Result<bool> ParseBool(std::string_view text);

// The variable's value as a decimal signed 64-bit integer (an optional sign,
// then digits; nothing trimmed). Unset or empty gives fallback; any other
// value gives "get int %s: %w" (callers keep using their fallback).
Result<int64_t> GetInt(const std::string& name, int64_t fallback);

}  // namespace ostrel::env

#endif  // OSTREL_INTERNAL_HELPER_ENV_ENV_H_
