// What the remote service reads of Git's output and of a mirror's branch
// patterns, apart from the service so that the fuzz targets need none of
// the server's components.
//
// Thread safety: stateless functions; a compiled matcher may be used from
// any number of threads.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_REMOTE_PARSE_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_REMOTE_PARSE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "internal/base/error.h"

namespace ostrel::remote {

// Whether the output of "ls-remote <remote> HEAD" names a HEAD: the first
// line (newline included) whose part after its first tab is "HEAD\n"
// decides, true when the part before the tab is as long as a SHA-1 or
// SHA-256 object ID. A last line without a newline never counts.
bool remoteHeadExists(std::string_view output);

// The matcher of the references a mirror update touches: every tag, and
// the branches whose names after "refs/heads/" match one of patterns as a
// whole, where "*" matches any run of characters and every other character
// only itself; every branch when there are no patterns.
Result<std::unique_ptr<RE2>> newReferenceMatcher(const std::vector<std::string>& patterns);

}  // namespace ostrel::remote

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_REMOTE_PARSE_H_
