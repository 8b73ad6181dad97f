// Delays before retries: exponential growth with random jitter, so that
// clients retrying the same failure spread out instead of arriving together.
//
// Thread safety: one Exponential may be shared by several tasks; its random
// source is used under a mutex.
#ifndef OSTREL_INTERNAL_BACKOFF_BACKOFF_H_
#define OSTREL_INTERNAL_BACKOFF_BACKOFF_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/base/duration.h"

namespace ostrel::backoff {

// A delay policy.
class Strategy {
 public:
  virtual ~Strategy() = default;
  // The delay before retry number `retries` (0 for the first retry).
  virtual Duration Backoff(unsigned retries) = 0;
};

// A source of uniformly random 64-bit values, such as a seeded
// std::mt19937_64.
using RandSource = std::function<uint64_t()>;

class Exponential final : public Strategy {
 public:
  explicit Exponential(RandSource rand) : rand_(std::move(rand)) {}

  // min(MaxDelay, BaseDelay * Multiplier^retries) plus up to Jitter, rounded
  // to whole milliseconds.
  Duration Backoff(unsigned retries) override;

  Duration BaseDelay;
  Duration MaxDelay;
  double Multiplier = 0;
  Duration Jitter;

 private:
  RandSource rand_;
  std::mutex rand_mutex_;
};

// Base delay 1s, maximum 60s, multiplier 1.5, jitter 200ms.
std::unique_ptr<Exponential> NewDefaultExponential(RandSource rand);

}  // namespace ostrel::backoff

#endif  // OSTREL_INTERNAL_BACKOFF_BACKOFF_H_
