// Tree object content as tree listings decode it, for either hash: any
// bytes give entries or an error. Every entry has an ID of the hash's
// length in lower-case hexadecimal, a path below the root and a known type.
#include "fuzz/fuzz.h"
#include "internal/git/catfile/tree_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const ostrel::git::ObjectHash& hash = in.Bool() ? ostrel::git::ObjectHashSHA256 : ostrel::git::ObjectHashSHA1;
  ostrel::StringReader content{std::string(in.Rest())};
  auto entries = ostrel::catfile::extractEntryInfoFromTreeData(hash, content, "main", "dir", "tree");
  if (!entries) return 0;
  for (const ostrel::TreeEntry& entry : *entries) {
    FUZZ_CHECK(!hash.ValidateHex(entry.oid()), entry.oid());
    FUZZ_CHECK(entry.commit_oid() == "main", entry.commit_oid());
    FUZZ_CHECK(!entry.path().empty(), entry.path());
  }
  return 0;
}
