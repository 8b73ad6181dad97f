// A token-bucket rate limiter whose take never waits: a burst of up to
// `burst` events passes at once, and the bucket refills at `rate` tokens per
// second.
//
// Thread safety: any number of threads may call Allow at once.
#ifndef OSTREL_INTERNAL_HELPER_RATE_RATE_H_
#define OSTREL_INTERNAL_HELPER_RATE_RATE_H_

#include <mutex>

#include "internal/base/context.h"

namespace ostrel::rate {

class Limiter {
 public:
  // A full bucket of burst tokens, refilled at rate tokens per second.
  Limiter(double rate, int burst);

  // Takes a token when one is there; false, and nothing taken, otherwise.
  bool Allow() { return AllowAt(Clock::now()); }
  // Allow as of now (now never goes back before an earlier call's).
  bool AllowAt(TimePoint now);

 private:
  const double rate_;
  const double burst_;
  std::mutex mu_;
  double tokens_;
  TimePoint last_;
};

}  // namespace ostrel::rate

#endif  // OSTREL_INTERNAL_HELPER_RATE_RATE_H_
