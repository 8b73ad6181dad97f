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

// The largest pointer file; longer content is no pointer.
inline constexpr size_t kMaxLFSPointerSize = 1024;

// Decodes block as a whole pointer file of format version 1: the line
// "version https://git-lfs.github.com/spec/v1" first, then "oid
// sha256:<64 lower-case hex digits>", "size <decimal>" and optional
// "ext-<digit>-<name> sha256:<hex>" lines, each key once and every line
// ended by a newline; lines of other keys are ignored. Empty content is the
// pointer of the empty object. Anything else is no pointer (IsPointer
// false). Thread-safe.
LFSPointer DecodeLFSPointer(std::string_view block);

}  // namespace ostrel::git

#endif  // OSTREL_INTERNAL_GIT_LFS_H_
