// The branch matcher of mirror updates, from patterns separated by NUL
// bytes: it compiles for any bytes; each pattern, with its "*" standing for
// nothing, matches that branch; a pattern without "*" matches no longer
// name; and every tag matches.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/ostrel/service/remote/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input input(data, size);
  std::vector<std::string> patterns;
  while (!input.empty() && patterns.size() < 8) patterns.emplace_back(input.Piece());

  auto matcher = ostrel::remote::newReferenceMatcher(patterns);
  FUZZ_CHECK(matcher.has_value(), matcher.error().Message());
  FUZZ_CHECK(RE2::PartialMatch("refs/tags/v1", **matcher), "tag");
  for (const std::string& pattern : patterns) {
    std::string name;
    for (char c : pattern) {
      if (c != '*') name += c;
    }
    FUZZ_CHECK(RE2::PartialMatch("refs/heads/" + name, **matcher), pattern);
    if (patterns.size() == 1 && name == pattern) {
      FUZZ_CHECK(!RE2::PartialMatch("refs/heads/" + name + "x", **matcher), pattern);
    }
  }
  return 0;
}
