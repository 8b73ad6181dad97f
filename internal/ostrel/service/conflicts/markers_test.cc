/*
 * Checks that only the labels of real marker lines change and that cutting the input in two does
 * not alter the result. The first test runs whole texts through rewriteMarkers; the second feeds a
 * markerRewriter by hand and compares it with that one-piece result.
 */
#include "internal/ostrel/service/conflicts/markers.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::conflicts {
namespace {

constexpr char kOurs[] = "1111";
constexpr char kTheirs[] = "2222";

std::string rewrite(std::string_view text) { return rewriteMarkers(text, kOurs, "a.txt", kTheirs, "b.txt"); }

TEST(MarkersTest, OnlyMarkerLinesChange) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"<<<<<<< 1111\nx\n=======\ny\n>>>>>>> 2222\n", "<<<<<<< a.txt\nx\n=======\ny\n>>>>>>> b.txt\n"},
      {"<<<<<<< 1111:old.txt\r\n>>>>>>> 2222:new.txt", "<<<<<<< a.txt:old.txt\r\n>>>>>>> b.txt:new.txt"},
      {"<<<<<<< 1111", "<<<<<<< a.txt"},
      // Mentions of the commits that are no marker stay.
      {"see 1111 and 2222\n", "see 1111 and 2222\n"},
      {" <<<<<<< 1111\n", " <<<<<<< 1111\n"},
      {"<<<<<<< 11112\n", "<<<<<<< 11112\n"},
      {"<<<<<<< 2222\n>>>>>>> 1111\n", "<<<<<<< 2222\n>>>>>>> 1111\n"},
      {"x <<<<<<< 1111\n", "x <<<<<<< 1111\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.text), c.want) << c.text;
}

TEST(MarkersTest, PiecesSplitAnywhereGiveTheSameText) {
  const std::string text = "a\n<<<<<<< 1111\nx\n=======\n>>>>>>> 2222:p\n<<<<<<< 111\n<<<<<<< 1111";
  const std::string want = rewrite(text);
  // Both ends count: split 0 gives the first call no data, and the last split gives it the whole
  // text, whose final marker without a line end can be settled only by the second call with atEnd.
  for (size_t split = 0; split <= text.size(); ++split) {
    std::string out;
    markerRewriter rewriter(kOurs, "a.txt", kTheirs, "b.txt");
    const auto emit = [&out](std::string_view piece) -> Error {
      out += piece;
      return nullptr;
    };
    Result<size_t> taken = rewriter.Rewrite(std::string_view(text).substr(0, split), false, emit);
    ASSERT_TRUE(taken.has_value());
    ASSERT_LE(*taken, split);
    // Offers again what the first call left, from *taken and not from split.
    ASSERT_TRUE(rewriter.Rewrite(std::string_view(text).substr(*taken), true, emit).has_value());
    EXPECT_EQ(out, want) << "split at " << split;
  }
}

}  // namespace
}  // namespace ostrel::conflicts
