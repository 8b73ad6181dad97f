// The references `git ls-remote --refs --symref` prints: one line per
// reference (object ID, tab, name), and for a symbolic reference a line
// "ref: <target>", tab, name, followed by the line of the same name with the
// object ID it resolves to.
//
// Thread safety: a pure function.
#ifndef OSTREL_INTERNAL_GIT_LOCALREPO_REMOTE_REFERENCES_H_
#define OSTREL_INTERNAL_GIT_LOCALREPO_REMOTE_REFERENCES_H_

#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/git/reference.h"

namespace ostrel::localrepo {

// The references of output in its order; a symbolic one once, marked so,
// with the object ID of its second line as target. Lines longer than 64 KiB
// fail ("scan: %w"); so do malformed lines: "invalid ls-remote output line:
// %q", "missing dereferenced symbolic ref line for %q", "invalid
// dereferenced symbolic ref line: %q", "expected dereferenced symbolic ref
// %q but got reference %q".
Result<std::vector<git::Reference>> parseRemoteReferences(std::string_view output);

}  // namespace ostrel::localrepo

#endif  // OSTREL_INTERNAL_GIT_LOCALREPO_REMOTE_REFERENCES_H_
