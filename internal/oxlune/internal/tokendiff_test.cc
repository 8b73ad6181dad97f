/*
 * Checks the diff and the count derived from it on small hand-made pairs, where the diff must also
 * rebuild both inputs, and on two long sequences with no time allowed, where only bounds on the
 * count are fixed.
 */
#include "internal/oxlune/internal/tokendiff.h"

#include <gtest/gtest.h>

namespace ostrel::oxlune {
namespace {

TEST(TokenDiffTest, LevenshteinOfEdits) {
  struct testCase {
    std::vector<int> a, b;
    int want;
  };
  // The reversed sequence counts 8 because the one kept token is an end one: four deletions lie on
  // one side of it and four insertions on the other, in separate runs.
  for (const auto& tc : std::vector<testCase>{
           {{}, {}, 0},
           {{1, 2, 3}, {1, 2, 3}, 0},
           {{1, 2, 3}, {}, 3},
           {{}, {4, 5}, 2},
           {{1, 2, 3}, {1, 9, 3}, 1},
           {{1, 2, 3, 4}, {0, 1, 2, 3, 4, 5}, 2},
           {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 9, 4, 5, 6, 7, 10, 8}, 2},
           // Edits on both sides of an equal stretch count separately.
           {{1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}, 8},
       }) {
    auto diffs = DiffTokens(tc.a, tc.b);
    EXPECT_EQ(Levenshtein(diffs), tc.want);
    // The diff rebuilds both sides.
    std::vector<int> a, b;
    for (const Diff& d : diffs) {
      if (d.op != DiffOp::Insert) a.insert(a.end(), d.tokens.begin(), d.tokens.end());
      if (d.op != DiffOp::Delete) b.insert(b.end(), d.tokens.begin(), d.tokens.end());
    }
    EXPECT_EQ(a, tc.a);
    EXPECT_EQ(b, tc.b);
  }
}

TEST(TokenDiffTest, PastTheDeadlineTheDiffIsCoarseButComplete) {
  std::vector<int> a, b;
  for (int i = 0; i < 4000; ++i) {
    a.push_back(i % 97);
    b.push_back((i * 7) % 89);
  }
  // The deadline is the moment of the call itself. 4000, the length of either input, is what one
  // whole deletion beside one whole insertion counts.
  auto diffs = DiffTokens(a, b, std::chrono::seconds(0));
  EXPECT_LE(Levenshtein(diffs), 4000);
  EXPECT_GE(Levenshtein(diffs), 1);
}

}  // namespace
}  // namespace ostrel::oxlune
