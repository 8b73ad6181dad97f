// A small helper shared by the operations of this component.
#ifndef OSTREL_INTERNAL_OSTREL_REPOUTIL_UTIL_H_
#define OSTREL_INTERNAL_OSTREL_REPOUTIL_UTIL_H_

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace ostrel::repoutil {

// The errno of stat(path) (symbolic links followed): 0 when it exists.
inline int statErrno(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

}  // namespace ostrel::repoutil

#endif  // OSTREL_INTERNAL_OSTREL_REPOUTIL_UTIL_H_
