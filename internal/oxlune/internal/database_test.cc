// The licence database over the corpus compiled into the server.
#include "internal/oxlune/internal/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/oxlune/assets/assets.h"

namespace ostrel::oxlune {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The first test to call this pays for building the database; the later ones share the same
// read-only object.
const database& db() { return globalLicenseDatabase(); }

// The raw corpus text of a licence, as the archive holds it.
std::map<std::string, std::string> rawTexts() {
  std::map<std::string, std::string> texts;
  auto tar = assets::Asset("licenses.tar");
  EXPECT_TRUE(tar);
  std::string_view t = *tar;
  // Walks the archive in 512-byte blocks: a header, then the file's bytes padded to a whole block.
  // The loop stops when less than a full header is left.
  for (size_t pos = 0; pos + 512 <= t.size();) {
    std::string_view h = t.substr(pos, 512);
    std::string name(h.substr(0, h.substr(0, 100).find('\0')));
    // A tar archive closes with zero-filled blocks, whose name field reads as empty.
    if (name.empty()) break;
    // The size field is text, 11 octal digits at offset 124 of the header.
    size_t size = std::stoul(std::string(h.substr(124, 11)), nullptr, 8);
    pos += 512;
    // Cuts two bytes from the front and four from the end, so a name like ./MIT.txt (9 bytes)
    // becomes MIT. Names of 6 bytes or fewer would leave nothing, and below 6 the subtraction
    // would wrap.
    if (name.size() > 6) texts[name.substr(2, name.size() - 6)] = std::string(t.substr(pos, size));
    // Rounds the size up to whole blocks to land on the next header: 1100 bytes take 3 blocks, or
    // 1536 bytes, while 1024 stays 1024.
    pos += (size + 511) / 512 * 512;
  }
  return texts;
}

TEST(DatabaseTest, EveryCorpusTextAloneIsFoundAtOne) {
  const auto texts = rawTexts();
  // App-s2p is in the archive but not in the database, which accounts for the one extra text; the
  // loop skips it for the same reason.
  ASSERT_EQ(texts.size(), db().licenseTexts().size() + 1) << "all but App-s2p";
  // Failures are collected instead of asserted one by one, so a single run names every licence
  // that missed and the score it got.
  std::vector<std::string> missed;
  for (const auto& [id, text] : texts) {
    if (id == "App-s2p") continue;
    Candidates got = db().QueryLicenseText(text);
    auto it = got.find(id);
    if (it == got.end() || it->second != 1.0f) {
      missed.push_back(id + (it == got.end() ? " (absent)" : " " + std::to_string(it->second)));
      continue;
    }
    // Against the whole text, weak candidates give way to the exact one.
    for (const auto& [other, c] : db().queryLicenseAbstractNormalized(db().licenseTexts().at(id))) {
      EXPECT_GE(c, 0.75f) << id << ": weak " << other << " kept";
    }
  }
  EXPECT_THAT(missed, ElementsAre());
}

TEST(DatabaseTest, TwoTextsInARowGiveBoth) {
  const auto texts = rawTexts();
  // Each pair is joined by a blank line, and both licences must be reported whatever their scores.
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"MIT", "Apache-2.0"}, {"BSD-3-Clause", "GPL-2.0-only"}, {"ISC", "MPL-2.0"}}) {
    Candidates got = db().QueryLicenseText(texts.at(a) + "\n\n" + texts.at(b));
    EXPECT_TRUE(got.contains(a)) << a << " then " << b;
    EXPECT_TRUE(got.contains(b)) << a << " then " << b;
  }
}

TEST(DatabaseTest, URLEvidence) {
  // The two FreeB cases belong together: the shorter URL is a prefix of the longer one, yet each
  // must give its own licence.
  struct testCase {
    std::string text;
    std::string want;
  };
  // At one position the longest URL tail wins.
  for (const auto& tc : std::vector<testCase>{
           {"See https://opensource.org/licenses/MIT for the terms.", "MIT"},
           {"Licensed under https://opensource.org/licenses/LPL-1.02 only", "LPL-1.02"},
           {"https://fedoraproject.org/wiki/Licensing/FSF_Unlimited_License#License_Retention_Variant", "FSFULLR"},
           {"see http://oss.sgi.com/projects/FreeB/SGIFreeSWLicB.2.0.pdf", "SGI-B-2.0"},
           {"see http://oss.sgi.com/projects/FreeB/ for more", "SGI-B-1.1"},
       }) {
    std::vector<std::string> ids = db().scanForURLs(tc.text);
    if (tc.want.empty()) continue;
    ASSERT_FALSE(ids.empty()) << tc.text;
    EXPECT_EQ(ids.front(), tc.want) << tc.text;
    Candidates got = db().QueryLicenseText(tc.text);
    // Indexing inserts 0 for an absent licence, so a missing match fails here as well as a weak
    // one.
    EXPECT_EQ(got[tc.want], 1.0f) << tc.text;
  }
  // A cited URL lifts MIT from 0.5 to 0.75 but must not pull ISC down from 0.9.
  Candidates weak{{"MIT", 0.5f}, {"ISC", 0.9f}};
  db().addURLMatches(weak, "https://opensource.org/licenses/MIT and https://opensource.org/licenses/ISC");
  EXPECT_EQ(weak["MIT"], 0.75f);
  EXPECT_EQ(weak["ISC"], 0.9f);
}

TEST(DatabaseTest, TextsOutsideTheVocabularyGiveNothing) {
  EXPECT_TRUE(db().QueryLicenseText("zzqx wvvy kkkq\n").empty());
  EXPECT_TRUE(db().QueryLicenseText("").empty());
}

TEST(DatabaseTest, Lookups) {
  EXPECT_EQ(db().LookupName("MIT").value_or(""), "MIT License");
  EXPECT_EQ(db().LookupName("0BSD").value_or(""), "BSD Zero Clause License");
  // Names are keyed without the deprecated_ prefix while the texts, checked below, keep it, so an
  // identifier taken from one table may be unknown to the other.
  EXPECT_TRUE(db().LookupName("GPL-2.0+"));
  auto deprecated = db().LookupName("deprecated_GPL-2.0+");
  ASSERT_FALSE(deprecated);
  EXPECT_TRUE(Is(deprecated.error(), ErrUnknownLicenseID));
  auto urls = db().LookupURLs("MIT");
  ASSERT_TRUE(urls);
  ASSERT_FALSE(urls->empty());
  EXPECT_TRUE(urls->front().starts_with("http")) << urls->front();
  EXPECT_FALSE(db().LookupURLs("no-such-licence"));
  EXPECT_TRUE(db().licenseTexts().contains("deprecated_GPL-2.0+"));
  EXPECT_FALSE(db().licenseTexts().contains("App-s2p"));
}

TEST(DatabaseTest, NameParts) {
  auto parts = [](std::string_view name) {
    std::vector<std::pair<std::string, int>> out;
    for (const substring& s : splitLicenseName(name)) out.emplace_back(s.value, s.count);
    return out;
  };
  // Descending byte order puts letters before digits. The dot ends a run, so 2.0 gives the parts 2
  // and 0.
  EXPECT_THAT(parts("Apache License 2.0"), ElementsAre(Pair("license", 1), Pair("apache", 1), Pair("2", 1), Pair("0", 1)));
  // The count of 2 comes from the digit in 2-Clause plus Simplified, which is read as another 2.
  EXPECT_THAT(parts("BSD 2-Clause \"Simplified\" License"), ElementsAre(Pair("license", 1), Pair("bsd", 1), Pair("2", 2)));
  EXPECT_THAT(parts("GNU General Public License v3.0 or later"),
              ElementsAre(Pair("public", 1), Pair("license", 1), Pair("gnu", 1), Pair("general", 1), Pair("3", 1),
                          Pair("0", 1)));
  EXPECT_THAT(parts("GPLv3"), ElementsAre(Pair("gpl", 1), Pair("3", 1)));
  EXPECT_THAT(parts("World Corporation for"), ElementsAre());
  std::map<std::string, int> sizes;
  std::map<std::string, std::vector<substring>> substrs;
  registerNameSubstrings("Apache License 2.0", "Apache-2.0", sizes, substrs);
  // Three parts count: apache, 2 and 0. The word license is left out of both the size and the
  // table.
  EXPECT_EQ(sizes["Apache-2.0"], 3);
  EXPECT_FALSE(substrs.contains("license"));
  EXPECT_THAT(substrs["apache"], ElementsAre(substring{"Apache-2.0", 1}));
}

TEST(DatabaseTest, Tfidf) {
  // 529 of 529 documents hold the token. The next check keeps the document frequency at 1 and
  // raises only the count within the text.
  EXPECT_EQ(tfidf(3, 529, 529), 0.0f) << "a token every licence holds weighs nothing";
  EXPECT_GT(tfidf(3, 1, 529), tfidf(1, 1, 529));
}

}  // namespace
}  // namespace ostrel::oxlune
