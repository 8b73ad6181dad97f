// Ticker: a one-shot timer with a fixed interval, re-armed by hand.
//
// A loop that waits for its next turn calls Reset after each tick, so a
// slow turn delays the next one instead of piling ticks up. A new ticker is
// not armed: nothing arrives on C() until the first Reset.
//
// Thread safety: a ticker belongs to one task; it is not synchronised.
#ifndef OSTREL_INTERNAL_HELPER_TICKER_H_
#define OSTREL_INTERNAL_HELPER_TICKER_H_

#include <memory>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"

namespace ostrel::helper {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Where a tick arrives: the time it fired. Holds at most one tick.
  virtual Chan<TimePoint>& C() = 0;
  // Arms the ticker to deliver one tick after the interval.
  virtual void Reset() = 0;
  // Disarms it; a tick already delivered stays on C().
  virtual void Stop() = 0;
};

// A ticker with the given interval, not armed.
std::unique_ptr<Ticker> NewTimerTicker(Duration interval);

}  // namespace ostrel::helper

#endif  // OSTREL_INTERNAL_HELPER_TICKER_H_
