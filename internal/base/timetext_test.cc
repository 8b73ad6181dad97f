/*
 * Compares formatted times with fixed texts, covering whole seconds, fractions with leading or
 * trailing zeros, and moments just before the epoch.
 */
#include "internal/base/timetext.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(RFC3339NanoTest, Texts) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const struct {
    // The rows mix seconds and nanoseconds, which convert implicitly only because the clock's
    // duration is fine enough to hold nanoseconds exactly.
    std::chrono::system_clock::duration sinceEpoch;
    const char* want;
  } cases[] = {
      {seconds(0), "1970-01-01T00:00:00Z"},
      {seconds(1767323045), "2026-01-02T03:04:05Z"},
      {seconds(1767323045) + nanoseconds(500000000), "2026-01-02T03:04:05.5Z"},
      {seconds(1767323045) + nanoseconds(1), "2026-01-02T03:04:05.000000001Z"},
      {seconds(1767323045) + nanoseconds(120000), "2026-01-02T03:04:05.00012Z"},
      // Before 1970 the fraction still counts forward within its second.
      {nanoseconds(-1), "1969-12-31T23:59:59.999999999Z"},
      {seconds(-1) - nanoseconds(250000000), "1969-12-31T23:59:58.75Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RFC3339Nano(std::chrono::system_clock::time_point(c.sinceEpoch)), c.want);
  }
}

}  // namespace
}  // namespace ostrel
