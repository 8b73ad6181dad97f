/*
 * Checks a path prefix segment by segment, without normalizing it, and reports the first rule
 * broken.
 */
#include "internal/backup/backup.h"

#include "internal/base/format.h"

namespace ostrel::backup {

Error ValidatePathPrefix(std::string_view prefix) {
  if (prefix.empty()) return Error();
  if (prefix.front() == '/') return Errorf("%w: must be a relative path", ErrInvalidPathPrefix);
  size_t start = 0;
  for (;;) {
    const size_t slash = prefix.find('/', start);
    const std::string_view segment = prefix.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // An empty segment matches too, so "a//b" and "a/" fail like "a/../b", while "a/.b" passes.
    if (segment.find_first_not_of('.') == std::string_view::npos) {
      return Errorf("%w: must be a clean relative path without traversal", ErrInvalidPathPrefix);
    }
    if (slash == std::string_view::npos) return Error();
    start = slash + 1;
  }
}

}  // namespace ostrel::backup
