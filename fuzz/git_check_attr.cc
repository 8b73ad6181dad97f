// Answers of `git check-attr -z`: whatever reads as the answers for a path
// holds at most one attribute per name asked, none unspecified, and fields
// without their NUL separators.
#include "fuzz/fuzz.h"
#include "internal/base/bufio.h"
#include "internal/base/io.h"
#include "internal/git/gitattributes/gitattributes.h"

namespace gitattributes = ostrel::gitattributes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const size_t count = in.Byte() % 4 + 1;
  const std::string path(in.Piece());
  ostrel::StringReader source{std::string(in.Rest())};
  ostrel::BufferedReader out(source, 16);

  // Two paths in a row, as one process answers them.
  for (int round = 0; round < 2; ++round) {
    auto attrs = gitattributes::readAnswers(out, path, count);
    if (!attrs) return 0;
    FUZZ_CHECK(attrs->size() <= count, path);
    for (const gitattributes::Attribute& a : *attrs) {
      FUZZ_CHECK(a.State != "unspecified", a.Name);
      FUZZ_CHECK(a.Name.find('\0') == std::string::npos && a.State.find('\0') == std::string::npos, a.Name);
      FUZZ_CHECK(attrs->StateFor(a.Name).has_value(), a.Name);
    }
  }
  return 0;
}
