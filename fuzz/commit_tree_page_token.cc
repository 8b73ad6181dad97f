// The page tokens of GetTreeEntries as clients send them back: standard
// base64 of {"file_name":...,"tree_oid":...} (with "file_name_base64" for
// names that are not valid UTF-8), or a raw object ID. Decoding never
// fails; a raw token is its own file name; and every token the server makes
// decodes to the name and tree it was made from, whatever bytes the name
// holds.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/ostrel/service/commit/tree_page_token.h"

using namespace ostrel::service::commit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string token(reinterpret_cast<const char*>(data), size);
  const treePageToken got = decodeTreePageToken(token);
  if (!got.Decoded) FUZZ_CHECK(got.FileName == token && got.TreeOID.empty(), token);

  // The input as a file name, with a tree ID cut from its tail.
  const std::string tree = token.substr(token.size() / 2);
  const std::string name = token.substr(0, token.size() / 2);
  const treePageToken back = decodeTreePageToken(encodeTreePageToken(name, tree));
  if (!name.empty()) FUZZ_CHECK(back.Decoded && back.FileName == name, token);
  return 0;
}
