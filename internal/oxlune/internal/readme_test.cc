/*
 * Checks the README reader in two stages: first the words, tags and chunks by themselves, then
 * whole texts scored against the real database. Both use the data compiled into the server, so a
 * change to the tagger tables or the corpus can alter the results.
 */
#include "internal/oxlune/internal/readme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::oxlune {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

TEST(ReadmeTest, WordsTagsAndChunks) {
  EXPECT_THAT(TokenizeWords("It's under the \"MIT License\", see (LICENSE)."),
              ElementsAre("It", "'s", "under", "the", "\"", "MIT", "License", "\"", ",", "see", "(", "LICENSE", ")", "."));
  auto tagged = TagWords(TokenizeWords("released under the MIT License and the Apache License 2.0 of Foo"));
  EXPECT_THAT(tagged, Contains(std::pair<std::string, std::string>("the", "DT")));
  // The words "and the" are neither names nor prepositions, so they part the two licences.
  EXPECT_THAT(readmeChunks(tagged), ElementsAre("MIT License", "Apache License 2.0 of Foo"));
}

TEST(ReadmeTest, NamesInTheLicenceParagraph) {
  const database& db = globalLicenseDatabase();
  // Uses the full-name tables, not the short ones.
  auto full = [&](std::string_view text) {
    return investigateReadmeFile(db, text, db.nameSubstrings(), db.nameSubstringSizes());
  };
  auto got = full("# Thing\n\nThis project is released under the MIT License.\n");
  // The name has one counted part, mit, and the chunk holds it: 1 of 1.
  EXPECT_EQ(got["MIT"], 1.0f);
  for (const auto& [id, c] : got) EXPECT_GE(c, 0.3f) << id;
  // Counts are summed per occurrence but divided by distinct parts.
  got = full("Licensed under the BSD 2-Clause Simplified terms, see the licence.\n");
  EXPECT_EQ(got["BSD-2-Clause"], 1.5f);
  // A lone number proves nothing.
  got = full("Copyright 2024 Version 3 of Nothing Licence\n");
  EXPECT_FALSE(got.contains("GPL-3.0-only"));
  // Without a licence word the function returns before any query.
  EXPECT_TRUE(full("no marks at all here\n").empty());
}

}  // namespace
}  // namespace ostrel::oxlune
