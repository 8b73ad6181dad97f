/*
 * Turns the bytes of a raw tree object into TreeEntry nodes in one forward pass. Each round checks
 * the entry at the current position, builds its node and moves past its raw ID, whose length comes
 * from the repository's hash. The mode goes through canonicalMode before it is printed or decides
 * the type, so Mode and Type agree. The first bad entry drops whatever this call has appended.
 */
#include "internal/git/localrepo/tree_object.h"

#include <cstdint>
#include <string>

namespace ostrel::localrepo {

namespace {

// Git's canonical form of a mode read from a tree.
uint32_t canonicalMode(uint32_t mode) {
  // The top bits choose the kind; for a file the owner's execute bit alone chooses the
  // permissions, so 0100664 gives 0100644 and 0100775 gives 0100755.
  switch (mode & 0170000) {
    case 0100000:
      return 0100000 | ((mode & 0100) != 0 ? 0755 : 0644);
    case 0120000:
      return 0120000;
    case 0040000:
      return 0040000;
    default:
      return 0160000;
  }
}

}  // namespace

bool DecodeTreeObject(std::string_view content, const git::ObjectHash& hash,
                      std::vector<std::shared_ptr<TreeEntry>>& entries) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t rawLen = hash.EncodedLen() / 2;
  const size_t before = entries.size();
  auto decline = [&] {
    entries.resize(before);
    return false;
  };
  for (size_t pos = 0; pos < content.size();) {
    const std::string_view rest = content.substr(pos);
    // Git's own check before each entry: room for a mode, a name, its NUL
    // and an ID, and a NUL before the last ID of what is left.
    if (rest.size() < rawLen + 3 || rest[rest.size() - rawLen - 1] != '\0') return decline();
    uint32_t mode = 0;
    size_t i = 0;
    for (; i < rest.size() && rest[i] != ' '; ++i) {
      // The size test comes before the shift, so no high bits are lost: a run of sevens is refused
      // at its eleventh digit, when mode already holds 30 bits.
      if (rest[i] < '0' || rest[i] > '7' || mode > (UINT32_MAX >> 3)) return decline();
      mode = (mode << 3) | static_cast<uint32_t>(rest[i] - '0');
    }
    if (i == 0 || i == rest.size()) return decline();
    const size_t nameStart = i + 1;
    const size_t nul = rest.find('\0', nameStart);
    if (nul == std::string_view::npos || nul == nameStart || rest.size() - nul - 1 < rawLen) return decline();
    const std::string_view name = rest.substr(nameStart, nul - nameStart);
    if (name.find('/') != std::string_view::npos) return decline();

    auto entry = std::make_shared<TreeEntry>();
    std::string hex(rawLen * 2, '\0');
    for (size_t b = 0; b < rawLen; ++b) {
      const auto byte = static_cast<unsigned char>(rest[nul + 1 + b]);
      hex[2 * b] = kHex[byte >> 4];
      hex[2 * b + 1] = kHex[byte & 0xf];
    }
    entry->OID = git::ObjectID(std::move(hex));
    const uint32_t canonical = canonicalMode(mode);
    entry->Mode.resize(6);
    for (int d = 5, m = static_cast<int>(canonical); d >= 0; --d, m >>= 3) entry->Mode[d] = static_cast<char>('0' + (m & 7));
    entry->Path = std::string(name);
    entry->Type = canonical == 0040000   ? ObjectType::Tree
                  : canonical == 0160000 ? ObjectType::Submodule
                                         : ObjectType::Blob;
    entries.push_back(std::move(entry));
    // nul counts from pos, not from the start of content: after "100644 f" it is 8, so a SHA-1
    // entry takes 29 bytes.
    pos += nul + 1 + rawLen;
  }
  return true;
}

}  // namespace ostrel::localrepo
