/*
 * Computes a retry delay by capping the exponential part first and adding the jitter afterwards,
 * so a result can exceed MaxDelay by up to Jitter.
 */
#include "internal/backoff/backoff.h"

#include <algorithm>
#include <cmath>

namespace ostrel::backoff {

Duration Exponential::Backoff(unsigned retries) {
  std::lock_guard lock(rand_mutex_);
  // For huge retry counts pow gives infinity; min brings it back to MaxDelay before the conversion
  // to an integer.
  const double delay = std::min(static_cast<double>(MaxDelay.Nanoseconds()),
                                static_cast<double>(BaseDelay.Nanoseconds()) * std::pow(Multiplier, retries));
  // The top 53 bits make a double in [0, 1) that can never round up to 1.
  const double r = static_cast<double>(rand_() >> 11) * 0x1.0p-53;
  const double total = static_cast<double>(Jitter.Nanoseconds()) * r + delay;
  return Duration(static_cast<int64_t>(total)).Round(kMillisecond);
}

std::unique_ptr<Exponential> NewDefaultExponential(RandSource rand) {
  auto e = std::make_unique<Exponential>(std::move(rand));
  e->BaseDelay = kSecond;
  e->MaxDelay = 60 * kSecond;
  e->Multiplier = 1.5;
  e->Jitter = 200 * kMillisecond;
  return e;
}

}  // namespace ostrel::backoff
