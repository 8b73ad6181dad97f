// Finding the repositories of a storage: a depth-first walk of the storage's
// directory tree, entries of each directory in lexical order, that reports
// every directory the locator accepts as a repository and does not look
// inside it. The server's internal "+ostrel" directory at the top of the
// storage is skipped; symbolic links are reported when they lead to a
// repository but never walked into.
//
// Thread safety: FindRepositories runs on its caller's thread; several may
// run at once.
#ifndef OSTREL_INTERNAL_OSTREL_STORAGE_WALK_WALK_H_
#define OSTREL_INTERNAL_OSTREL_STORAGE_WALK_WALK_H_

#include <sys/stat.h>

#include <functional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::walk {

// Called with a repository's path relative to the storage ("." for the
// storage itself) and the file information of its directory (links
// followed). An error ends the walk with that error.
using Action = std::function<Error(std::string_view relative_path, const struct stat& info)>;

// Walks the storage named storage_name. Paths that vanish during the walk
// are passed over; any other failure ends it. An unknown storage is NotFound
// "looking up storage: %w"; the end of ctx ends the walk with ctx's error.
Error FindRepositories(const Context& ctx, const storages::Locator& locator, std::string_view storage_name,
                       const Action& action);

}  // namespace ostrel::walk

#endif  // OSTREL_INTERNAL_OSTREL_STORAGE_WALK_WALK_H_
