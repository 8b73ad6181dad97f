// The repository checksum that the server reports and replicas compare: the
// XOR of the SHA-1 digests of the reference lines that count (those naming
// HEAD, branches, tags, notes and the system's kept namespaces).
//
// Thread safety: a Checksum belongs to one thread.
#ifndef OSTREL_INTERNAL_GIT_CHECKSUM_H_
#define OSTREL_INTERNAL_GIT_CHECKSUM_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::git {

class Checksum {
 public:
  // Adds one line of Git's reference listing ("<oid> <name>", no line
  // feed) when it mentions HEAD or one of the counted namespaces anywhere.
  // Order does not matter; adding a line twice removes it again.
  void AddBytes(std::string_view line);

  // Forty "0" digits when nothing counted (or everything cancelled out);
  // otherwise the lower-case hexadecimal digits of the value's bytes,
  // without leading zero bytes.
  std::string String() const;

 private:
  // A 160-bit number, big-endian.
  std::array<uint8_t, 20> value_{};
};

}  // namespace ostrel::git

#endif  // OSTREL_INTERNAL_GIT_CHECKSUM_H_
