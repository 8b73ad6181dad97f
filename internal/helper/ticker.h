// Ticker: a one-shot timer with a fixed interval, re-armed by hand.
//
// A loop that waits for its next turn calls Reset after each tick, so a
// slow turn delays the next one instead of piling ticks up. A new ticker is
// not armed: nothing arrives on C() until the first Reset.
//
// Thread safety: a ticker belongs to one task; it is not synchronised.
#ifndef OSTREL_INTERNAL_HELPER_TICKER_H_
#define OSTREL_INTERNAL_HELPER_TICKER_H_

#include <condition_variable>
#include <memory>
#include <mutex>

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

// A ticker that ticks only when told, for tests that drive a loop step by
// step: wait until the loop has re-armed the ticker (WaitForResets), then
// Tick. Unlike the other tickers it may be used from several threads.
class ManualTicker final : public Ticker {
 public:
  ManualTicker() : c_(1) {}
  Chan<TimePoint>& C() override { return c_; }
  void Reset() override;
  void Stop() override;

  // Delivers a tick at `at`, waiting while an earlier one is unread.
  void Tick(TimePoint at = Clock::now()) { c_.Send(at); }
  // How often Reset and Stop have been called.
  int Resets() const;
  int Stops() const;
  // Waits until Reset has been called at least n times; false when that
  // does not happen within a minute.
  bool WaitForResets(int n) const;

 private:
  Chan<TimePoint> c_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int resets_ = 0;
  int stops_ = 0;
};

}  // namespace ostrel::helper

#endif  // OSTREL_INTERNAL_HELPER_TICKER_H_
