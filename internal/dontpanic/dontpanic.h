// Background work whose crashes are caught and reported instead of ending
// the process.
//
// A crash is a thrown exception. It is always logged at error level: as
// "dontpanic: recovered value sent to Sentry" with the fields "sentry_id"
// and "recovered" when the value is an error that error tracking accepted,
// as "dontpanic: recovered value" with "recovered" otherwise.
//
// `Forever` keeps a function running: whenever it crashes or returns, the
// loop logs "dontpanic: backing off before retrying" and waits the pause
// before running it again, so a function that keeps failing at once cannot
// spin.
//
// Thread safety: Try and Go may be called from any thread. A Forever is
// started once with Go; Cancel may be called from any thread, any number of
// times.
#ifndef OSTREL_INTERNAL_DONTPANIC_DONTPANIC_H_
#define OSTREL_INTERNAL_DONTPANIC_DONTPANIC_H_

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/log/logger.h"

namespace ostrel::dontpanic {

// Runs fn in the calling thread, catching a crash.
void Try(const log::Logger& logger, const std::function<void()>& fn);

// Runs fn in a new, detached thread, catching a crash: a crash ends only
// that thread.
void Go(const log::Logger& logger, std::function<void()> fn);

class Forever {
 public:
  // `backoff` is the pause before each rerun; 0 or less reruns at once.
  Forever(log::Logger logger, Duration backoff);
  ~Forever();  // cancels
  Forever(const Forever&) = delete;
  Forever& operator=(const Forever&) = delete;

  // Starts the loop in a new thread. Calling it twice is a programming
  // fault (std::logic_error).
  void Go(std::function<void()> fn);

  // Stops the loop and waits until it has stopped; a running function is
  // not interrupted, so this returns after it has returned. Later calls
  // return at once, as does a call on a loop that was never started.
  void Cancel();

 private:
  void Loop(const std::function<void()>& fn);

  const log::Logger logger_;
  const Duration backoff_;
  Context stop_;        // cancelled to ask the loop to stop
  CancelFunc request_stop_;
  std::once_flag cancel_once_;
  std::thread loop_;    // joined by Cancel
};

std::unique_ptr<Forever> NewForever(const log::Logger& logger, Duration backoff);

}  // namespace ostrel::dontpanic

#endif  // OSTREL_INTERNAL_DONTPANIC_DONTPANIC_H_
