/*
 * Runs ValidatePathPrefix over a table of prefixes and compares exact messages: one for absolute
 * paths, another for unclean or climbing ones.
 */
#include "internal/backup/backup.h"

#include <gtest/gtest.h>

namespace ostrel::backup {
namespace {

TEST(ValidatePathPrefixTest, Cases) {
  // Dots matter only as a whole segment, which is why "a.../..b" is accepted.
  const struct {
    std::string prefix, want;
  } cases[] = {
      {"", ""},
      {"backups", ""},
      {"a/b.c/d", ""},
      {"a.../..b", ""},
      {"/abs", "invalid backup path prefix: must be a relative path"},
      {"..", "invalid backup path prefix: must be a clean relative path without traversal"},
      {"a/../b", "invalid backup path prefix: must be a clean relative path without traversal"},
      {"a/./b", "invalid backup path prefix: must be a clean relative path without traversal"},
      {"a//b", "invalid backup path prefix: must be a clean relative path without traversal"},
      {"a/", "invalid backup path prefix: must be a clean relative path without traversal"},
  };
  for (const auto& c : cases) {
    const Error err = ValidatePathPrefix(c.prefix);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.prefix;
    // The message alone would not prove that the error still matches the sentinel.
    if (err) EXPECT_TRUE(Is(err, ErrInvalidPathPrefix)) << c.prefix;
  }
}

}  // namespace
}  // namespace ostrel::backup
