// The object directories a request names for a repository: the variables
// that point Git at them, and the rule that keeps them inside the
// repository.
//
// A request may name the object directory Git writes to and alternate
// object directories it reads from, each relative to the repository (the
// hook executable names Git's own push quarantine this way, and the server
// its object quarantines). Such paths come from outside, so before Git sees
// them each must lie inside the repository directory or inside one of the
// repository's own quarantine directories.
//
// Thread safety: pure functions.
#ifndef OSTREL_INTERNAL_GIT_ALTERNATES_ALTERNATES_H_
#define OSTREL_INTERNAL_GIT_ALTERNATES_ALTERNATES_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ostrel::alternates {

// "GIT_OBJECT_DIRECTORY=<repo_path joined with object_dir>" when object_dir
// is not empty, then "GIT_ALTERNATE_OBJECT_DIRECTORIES=" with each alternate
// joined with repo_path, separated by ":", when there are alternates. Paths
// are joined and cleaned lexically; an absolute directory is joined like a
// relative one.
std::vector<std::string> Env(std::string_view repo_path, std::string_view object_dir,
                             const std::vector<std::string>& alternate_dirs);

// No error when object_dir and every alternate, joined with repo_path as Env
// joins them, lie inside repo_path or inside a directory of quarantine_root
// whose name begins with quarantine_prefix, and none holds ":" (where Git
// splits the alternates), NUL or a line feed. Otherwise an InvalidArgument
// structured error naming the first directory that does not.
Error ValidateObjectDirectories(std::string_view repo_path, std::string_view quarantine_root,
                                std::string_view quarantine_prefix, std::string_view object_dir,
                                const std::vector<std::string>& alternate_dirs);

}  // namespace ostrel::alternates

#endif  // OSTREL_INTERNAL_GIT_ALTERNATES_ALTERNATES_H_
