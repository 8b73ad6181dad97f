#include "corvik/monitoring/labels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::monitoring {
namespace {

using ::testing::ElementsAre;

TEST(LabelLimiterTest, CutsAndCapsCallerChosenValues) {
  LabelLimiter limiter(4, 2);
  // Cut to four bytes, never inside a character ("é" is two bytes).
  EXPECT_THAT(limiter.Limit({"abcdef", "abcé"}), ElementsAre("abcd", "abc"));
  EXPECT_THAT(limiter.Limit({"x", "y"}), ElementsAre("x", "y"));
  // Full: new tuples become "other", known ones (after cutting) stay.
  EXPECT_THAT(limiter.Limit({"x", "z"}), ElementsAre("other", "other"));
  EXPECT_THAT(limiter.Limit({"abcdXYZ", "abcé"}), ElementsAre("abcd", "abc"));
  EXPECT_THAT(limiter.Limit({"x", "y"}), ElementsAre("x", "y"));
}

}  // namespace
}  // namespace ostrel::monitoring
