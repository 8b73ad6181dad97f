// The normalised diff behind whole-diff patch IDs, on diffs that Git does
// not print (malformed input) and on lines longer than the read buffer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/io.h"
#include "internal/ostrel/service/diff/server.h"

namespace ostrel::service::diff {
namespace {

using ::testing::HasSubstr;

// Runs normalizeDiff over in-memory diffs and compares the text and byte count it returns. The two
// long lines are over 5000 bytes, so that the decision made on the first piece of a line must also
// hold for the pieces after it: the long "+" line survives whole, and no "y" of the long hunk
// header leaks into the result.
TEST(NormalizeDiffTest, Cases) {
  const std::string idx =
      "index "
      "1111111111111111111111111111111111111111.."
      "2222222222222222222222222222222222222222";
  const std::string longAdded = "+" + std::string(5000, 'x') + "\n";
  const std::string longHunk = "@@ -1 +1 @@" + std::string(5000, 'y') + "\n";
  const struct {
    // err is a substring of the expected message. When it is set, want is not looked at, because
    // whatever was written before the failure is not part of the check.
    std::string name, diff, want, err;
  } cases[] = {
      {"text", "diff --git a/a b/a\n" + idx + " 100644\n--- a/a\n+++ b/a\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n",
       "diff --git a/a b/a\n--- a/a\n+++ b/a\n one\n-two\n+2\n", ""},
      {"binary by its IDs",
       "diff --git a/b b/b\n" + idx +
           " 100644\nGIT binary patch\nliteral 3\nKcmZQzVEF(2\n\ndiff --git "
           "a/c b/c\n",
       "diff --git a/b b/b\n" + std::string(40, '1') + std::string(40, '2') + "diff --git a/c b/c\n", ""},
      {"long lines kept or dropped whole", "diff --git a/l b/l\n" + longAdded + longHunk + " end\n",
       "diff --git a/l b/l\n" + longAdded + " end\n", ""},
      {"binary without index line", "diff --git a/b b/b\nBinary files a/b and b/b differ\n", "",
       "binary diff without index line"},
      {"index line of a previous file", "diff --git a/a b/a\n" + idx + "\ndiff --git a/b b/b\nBinary files differ\n",
       "", "binary diff without index line"},
      {"malformed index line", "diff --git a/b b/b\nindex 123\n", "", "malformed index line \"index 123\\n\""},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader in{c.diff};
    StringWriter out;
    auto [written, err] = normalizeDiff(out, in);
    if (!c.err.empty()) {
      EXPECT_THAT(err.Message(), HasSubstr(c.err));
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(out.str(), c.want);
    // The count must match the output exactly, since hashDiff takes a count of zero to mean that
    // there was nothing to hash.
    EXPECT_EQ(written, static_cast<int64_t>(c.want.size()));
  }
  // A lone hunk header is dropped, so zero bytes reach the hasher. The result must then be an
  // empty string rather than the digest of empty input.
  StringReader nothing{std::string("@@ -1 +1 @@\n")};
  auto [hash, written, err] = hashDiff(nothing);
  EXPECT_FALSE(err);
  EXPECT_EQ(hash, "");  // nothing left to hash
}

}  // namespace
}  // namespace ostrel::service::diff
