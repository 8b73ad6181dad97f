/*
 * Pins the exact output of the three public functions on short inputs. LicenseText runs through a
 * table of named cases at strictness 0 and 1, with a separate check at 2; Relax and Split get
 * single checks, among them results that follow from replacing in one pass.
 */
#include "internal/oxlune/normalize/normalize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::normalize {
namespace {

using ::testing::ElementsAre;

TEST(NormalizeTest, LicenseText) {
  struct testCase {
    std::string name, in;
    int strictness;
    std::string want;
  };
  // In the bare heading case the line "license" is removed and the placeholder after it leaves
  // only its line feed, hence the one at the start of the result. The cases at strictness 0 show
  // what happens before full stops are dropped.
  const testCase cases[] = {
      {"a heading, a blank line and a copyright line", "MIT License\r\n\r\nCopyright (c) 2020 Someone\r\n", 1,
       "mit license\n\n"},
      {"a bare heading word does not survive", "License\n\nText follows", 1, "\ntext follows"},
      {"sub license", "sub license", 1, "sub-license"},
      {"sub-license", "sub-license", 1, "sublicense"},
      {"hyphenated with c", "sub-licence", 1, "sub-license"},
      {"plural with c", "Licences", 1, "licenses"},
      {"against the other entries", "judgment, wilful", 1, "judgement, wilfull"},
      {"runs of one mark collapse", "wow!!! ok", 1, "wow! ok"},
      {"different neighbours stay until the dots go", "a -. b", 0, "a -. b"},
      {"dots go at strictness 1", "a -. b", 1, "a - b"},
      {"blank lines vanish", "a\n\n\n\nb", 1, "a\nb"},
      {"numbered marks", "1) one\n(ii) two\nii) three\n- four", 1, "one\ntwo\nthree\nfour"},
      {"a letter mark", "a. first\n(b) second", 1, "first\nsecond"},
      // The repeated slash of a scheme shrinks too (step 15).
      {"URL brackets", "see <http://example.org/a> or (https://example.org/b)", 0,
       "see http:/example.org/a or https:/example.org/b"},
      {"broken scheme", "http s ://example", 0, "https:/example"},
      {"dashes and quotes", "a \u2014 b \u201cc\u201d ''d''", 1, "a - b \"c\" \"d\""},
      {"unicode spaces", "a\u2003\u2003b \t c", 1, "a b c"},
      {"trademarks", "Trademarks (TM)", 1, "™ ™"},
      {"all rights reserved", "x\nAll Rights Reserved.\ny", 1, "x\ny"},
      {"not UTF-8", "a\xff b", 1, "a\uFFFD b"},
  };
  // The name is printed on failure, since all cases share this one line.
  for (const testCase& c : cases) EXPECT_EQ(LicenseText(c.in, c.strictness), c.want) << c.name;
  EXPECT_EQ(LicenseText("MIT License\n\nCopyright x\nCafé", 2), "mit license\nthisislikelyalicenseheaderplaceholder\ncafe")
      << "relaxed, the placeholder stays";
}

TEST(NormalizeTest, Relax) {
  EXPECT_EQ(Relax("café naïve, x."), "cafe naive x");
  EXPECT_EQ(Relax("  a\n b   c"), " a\nb  c") << "one leading space goes; one pass over pairs of spaces";
  // The parentheses and the sign are dropped, but the space before the sign stays, hence the
  // trailing one.
  EXPECT_EQ(Relax("grant-back (c) ©"), "grant-back c ");
}

TEST(NormalizeTest, Split) {
  EXPECT_THAT(Split("one text\nno separator\n"), ElementsAre("one text\nno separator\n"));
  // The uncut text comes first, followed by the pieces without their separator.
  EXPECT_THAT(Split("first\n-----\nsecond"), ElementsAre("first\n-----\nsecond", "first", "second"));
  EXPECT_THAT(Split("a\n***\n\n===\nb"), ElementsAre("a\n***\n\n===\nb", "a", "b"))
      << "white space belongs to the separator";
  EXPECT_THAT(Split("a\n---\nb\n===\nc"), ElementsAre("a\n---\nb\n===\nc", "a", "b", "c"));
  EXPECT_THAT(Split("a\n\n\n\n\nb"), ElementsAre("a\n\n\n\n\nb", "a", "b")) << "five line feeds separate";
  // Digits, commas and parentheses cannot be part of a separator, so this middle line does not
  // cut.
  EXPECT_THAT(Split("a\n(1),\nb"), ElementsAre("a\n(1),\nb"));
}

}  // namespace
}  // namespace ostrel::normalize
