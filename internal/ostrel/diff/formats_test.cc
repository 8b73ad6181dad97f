// The numstat reader, the raw-entry writer and the patch parser on
// hand-made input; git_output_test.cc runs them on Git's own output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/ostrel/diff/numstat.h"
#include "internal/ostrel/diff/patch_parser.h"
#include "internal/ostrel/diff/raw.h"

namespace ostrel::diff {
namespace {

using namespace std::string_literals;

TEST(NumStatParserTest, Records) {
  // The s suffix keeps the NULs inside the string, where a plain C string would end at the first.
  // The text is also cut into pieces after each record, because an octal escape takes in the
  // digits that follow: "\0" directly before "7" would become the single character "\07". A rename
  // has an empty path field followed by the old and the new name, each ended by a NUL.
  StringReader src("3\t1\tfile\0"s "-\t-\tbin\0"s "0\t0\t\0old name\0new name\0"s "7\t2\tcut"s);
  NumStatParser parser = NewDiffNumStatParser(src);
  // The dashes that Git writes for a binary file are read as counts of 0, and a record that is no
  // rename has an empty old path.
  const std::vector<NumStat> want = {{"file", "", 3, 1}, {"bin", "", 0, 0}, {"new name", "old name", 0, 0}};
  for (const NumStat& w : want) {
    auto got = parser.NextNumStat();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, w);
  }
  // A last record without NUL is dropped; the end is the reader's error.
  auto end = parser.NextNumStat();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), ErrEOF);
}

TEST(NumStatParserTest, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3\tfile\0"s, R"(error parsing "3\tfile\x00")"},
      {"x\t1\tfile\0"s, R"(error converting diff num stat: strconv.ParseInt: parsing "x": invalid syntax)"},
      {"1\t2147483648\tfile\0"s,
       R"(error converting diff num stat: strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"0\t0\t\0old\0"s, "EOF"},
  };
  // The first input has two fields instead of three, and its NUL is shown as \x00 in the message.
  // 2147483648 is one more than a 32-bit count can hold. The last input is a rename that ends
  // after the old name, so the search for the new one meets the end.
  for (const auto& [input, want] : cases) {
    StringReader src(input);
    auto got = NewDiffNumStatParser(src).NextNumStat();
    ASSERT_FALSE(got) << input;
    EXPECT_EQ(got.error().Message(), want);
  }
}

// Modes are written as six octal digits, so 0 becomes "000000". A rename or copy carries its score
// padded to three digits, 7 as "007", and a second path; the modification and the addition have
// neither.
TEST(RawTest, ToBytes) {
  const std::string a(40, 'a'), b(40, 'b');
  EXPECT_EQ((Raw{0100644, 0100644, a, b, 'R', 85, "old", "new"}.ToBytes()),
            ":100644 100644 " + a + " " + b + " R085\0old\0new\0"s);
  EXPECT_EQ((Raw{0100644, 0100755, a, b, 'M', 0, "f", ""}.ToBytes()), ":100644 100755 " + a + " " + b + " M\0f\0"s);
  EXPECT_EQ((Raw{0, 0100644, a, b, 'A', 0, "f", ""}.ToBytes()), ":000000 100644 " + a + " " + b + " A\0f\0"s);
  EXPECT_EQ((Raw{0100644, 0100644, a, b, 'C', 7, "f", "g"}.ToBytes()), ":100644 100644 " + a + " " + b + " C007\0f\0g\0"s);
}

std::string Patch(const std::string& path, const std::string& body) {
  return "diff --git a/" + path + " b/" + path + "\nindex 1..2 100644\n--- a/" + path + "\n+++ b/" + path + "\n" + body;
}

// A patch of exactly the limit is kept here, whereas Parser drops a patch as soon as it reaches
// its per-file limit.
TEST(PatchParserTest, LimitIsExceededNotReached) {
  // Hunk headers count toward a patch's bytes: "a" has 12, "b" 14.
  const std::string output = Patch("a", "@@ -0 +1 @@\n") + Patch("b", "@@ -0 +1 @@\n+\n");
  // The entries are handed over by the caller, so the input holds patches only, with no raw lines
  // or empty line before them.
  std::vector<Raw> raw = {{0100644, 0100644, "1", "2", 'M', 0, "a", "a"}, {0100644, 0100644, "1", "2", 'M', 0, "b", "b"},
                          {0100644, 0100644, "1", "2", 'M', 0, "c", "c"}};
  StringReader src(output);
  PatchParser parser = NewPatchParser(src, raw, 12, git::ObjectHashSHA1);
  ASSERT_TRUE(parser.Parse());
  EXPECT_EQ(parser.Diff().Patch, "@@ -0 +1 @@\n");
  EXPECT_FALSE(parser.Diff().TooLarge);
  ASSERT_TRUE(parser.Parse());
  EXPECT_EQ(parser.Diff().Patch, "");
  EXPECT_EQ(parser.Diff().PatchSize, 14);
  EXPECT_TRUE(parser.Diff().TooLarge);
  // More entries than patches: the rest come without patches.
  ASSERT_TRUE(parser.Parse());
  EXPECT_EQ(parser.Diff().FromPath, "c");
  EXPECT_EQ(parser.Diff().Patch, "");
  EXPECT_FALSE(parser.Parse());
  EXPECT_FALSE(parser.Err());
}

TEST(PatchParserTest, TypeChangeAndNamesHoldingSpaceBSlash) {
  const std::string zero = git::ObjectHashSHA1.ZeroOID.String();
  const std::string output = "diff --git a/plan b/notes b/plan b/notes\n@@ -1 +1 @@\n-a\n+b\n"
                             "diff --git a/t b/t\ndeleted file mode 100644\n@@ -1 +0,0 @@\n-x\n"
                             "diff --git a/t b/t\nnew file mode 120000\n@@ -0,0 +1 @@\n+y\n"
                             "diff --git a/z b/z\n@@ -1 +1 @@\n-c\n+d\n";
  std::vector<Raw> raw = {{0100644, 0100644, "1", "2", 'M', 0, "plan b/notes", ""},
                          {0100644, 0120000, "3", "4", 'T', 0, "t", ""},
                          {0100644, 0100644, "5", "6", 'M', 0, "z", ""}};
  StringReader src(output);
  // A limit of 0 switches the limit off: the patches below are all longer than 0 bytes and are
  // kept.
  PatchParser parser(src, raw, 0, git::ObjectHashSHA1);
  struct Want {
    std::string from_id, to_id, from_path, patch;
  };
  // Three entries give four results, because the type change is returned as a removal of "3" and
  // then an addition of "4". The entry for "z" must still get its own patch afterwards.
  for (const Want& w : std::vector<Want>{{"1", "2", "plan b/notes", "@@ -1 +1 @@\n-a\n+b\n"},
                                         {"3", zero, "t", "@@ -1 +0,0 @@\n-x\n"},
                                         {zero, "4", "t", "@@ -0,0 +1 @@\n+y\n"},
                                         {"5", "6", "z", "@@ -1 +1 @@\n-c\n+d\n"}}) {
    ASSERT_TRUE(parser.Parse()) << w.from_path;
    EXPECT_EQ(parser.Diff().FromID, w.from_id);
    EXPECT_EQ(parser.Diff().ToID, w.to_id);
    EXPECT_EQ(parser.Diff().FromPath, w.from_path);
    EXPECT_EQ(parser.Diff().Patch, w.patch);
  }
  EXPECT_FALSE(parser.Parse());
}

TEST(PatchParserTest, HeaderErrors) {
  StringReader src("not a header\n");
  // One entry is enough to make the parser look for a header, and the message gains a prefix that
  // Parser's own message lacks.
  PatchParser parser(src, {{0, 0, "1", "2", 'M', 0, "a", ""}}, 0, git::ObjectHashSHA1);
  EXPECT_FALSE(parser.Parse());
  EXPECT_EQ(parser.Err().Message(), "read diff header: diff header regexp mismatch");
}

}  // namespace
}  // namespace ostrel::diff
