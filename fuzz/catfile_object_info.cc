// Replies of `cat-file` as the object reader takes them: a stream of NUL-
// or newline-terminated headers for either hash. Each gives a header, a
// not-found reply or an error; a header's ID is valid for the hash, and
// printing it back gives the same header.
#include "fuzz/fuzz.h"
#include "internal/base/format.h"
#include "internal/git/catfile/object_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const bool nul = mode & 1;
  const ostrel::git::ObjectHash& hash = mode & 2 ? ostrel::git::ObjectHashSHA256 : ostrel::git::ObjectHashSHA1;
  ostrel::StringReader src{std::string(in.Rest())};
  // A small buffer, so that long lines cross it.
  ostrel::BufferedReader r(src, 16);
  for (int i = 0; i < 64; ++i) {
    auto info = ostrel::catfile::ParseObjectInfo(hash, r, nul);
    if (!info) {
      if (ostrel::As<ostrel::catfile::NotFoundError>(info.error()) != nullptr) continue;
      return 0;
    }
    FUZZ_CHECK(!hash.ValidateHex(info->Oid.String()), info->Oid.String());
    FUZZ_CHECK(info->Format == hash.Format, info->Format);
    const std::string printed =
        ostrel::Sprintf("%s %s %d", info->Oid.String(), info->Type, info->Size) + (nul ? '\0' : '\n');
    ostrel::StringReader again(printed);
    ostrel::BufferedReader r2(again);
    auto reparsed = ostrel::catfile::ParseObjectInfo(hash, r2, nul);
    FUZZ_CHECK(reparsed && *reparsed == *info, printed);
  }
  return 0;
}
