/*
 * Checks the default policy with constant random values, which make the jitter exact, and then
 * with a real generator shared by several threads.
 */
#include "internal/backoff/backoff.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace ostrel::backoff {
namespace {

RandSource Fixed(uint64_t v) {
  return [v] { return v; };
}

// Random 0 gives no jitter and the largest value nearly all 200ms. Retry 3 with the top bit alone
// gives r = 0.5, hence 100ms on top of 1.5^3 = 3.375s.
TEST(ExponentialTest, DelaysAtTheEdgesOfTheJitter) {
  const struct {
    unsigned retries;
    uint64_t rand;
    Duration want;
  } cases[] = {
      {0, 0, kSecond},
      {0, std::numeric_limits<uint64_t>::max(), 1200 * kMillisecond},  // r just under 1 rounds up
      {1, 0, 1500 * kMillisecond},
      {2, 0, 2250 * kMillisecond},
      {3, 1ull << 63, 3475 * kMillisecond},  // 3.375s + 100ms
      {20, 0, 60 * kSecond},
      {4000, std::numeric_limits<uint64_t>::max(), 60200 * kMillisecond},  // 1.5^4000 is infinite
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewDefaultExponential(Fixed(c.rand))->Backoff(c.retries), c.want) << c.retries;
  }
}

TEST(ExponentialTest, SharedSourceGivesWholeMillisecondsInRange) {
  auto strategy = NewDefaultExponential([gen = std::mt19937_64(7)]() mutable { return gen(); });
  // Declared after strategy, so the threads are joined before it is destroyed.
  std::vector<std::jthread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // At 20 retries the cap holds, leaving only jitter to vary.
        const Duration d = strategy->Backoff(20);
        EXPECT_GE(d, 60 * kSecond);
        EXPECT_LE(d, 60200 * kMillisecond);
        EXPECT_EQ(d.Nanoseconds() % kMillisecond.Nanoseconds(), 0);
      }
    });
  }
}

}  // namespace
}  // namespace ostrel::backoff
