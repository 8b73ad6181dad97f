#include "internal/datastructure/set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace ostrel::datastructure {
namespace {

using Strings = Set<std::string>;

TEST(SetTest, Membership) {
  Strings s = NewSet<std::string>();
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_TRUE(s.Values().empty());
  EXPECT_TRUE(s.Add("a"));
  EXPECT_FALSE(s.Add("a"));
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_FALSE(s.Remove("b"));
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_TRUE(s.HasValue("a"));
  EXPECT_TRUE(s.Remove("a"));
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(SetFromValues<std::string>({"a", "a", "b"}).Len(), 2u);
  EXPECT_THAT(SetFromSlice<std::string>({"x", "y", "x"}).Values(), ::testing::UnorderedElementsAre("x", "y"));
}

TEST(SetTest, Equal) {
  EXPECT_TRUE(NewSet<std::string>().Equal(NewSet<std::string>()));
  EXPECT_FALSE(SetFromValues<std::string>({"a", "b"}).Equal(SetFromValues<std::string>({"a", "c"})));
  EXPECT_FALSE(SetFromValues<std::string>({"a"}).Equal(SetFromValues<std::string>({"a", "b"})));
  EXPECT_TRUE(SetFromValues<std::string>({"b", "a"}).Equal(SetFromValues<std::string>({"a", "b"})));
}

}  // namespace
}  // namespace ostrel::datastructure
