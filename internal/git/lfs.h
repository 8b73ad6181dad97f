// Recognition of Git LFS pointer blobs: the small text files that stand in a
// repository for large objects kept elsewhere.
#ifndef OSTREL_INTERNAL_GIT_LFS_H_
#define OSTREL_INTERNAL_GIT_LFS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::git {

struct LFSPointer {
  // Whether the blob is a pointer; when not, Oid is empty and Size is -1.
  bool IsPointer = false;
  // The 64 hexadecimal digits of the large object's SHA-256.
  std::string Oid;
  int64_t Size = -1;
};

// Whether content is an LFS pointer: it starts with the pointer format's
// version line prefix and has lines "oid sha256:<64 lower-case hex digits>"
// and "size <decimal>" (in any order, other lines ignored). A size that does
// not fit 64 bits makes it no pointer. Thread-safe.
LFSPointer IsLFSPointer(std::string_view content);

}  // namespace ostrel::git

#endif  // OSTREL_INTERNAL_GIT_LFS_H_
