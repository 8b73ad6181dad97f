/*
 * Splits NUL-separated text into trailer messages, cutting each segment at its first colon and
 * stopping early at the limits on count and size.
 */
#include "internal/git/trailerparser/trailerparser.h"

#include <string>

#include "internal/base/utf8.h"

namespace ostrel::trailerparser {

std::vector<CommitTrailer> Parse(std::string_view input) {
  std::vector<CommitTrailer> trailers;
  while (!input.empty() && trailers.size() < kMaxTrailers) {
    const size_t end = input.find('\0');
    const std::string_view segment = input.substr(0, end);
    // The last segment may lack a NUL; the input is then used up whole, which ends the loop.
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);

    const size_t colon = segment.find(':');
    // Skipped segments do not count towards kMaxTrailers.
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string_view key = segment.substr(0, colon);
    // Trimmed before the size check, so surrounding white space does not count towards
    // kMaxValueSize.
    const std::string_view value = utf8::TrimSpace(segment.substr(colon + 1));
    // An oversized trailer ends the list: what follows it is not trusted.
    if (key.size() > kMaxKeySize || value.size() > kMaxValueSize) break;

    CommitTrailer& trailer = trailers.emplace_back();
    trailer.set_key(std::string(key));
    trailer.set_value(std::string(value));
  }
  return trailers;
}

}  // namespace ostrel::trailerparser
