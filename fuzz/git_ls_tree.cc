// Listings of `git ls-tree -z` as the tree parser reads them: records of
// either hash, or name-only paths. Each record gives an entry or an error;
// an entry's ID is valid for the hash, and printing it back gives the same
// entry.
#include "fuzz/fuzz.h"
#include "internal/git/localrepo/parser.h"

namespace {

std::string typeWord(ostrel::localrepo::ObjectType type) {
  switch (type) {
    case ostrel::localrepo::ObjectType::Tree: return "tree";
    case ostrel::localrepo::ObjectType::Blob: return "blob";
    case ostrel::localrepo::ObjectType::Submodule: return "commit";
    default: return "other";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const ostrel::git::ObjectHash& hash = mode & 1 ? ostrel::git::ObjectHashSHA256 : ostrel::git::ObjectHashSHA1;
  ostrel::StringReader src{std::string(in.Rest())};
  ostrel::localrepo::Parser parser(src, hash);
  for (int i = 0; i < 64; ++i) {
    if (mode & 2) {
      auto path = parser.NextEntryPath();
      if (!path) return 0;
      FUZZ_CHECK(path->find('\0') == std::string::npos, *path);
      continue;
    }
    auto entry = parser.NextEntry();
    if (!entry) return 0;
    FUZZ_CHECK(!hash.ValidateHex(entry->OID.String()), entry->OID.String());
    FUZZ_CHECK(entry->Mode.find(' ') == std::string::npos, entry->Mode);
    FUZZ_CHECK(entry->Path.find('\0') == std::string::npos, entry->Path);
    const std::string printed =
        entry->Mode + " " + typeWord(entry->Type) + " " + entry->OID.String() + "\t" + entry->Path + std::string(1, '\0');
    ostrel::StringReader again(printed);
    auto reparsed = ostrel::localrepo::Parser(again, hash).NextEntry();
    FUZZ_CHECK(reparsed && reparsed->Mode == entry->Mode && reparsed->Type == entry->Type &&
                   reparsed->OID == entry->OID && reparsed->Path == entry->Path,
               printed);
  }
  return 0;
}
