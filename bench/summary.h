// What the benchmarks report of a set of rounds: the median and the range,
// never the best round alone (the machines are shared and noisy); and the
// clock they time the rounds with.
#ifndef OSTREL_BENCH_SUMMARY_H_
#define OSTREL_BENCH_SUMMARY_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string_view>
#include <vector>

namespace ostrel::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Summary {
  double median, low, high;
};

// The median (the upper one of an even count), lowest and highest of v,
// which must not be empty.
inline Summary Summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// Calls per second of call(0), call(1), ... call(count - 1), timed as one
// span: for the contenders of a rate benchmark (inlined, so the loop costs
// what a hand-written one does).
template <typename Call>
double PerSecond(size_t count, Call&& call) {
  const auto start = Clock::now();
  for (size_t i = 0; i < count; ++i) call(i);
  return static_cast<double>(count) / Seconds(Clock::now() - start);
}

// Prints "<label>: median M, range L-H" of v, which must not be empty, with
// digits decimals: the last lines of a benchmark, one per ratio it keeps.
inline void PrintSummary(std::string_view label, const std::vector<double>& v, int digits = 3) {
  const Summary s = Summarize(v);
  std::printf("%.*s: median %.*f, range %.*f-%.*f\n", static_cast<int>(label.size()), label.data(), digits, s.median,
              digits, s.low, digits, s.high);
}

}  // namespace ostrel::bench

#endif  // OSTREL_BENCH_SUMMARY_H_
