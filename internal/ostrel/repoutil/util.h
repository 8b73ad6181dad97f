// Small helpers shared by the operations of this component.
#ifndef OSTREL_INTERNAL_OSTREL_REPOUTIL_UTIL_H_
#define OSTREL_INTERNAL_OSTREL_REPOUTIL_UTIL_H_

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "internal/base/error.h"

namespace ostrel::repoutil {

// The errno of stat(path) (symbolic links followed): 0 when it exists.
inline int statErrno(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// Gives the owner read, write and search access to the directory at path
// when it lacks them (a symbolic link is left alone). Directories that an
// extraction once left read-only (custom hooks archived as 0555) cannot be
// moved to another parent without it.
void grantOwnerAccess(const std::string& path);

// Removes the tree at path like os::RemoveAll, after giving its owner full
// access to every directory in it (never following symbolic links), so that
// a read-only directory of the server's own files keeps nothing behind.
Error removeOwnTree(const std::string& path);

}  // namespace ostrel::repoutil

#endif  // OSTREL_INTERNAL_OSTREL_REPOUTIL_UTIL_H_
