// The parser of `ls-remote --refs --symref` output: it never crashes, and
// what it returns, written out again as Git would print it, parses to the
// same references.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/git/localrepo/remote_references.h"

namespace {

// Lines end in "\r\n": the line splitter drops one carriage return before
// a line feed, so a name that ends in one keeps it.
std::string encode(const std::vector<ostrel::git::Reference>& refs) {
  std::string out;
  for (const ostrel::git::Reference& ref : refs) {
    if (ref.IsSymbolic) out += "ref: target\t" + ref.Name.String() + "\r\n";
    out += ref.Target + "\t" + ref.Name.String() + "\r\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto refs = ostrel::localrepo::parseRemoteReferences(text);
  if (!refs) return 0;
  const std::string again = encode(*refs);
  auto reparsed = ostrel::localrepo::parseRemoteReferences(again);
  FUZZ_CHECK(reparsed.has_value(), again);
  FUZZ_CHECK(*reparsed == *refs, again);
  return 0;
}
