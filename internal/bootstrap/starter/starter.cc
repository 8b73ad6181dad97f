/*
 * Turns an endpoint text into a Config by cutting it at each "://", requiring exactly two pieces,
 * then checking the schema before the address, so a bare "://" reports the empty schema.
 */
#include "internal/bootstrap/starter/starter.h"

#include <vector>

#include "internal/base/format.h"

namespace ostrel::starter {

namespace {
const Error kErrEmptyAddress = NewError("empty address can't be used");
}  // namespace

Result<Config> ParseEndpoint(std::string_view endpoint) {
  if (endpoint.empty()) return std::unexpected(kErrEmptyAddress);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t pos = endpoint.find("://", start);
    parts.push_back(endpoint.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 3;
  }
  if (parts.size() != 2) return std::unexpected(Errorf("unsupported format: %q: %w", endpoint, ErrEmptySchema));
  const std::string_view schema = parts[0];
  if (schema.empty()) return std::unexpected(ErrEmptySchema);
  if (schema != kTCP && schema != kTLS && schema != kUnix) {
    return std::unexpected(Errorf("unsupported schema: %q", schema));
  }
  if (parts[1].empty()) return std::unexpected(kErrEmptyAddress);
  return Config{std::string(schema), std::string(parts[1]), false};
}

}  // namespace ostrel::starter
