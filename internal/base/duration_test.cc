/*
 * Checks duration text in both directions, the exact wording of parse errors, and the arithmetic
 * at the ends of the int64 range. The tests are mostly tables of input and expected result, run by
 * a loop that names the failing case. The formatting table doubles as a parsing table, since its
 * texts are read back; the separate parsing table adds spellings that String does not produce.
 */
#include "internal/base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "internal/base/format.h"

namespace ostrel {
namespace {

// The two ends differ in magnitude by one, so the tables need both to show that the sign is taken
// into account at the limit.
constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNs = std::numeric_limits<int64_t>::min();

TEST(DurationTest, String) {
  // The values sit on both sides of each change of unit: 999 stays in ns, 1000 becomes µs, and
  // 60000000000 gains a minute while keeping "0s".
  const std::pair<int64_t, std::string_view> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1500, "1.5µs"},
      {999999, "999.999µs"},
      {1000000, "1ms"},
      {1100000, "1.1ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {60000000000, "1m0s"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {3600001000000, "1h0m0.001s"},
      {3660000000001, "1h1m0.000000001s"},
      {259380500000000, "72h3m0.5s"},
      {-1, "-1ns"},
      {-1500000, "-1.5ms"},
      {-3600000000000, "-1h0m0s"},
      {kMaxNs, "2562047h47m16.854775807s"},
      {kMinNs, "-2562047h47m16.854775808s"},
  };
  for (auto [ns, want] : cases) {
    EXPECT_EQ(Duration(ns).String(), want) << ns;
    // Every text reads back as the same duration.
    auto parsed = ParseDuration(want);
    // An ASSERT ends the test here, which keeps the next line from reading a value that a failed
    // parse does not hold.
    ASSERT_TRUE(parsed.has_value()) << want << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->Nanoseconds(), ns) << want;
  }
  EXPECT_EQ(Duration(std::chrono::milliseconds(1500)).String(), "1.5s");
  // An integer on the left goes through the free operator*, so this covers that overload as well
  // as the sum.
  EXPECT_EQ((2 * kHour + 45 * kMinute).String(), "2h45m0s");
}

TEST(DurationTest, Parse) {
  // Several texts may give one value here: "5.s" and "+5s" both mean five seconds, and the two
  // micro signs are different characters with the same unit.
  const std::pair<std::string_view, int64_t> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"1ns", 1},
      {"1us", 1000},
      {"1µs", 1000},  // U+00B5 micro sign
      {"1μs", 1000},  // U+03BC Greek mu
      {"1ms", 1000000},
      {"1s", 1000000000},
      {"1m", 60000000000},
      {"1h", 3600000000000},
      {"1.5h", 5400000000000},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"00.5s", 500000000},
      {"+5s", 5000000000},
      {"-5s", -5000000000},
      {"2h45m", 9900000000000},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"1.000000001s", 1000000001},
      {"100.00100s", 100001000000},
      // Fractions are exact to the nanosecond even for hours, and digits
      // beyond what fits are ignored.
      {"0.3333333333333333333h", 1200000000000},
      {"0.9223372036854775807h", 3320413933267},
      {"1.00000000000000000000000000000001s", 1000000000},
      // The limits of int64 nanoseconds.
      {"9223372036854775807ns", kMaxNs},
      {"2562047h47m16.854775807s", kMaxNs},
      {"9223372036854775.807us", kMaxNs},
      {"-9223372036854775808ns", kMinNs},
  };
  for (auto [text, ns] : cases) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.has_value()) << text << ": " << d.error().Message();
    EXPECT_EQ(d->Nanoseconds(), ns) << text;
  }
}

TEST(DurationTest, ParseErrors) {
  // The expected messages are raw strings, so \x in them is a literal backslash and x as the
  // quoting writes them, while \x in an input is one byte. The input with a zero byte needs its
  // length given, as a plain literal would end at that byte.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"s", R"(time: invalid duration "s")"},
      {"x1s", R"(time: invalid duration "x1s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"+-1s", R"(time: invalid duration "+-1s")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1.2.3s", R"(time: missing unit in duration "1.2.3s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1hh", R"(time: unknown unit "hh" in duration "1hh")"},
      {"1h-2m", R"(time: unknown unit "h-" in duration "1h-2m")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      // Quoting escapes every byte outside printable ASCII.
      {"1µ", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\xffs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
      {std::string_view("1\0s", 3), R"(time: unknown unit "\x00s" in duration "1\x00s")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      // Overflow.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (auto [text, want] : cases) {
    auto d = ParseDuration(text);
    // The streamed text is evaluated only when the assertion fails, that is when d does hold a
    // duration, so d->String() is valid there.
    ASSERT_FALSE(d.has_value()) << text << " gave " << d->String();
    // The whole message is compared, which also pins down which check rejected the text: "1.2.3s"
    // reads 1.2, then meets a point where a unit should start, and so reports a missing unit.
    EXPECT_EQ(d.error().Message(), want);
  }
}

TEST(DurationTest, RoundAndTruncate) {
  struct Case {
    int64_t d, m, round, truncate;
  };
  // The last row has a remainder of 2^62 + 1, whose double does not fit in int64; it passes
  // because Round compares in uint64, then adds the missing 1 to reach the multiple. Truncating
  // the same value gives 0, since it is smaller than m.
  const Case cases[] = {
      {1500, 1000, 2000, 1000},
      {2500, 1000, 3000, 2000},  // halves round away from zero
      {1499, 1000, 1000, 1000},
      {-1500, 1000, -2000, -1000},
      {-1499, 1000, -1000, -1000},
      {7, 0, 7, 7},
      {7, -1, 7, 7},
      // Rounding up past the limits stops at them.
      {kMaxNs, 2, kMaxNs, kMaxNs - 1},
      {kMinNs, 2, kMinNs, kMinNs},
      {kMaxNs - 1, kMaxNs, kMaxNs, 0},
      {(int64_t{1} << 62) + 1, (int64_t{1} << 62) + 2, (int64_t{1} << 62) + 2, 0},
  };
  // Both operations run on the same pair, so a row shows where they part: 1500 by 1000 rounds to
  // 2000 but truncates to 1000.
  for (const Case& c : cases) {
    EXPECT_EQ(Duration(c.d).Round(Duration(c.m)).Nanoseconds(), c.round) << c.d << " to " << c.m;
    EXPECT_EQ(Duration(c.d).Truncate(Duration(c.m)).Nanoseconds(), c.truncate) << c.d << " to " << c.m;
  }
}

TEST(DurationTest, UnitsAndAbs) {
  EXPECT_DOUBLE_EQ((90 * kSecond).Minutes(), 1.5);
  EXPECT_DOUBLE_EQ((1500 * kMillisecond).Seconds(), 1.5);
  // Half an hour below zero has no whole hours, so the sign has to come from the remainder alone.
  EXPECT_DOUBLE_EQ((-kHour / 2).Hours(), -0.5);
  // The integer accessors drop the fraction, unlike Seconds and Minutes above: 1.5 ms reads as 1.
  EXPECT_EQ((1500 * kMicrosecond).Milliseconds(), 1);
  EXPECT_EQ(Duration(-5).Abs(), Duration(5));
  // The true magnitude, 2^63, does not fit, so the result is one nanosecond short of it.
  EXPECT_EQ(Duration(kMinNs).Abs(), Duration(kMaxNs));
}

}  // namespace
}  // namespace ostrel
