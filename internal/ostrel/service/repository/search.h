// The checks and byte cuts of the file searches, apart from the handlers so
// that tests and the fuzz target reach them.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_SEARCH_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_SEARCH_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ostrel::service::repository {

// At most n bytes of b that do not end in the incomplete beginning of a
// UTF-8 sequence; none for n of 0 or less, b itself when n covers it.
std::string truncateToRune(std::string_view b, int64_t n);

// One pathspec of a content search: its length, NUL bytes, the magic words
// allowed ("glob", "icase", "exclude", "literal" and the short "!" and
// "^"), and a pattern that stays inside the repository.
Error validateSearchFilesPathspec(std::string_view p);

// At most 32 pathspecs, each valid: "invalid pathspec %q: %w" for the
// first that is not.
Error validateSearchFilesPathspecs(const std::vector<std::string>& pathspecs);

}  // namespace ostrel::service::repository

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_SEARCH_H_
