#include "internal/helper/ticker.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::helper {
namespace {

constexpr Duration kInterval = 20 * kMillisecond;

// Waits for the next tick, failing the test after a generous bound.
bool Tick(Ticker& ticker) {
  auto [ctx, cancel] = WithTimeout(Context(), 10 * kSecond);
  auto got = ticker.C().Recv(ctx);
  cancel();
  return got.has_value() && got->has_value();
}

TEST(TimerTickerTest, OneTickPerReset) {
  auto ticker = NewTimerTicker(kInterval);
  std::this_thread::sleep_for((5 * kInterval).ToChrono());
  EXPECT_FALSE(ticker->C().TryRecv().has_value()) << "a new ticker is not armed";

  for (int i = 0; i < 2; ++i) {
    ticker->Reset();
    EXPECT_TRUE(Tick(*ticker));
    std::this_thread::sleep_for((5 * kInterval).ToChrono());
    EXPECT_FALSE(ticker->C().TryRecv().has_value()) << "ticked again without Reset";
  }
}

TEST(TimerTickerTest, StopDisarms) {
  auto ticker = NewTimerTicker(kInterval);
  ticker->Reset();
  ticker->Stop();
  std::this_thread::sleep_for((5 * kInterval).ToChrono());
  EXPECT_FALSE(ticker->C().TryRecv().has_value());

  ticker->Reset();
  EXPECT_TRUE(Tick(*ticker)) << "a stopped ticker can be armed again";
}

}  // namespace
}  // namespace ostrel::helper
