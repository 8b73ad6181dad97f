// Raw tree objects as the recursive tree read decodes them, for either
// hash: any bytes are taken or declined. What is taken has, per entry, an
// ID of the hash's length in lower-case hexadecimal, a canonical six-digit
// mode whose type follows from it, and a name that is not empty and holds
// no "/"; declining leaves the list as it was.
#include "fuzz/fuzz.h"
#include "internal/git/localrepo/tree_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::localrepo::ObjectType;
  ostrel::fuzz::Input in(data, size);
  const ostrel::git::ObjectHash& hash = in.Bool() ? ostrel::git::ObjectHashSHA256 : ostrel::git::ObjectHashSHA1;
  const std::string content(in.Rest());
  std::vector<std::shared_ptr<ostrel::localrepo::TreeEntry>> entries = {
      std::make_shared<ostrel::localrepo::TreeEntry>()};
  if (!ostrel::localrepo::DecodeTreeObject(content, hash, entries)) {
    FUZZ_CHECK(entries.size() == 1, std::to_string(entries.size()));
    return 0;
  }
  for (size_t i = 1; i < entries.size(); ++i) {
    const ostrel::localrepo::TreeEntry& e = *entries[i];
    FUZZ_CHECK(!hash.ValidateHex(e.OID.String()), e.OID.String());
    FUZZ_CHECK(e.OID.String().find_first_of("ABCDEF") == std::string::npos, e.OID.String());
    FUZZ_CHECK(e.Mode == "100644" || e.Mode == "100755" || e.Mode == "120000" || e.Mode == "040000" ||
                   e.Mode == "160000",
               e.Mode);
    FUZZ_CHECK((e.Type == ObjectType::Tree) == (e.Mode == "040000"), e.Mode);
    FUZZ_CHECK((e.Type == ObjectType::Submodule) == (e.Mode == "160000"), e.Mode);
    FUZZ_CHECK(!e.Path.empty() && e.Path.find('/') == std::string::npos, e.Path);
  }
  return 0;
}
