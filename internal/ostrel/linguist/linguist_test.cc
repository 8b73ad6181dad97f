/*
 * Pins down the language data from two sides: lookups against the data built into the server, and
 * the parser against short texts written here. The first test depends on real entries, so its IDs,
 * colours and names have to agree with the data the server is built with. The second needs no
 * built-in data and also covers texts the parser must refuse.
 */
#include "internal/ostrel/linguist/linguist.h"

#include <gtest/gtest.h>

namespace ostrel::linguist {
namespace {

TEST(LanguageDataTest, BuiltInData) {
  const LanguageData& data = Data();
  EXPECT_GT(data.languages().size(), 500u);
  // Canonical names and aliases must lead to the same pair: "golang" and "Go" both give "Go" with
  // 132.
  for (const auto& [name, canonical, id] : std::vector<std::tuple<std::string, std::string, int64_t>>{
           {"Go", "Go", 132}, {"golang", "Go", 132}, {"C++", "C++", 43}, {"cpp", "C++", 43}, {"Ruby", "Ruby", 326}}) {
    auto got = ResolveLanguage(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->first, canonical) << name;
    EXPECT_EQ(got->second, id) << name;
  }
  auto unknown = ResolveLanguage("No Such Language");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "linguist language_id not found: No Such Language");

  EXPECT_EQ(Color("Go"), "#00ADD8");
  // The first three bytes of the SHA-256 of the name.
  EXPECT_EQ(Color("No Such Language"), "#5c5f1a");

  // Every language has its lower-case name, blanks as dashes, as an alias.
  ASSERT_NE(data.byAlias("emacs-lisp"), nullptr);
  EXPECT_EQ(data.byAlias("emacs-lisp")->name, "Emacs Lisp");
  ASSERT_FALSE(data.byExtension("a.d.ts").empty());
  EXPECT_EQ(data.byExtension("a.d.ts")[0]->name, "TypeScript");
  EXPECT_GT(data.byExtension("x.h").size(), 1u);
  EXPECT_TRUE(data.byExtension("noext").empty());
}

TEST(LanguageDataTest, Parse) {
  // List items may sit level with their key or deeper, and a doubled quote inside single quotes
  // stands for one, so 'Q''s' becomes Q's.
  auto parsed = ParseLanguageData(
      "# comment\n---\nA Lang:\n  type: programming\n  color: \"#112233\"\n  aliases:\n  - al\n"
      "  extensions:\n    - \".a\"\n  language_id: 7\n'Q''s':\n  type: markup\n  group: A Lang\n  filenames:\n  - QFILE\n");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  ASSERT_EQ(parsed->languages().size(), 2u);
  const Language& a = parsed->languages()[0];
  EXPECT_EQ(a.name, "A Lang");
  EXPECT_EQ(a.color, "#112233");
  EXPECT_EQ(a.id, 7);
  EXPECT_EQ(a.aliases, std::vector<std::string>{"al"});
  EXPECT_EQ(a.extensions, std::vector<std::string>{".a"});
  EXPECT_EQ(parsed->languages()[1].name, "Q's");
  EXPECT_EQ(parsed->languages()[1].group, "A Lang");
  ASSERT_EQ(parsed->byFilename("QFILE").size(), 1u);
  // Lookups point into the vector that languages() returns, so the addresses must be equal, not
  // just the names.
  EXPECT_EQ(parsed->byFilename("QFILE")[0], &parsed->languages()[1]);

  // In order: a field outside a language, a list directly under a language, an unclosed quote, an
  // ID that is no number, a name without a colon, and a colon without a blank after it.
  for (const std::string bad : {"  type: x\n", "A:\n  - item\n", "A:\n  color: \"#12\n", "A:\n  language_id: x\n",
                                "A\n", "A:\n  key:value\n"}) {
    EXPECT_FALSE(ParseLanguageData(bad)) << bad;
  }
}

}  // namespace
}  // namespace ostrel::linguist
