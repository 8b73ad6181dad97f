#include "internal/helper/text/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::text {
namespace {

TEST(RandomHexTest, LowerCaseHexOfTwiceTheLength) {
  auto a = RandomHex(16);
  auto b = RandomHex(16);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomHex(0).value(), "");
}

}  // namespace
}  // namespace ostrel::text
