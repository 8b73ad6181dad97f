#include "internal/helper/env/env.h"

#include <cstdlib>

#include "internal/base/format.h"

namespace ostrel::env {

std::string GetString(const std::string& name, std::string_view fallback) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::string(fallback);
  // The white space of Unicode's ASCII range, as settings files write it.
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::string_view v(value);
  const size_t first = v.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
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

}  // namespace ostrel::env
