// Permission repairs on directory trees.
//
// Thread safety: stateless functions; concurrent calls on overlapping trees
// only race on the file system.
#ifndef OSTREL_INTERNAL_HELPER_PERM_PERM_H_
#define OSTREL_INTERNAL_HELPER_PERM_PERM_H_

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel::perm {

// Gives the owner read, write and search permission on every directory of
// the tree at path (other mode bits stay), so that the whole tree can then
// be removed. Directories that could not be listed for lack of permission
// are walked again once they can be. Symbolic links are never followed.
// Fails only when a mode cannot be changed.
Error FixDirectoryPermissions(const Context& ctx, std::string_view path);

}  // namespace ostrel::perm

#endif  // OSTREL_INTERNAL_HELPER_PERM_PERM_H_
