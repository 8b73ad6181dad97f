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

TEST(RandomUUIDTest, VersionFourText) {
  auto a = RandomUUID();
  ASSERT_TRUE(a.has_value());
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(*a, RandomUUID().value());
}

}  // namespace
}  // namespace ostrel::text
