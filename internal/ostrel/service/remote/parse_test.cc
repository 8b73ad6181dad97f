/*
 * Runs the two parsing functions over tables of inputs and expected results, with no repository or
 * server. A failed expectation prints the case's name, or its reference and patterns, and the loop
 * goes on.
 */
#include "internal/ostrel/service/remote/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::remote {
namespace {

TEST(RemoteHeadExistsTest, Lines) {
  const std::string sha1(40, 'a');
  const std::string sha256(64, 'b');
  struct Case {
    std::string name;
    std::string output;
    bool exists;
  };
  // Lengths 39 and 50 miss both 40 and 64. With two HEAD lines, the tab at index 1 of the first
  // settles the answer before the well-formed second is read.
  const std::vector<Case> cases = {
      {"SHA-1 HEAD", sha1 + "\tHEAD\n", true},
      {"SHA-256 HEAD", sha256 + "\tHEAD\n", true},
      {"HEAD after other lines", sha1 + "\trefs/heads/main\n" + sha1 + "\tHEAD\n", true},
      {"short ID", std::string(39, 'a') + "\tHEAD\n", false},
      {"ID between the lengths", std::string(50, 'a') + "\tHEAD\n", false},
      {"last line without newline", sha1 + "\tHEAD", false},
      {"other name", sha1 + "\tHEADS\n", false},
      {"no tab", sha1 + " HEAD\n", false},
      {"first HEAD line decides", "x\tHEAD\n" + sha1 + "\tHEAD\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(remoteHeadExists(c.output), c.exists) << c.name;
}

TEST(ReferenceMatcherTest, Patterns) {
  struct Case {
    std::vector<std::string> patterns;
    std::string name;
    bool matches;
  };
  // Unquoted, a|b would match refs/heads/a. The name acb fails a*b*c because no c follows its b.
  // The byte \xe9 before a hyphen is not valid UTF-8, so the last case depends on the Latin-1
  // option.
  const std::vector<Case> cases = {
      {{}, "refs/heads/main", true},
      {{}, "refs/heads/a/b", true},
      {{}, "refs/tags/v1", true},
      {{}, "refs/heads/", false},
      {{}, "refs/notes/x", false},
      {{"release/*"}, "refs/heads/release/1", true},
      {{"release/*"}, "refs/heads/release/a/b", true},
      {{"release/*"}, "refs/heads/releasex", false},
      {{"release/*"}, "refs/heads/main", false},
      {{"release/*"}, "refs/tags/anything", true},
      {{"main"}, "refs/heads/main", true},
      {{"main"}, "refs/heads/main2", false},
      {{"main"}, "refs/heads/xmain", false},
      {{"fix.(x)+"}, "refs/heads/fix.(x)+", true},
      {{"fix.(x)+"}, "refs/heads/fixa(x)+", false},
      {{"fix.(x)+"}, "refs/heads/fix.(x)", false},
      {{"a|b"}, "refs/heads/a", false},
      {{"a|b"}, "refs/heads/a|b", true},
      {{"*"}, "refs/heads/anything/at/all", true},
      {{"a*b*c"}, "refs/heads/aXbYc", true},
      {{"a*b*c"}, "refs/heads/acb", false},
      {{"x", "y*"}, "refs/heads/yes", true},
      {{"x", "y*"}, "refs/heads/x", true},
      {{"x", "y*"}, "refs/heads/z", false},
      {{"caf\xe9*"}, "refs/heads/caf\xe9-latin1", true},
  };
  for (const Case& c : cases) {
    auto matcher = newReferenceMatcher(c.patterns);
    // A matcher that failed to compile must end the test here, since the next line dereferences
    // it.
    ASSERT_TRUE(matcher.has_value()) << matcher.error().Message();
    // PartialMatch accepts a match anywhere in the name, so rejecting main2 and xmain rests on the
    // expression's own anchors.
    EXPECT_EQ(RE2::PartialMatch(c.name, **matcher), c.matches) << c.name << " against " << ::testing::PrintToString(c.patterns);
  }
}

}  // namespace
}  // namespace ostrel::remote
