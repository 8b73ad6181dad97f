// What the benchmarks report of a set of rounds: the median and the range,
// never the best round alone (the machines are shared and noisy); and the
// clock they time the rounds with.
#ifndef OSTREL_BENCH_SUMMARY_H_
#define OSTREL_BENCH_SUMMARY_H_

#include <algorithm>
#include <chrono>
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

}  // namespace ostrel::bench

#endif  // OSTREL_BENCH_SUMMARY_H_
