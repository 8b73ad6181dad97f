// Duration: a signed 64-bit count of nanoseconds, written as duration text
// ("1h2m3.5s", "300ms", "0s") and read back from it.
#ifndef OSTREL_INTERNAL_BASE_DURATION_H_
#define OSTREL_INTERNAL_BASE_DURATION_H_

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanoseconds) : ns_(nanoseconds) {}
  template <typename Rep, typename Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: chrono durations convert.
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  double Seconds() const;
  double Minutes() const;
  double Hours() const;
  constexpr std::chrono::nanoseconds ToChrono() const { return std::chrono::nanoseconds(ns_); }

  // The duration text: "72h3m0.5s", "1.5µs", "0s"; units below a second
  // only for durations below one second.
  std::string String() const;

  // d rounded towards zero, or to the nearest, multiple of m (d when m <= 0).
  Duration Truncate(Duration m) const;
  Duration Round(Duration m) const;
  Duration Abs() const;

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns_ * k); }
  constexpr int64_t operator/(Duration o) const { return ns_ / o.ns_; }
  constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }
  constexpr Duration& operator+=(Duration o) { ns_ += o.ns_; return *this; }
  constexpr Duration& operator-=(Duration o) { ns_ -= o.ns_; return *this; }

 private:
  int64_t ns_ = 0;
};

constexpr Duration operator*(int64_t k, Duration d) { return d * k; }

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000 * 1000};
inline constexpr Duration kSecond{1000 * 1000 * 1000};
inline constexpr Duration kMinute{60 * kSecond.Nanoseconds()};
inline constexpr Duration kHour{60 * kMinute.Nanoseconds()};

// Reads duration text: an optional sign and a sequence of decimal numbers,
// each with an optional fraction and a unit ("ns", "us", "µs", "μs", "ms",
// "s", "m", "h"), such as "300ms", "-1.5h" or "2h45m"; "0" alone is zero.
Result<Duration> ParseDuration(std::string_view s);

std::string DurationTypeName();
inline FormatArg FormatValue(const Duration& d) {
  return FormatArg::Stringer(d.String(), d.Nanoseconds(), &DurationTypeName);
}

}  // namespace ostrel

#endif  // OSTREL_INTERNAL_BASE_DURATION_H_
