#include "internal/helper/rate/rate.h"

#include <gtest/gtest.h>

namespace ostrel::rate {
namespace {

TEST(LimiterTest, BurstThenRefill) {
  Limiter limiter(40, 40);
  const TimePoint start = Clock::now();
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(limiter.AllowAt(start)) << i;
  EXPECT_FALSE(limiter.AllowAt(start));
  // One token every 25 ms; never more than the burst.
  EXPECT_FALSE(limiter.AllowAt(start + std::chrono::milliseconds(20)));
  EXPECT_TRUE(limiter.AllowAt(start + std::chrono::milliseconds(30)));
  EXPECT_FALSE(limiter.AllowAt(start + std::chrono::milliseconds(30)));
  const TimePoint later = start + std::chrono::hours(1);
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(limiter.AllowAt(later)) << i;
  EXPECT_FALSE(limiter.AllowAt(later));
}

}  // namespace
}  // namespace ostrel::rate
