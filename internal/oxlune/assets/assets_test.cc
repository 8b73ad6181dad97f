/*
 * Checks the embedded assets by fragments of their raw content, and the exact error texts for an
 * unknown name and a cut-off stream.
 */
#include "internal/oxlune/assets/assets.h"

#include <gtest/gtest.h>

namespace ostrel::assets {
namespace {

TEST(AssetsTest, TheThreeAssetsAndTheirErrors) {
  auto tar = Asset("licenses.tar");
  ASSERT_TRUE(tar) << tar.error().Message();
  EXPECT_EQ(tar->substr(0, 2), "./");
  EXPECT_NE(tar->find("./MIT.txt"), std::string::npos);
  EXPECT_NE(tar->find("./deprecated_GPL-2.0+.txt"), std::string::npos);
  auto urls = Asset("urls.csv");
  ASSERT_TRUE(urls);
  EXPECT_NE(urls->find("MIT,://opensource.org/licenses/MIT,https\n"), std::string::npos);
  auto names = Asset("names.csv");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->substr(0, names->find('\n')), "0BSD,BSD Zero Clause License");
  EXPECT_NE(names->find("\"BSD 2-Clause \"\"Simplified\"\" License\""), std::string::npos) << "CSV quoting";
  EXPECT_TRUE(Asset("tagger\\words.tsv")) << "backslashes read as slashes";

  auto missing = Asset("nope.csv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Asset nope.csv not found");
  // The length is given because the bytes include NULs, at which a plain C string would end. The
  // first inflate call takes all 8 bytes of the unfinished gzip header, the second makes no
  // progress, and that becomes "unexpected EOF".
  auto truncated = gunzip("x.csv", std::string_view("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().Message(), "Read \"x.csv\": unexpected EOF");
}

}  // namespace
}  // namespace ostrel::assets
