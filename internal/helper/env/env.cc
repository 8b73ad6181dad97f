/*
 * Turns environment variables into strings, booleans and integers. Each getter looks the variable
 * up anew and takes the fallback when it is unset or empty, before any parsing. A value that does
 * not parse becomes an error naming the variable, wrapped around the parser's own message.
 */
#include "internal/helper/env/env.h"

#include <cerrno>
#include <cstdlib>

#include "internal/base/format.h"

namespace ostrel::env {

std::string GetString(const std::string& name, std::string_view fallback) {
  const char* value = std::getenv(name.c_str());
  // Tested before trimming, so an empty value gives the fallback but a blank one does not.
  if (value == nullptr || *value == '\0') return std::string(fallback);
  // The white space of Unicode's ASCII range, as settings files write it.
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::string_view v(value);
  const size_t first = v.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  // For "\t value \n" first is 2 and the last non-blank is at 6, so 6 - 2 + 1 = 5 bytes are kept.
  return std::string(v.substr(first, v.find_last_not_of(kSpace) - first + 1));
}

Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::unexpected(Errorf("strconv.ParseBool: parsing %q: invalid syntax", text));
}

Result<bool> GetBool(const std::string& name, bool fallback) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return fallback;
  auto parsed = ParseBool(value);
  if (!parsed) return std::unexpected(Errorf("get bool %s: %w", name, parsed.error()));
  return *parsed;
}

Result<int64_t> GetInt(const std::string& name, int64_t fallback) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return fallback;
  const std::string_view text(value);
  std::string_view digits = text;
  // front() needs a non-empty text, which the check above ensures. Only one sign is dropped: "-"
  // leaves nothing and "+-1" leaves "-1", both invalid.
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  bool valid = !digits.empty();
  // Checked by hand because strtoll is laxer: it would skip the blank in " 1" and read "0x10" as
  // 0.
  for (char c : digits) valid = valid && c >= '0' && c <= '9';
  if (!valid) {
    return std::unexpected(Errorf("get int %s: %w", name, Errorf("strconv.Atoi: parsing %q: invalid syntax", text)));
  }
  // strtoll sets errno only on failure, so an old ERANGE would make a good value look out of
  // range.
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(value, &end, 10);
  if (errno == ERANGE) {
    return std::unexpected(Errorf("get int %s: %w", name, Errorf("strconv.Atoi: parsing %q: value out of range", text)));
  }
  return static_cast<int64_t>(parsed);
}

}  // namespace ostrel::env
