// A running `ostrel` for the benchmarks that measure the server as a whole
// (clones through its transports, its hooks, its background work): the
// tests' server process, started from this build's programs.
#ifndef OSTREL_BENCH_BENCHKIT_OSTREL_H_
#define OSTREL_BENCH_BENCHKIT_OSTREL_H_

#include <memory>

#include "internal/testhelper/ostrel/ostrel.h"

namespace ostrel::bench {

// Starts the server with opts, its binary and bin_dir this build's unless
// set, and waits until it answers; the benchmark fails when it does not.
std::unique_ptr<testhelper::OstrelProcess> StartOstrel(testhelper::OstrelOptions opts = {});

}  // namespace ostrel::bench

#endif  // OSTREL_BENCH_BENCHKIT_OSTREL_H_
