/*
 * Checks the banner line by line, taking the release and compiler texts from the functions that
 * supply them.
 */
#include "internal/version/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::version {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Keeps the text after the last newline even when empty, so "a\n" gives "a" and "" and a trailing
// newline would add a fourth banner line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

TEST(VersionTest, Banner) {
  EXPECT_THAT(GetVersionString(), MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_THAT(Lines(GetVersionDetails("Ostrel")),
              ElementsAre("Ostrel, version " + GetVersionString(), "Compiler:     " + CompilerVersion(),
                          MatchesRegex("OS/Arch:      [a-z]+/[a-z0-9]+")));
}

}  // namespace
}  // namespace ostrel::version
