#include "internal/helper/ticker.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace ostrel::helper {

namespace {

// The timer is a thread that sleeps until the armed time; Reset and Stop
// move or clear that time and wake it.
class TimerTicker final : public Ticker {
 public:
  explicit TimerTicker(Duration interval) : interval_(interval), c_(1), timer_([this](std::stop_token st) {
                                                                             Run(st);
                                                                           }) {}

  ~TimerTicker() override {
    timer_.request_stop();
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }

  Chan<TimePoint>& C() override { return c_; }

  void Reset() override {
    std::lock_guard lock(mu_);
    fire_at_ = Clock::now() + interval_.ToChrono();
    cv_.notify_all();
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    fire_at_.reset();
    cv_.notify_all();
  }

 private:
  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (!fire_at_) {
        cv_.wait(lock);
        continue;
      }
      const TimePoint at = *fire_at_;
      if (cv_.wait_until(lock, at) == std::cv_status::timeout && fire_at_ == at) {
        fire_at_.reset();
        c_.TrySend(Clock::now());
      }
    }
  }

  const Duration interval_;
  Chan<TimePoint> c_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<TimePoint> fire_at_;
  std::jthread timer_;  // last: starts after, and stops before, the rest
};

}  // namespace

void ManualTicker::Reset() {
  std::lock_guard lock(mu_);
  ++resets_;
  cv_.notify_all();
}

void ManualTicker::Stop() {
  std::lock_guard lock(mu_);
  ++stops_;
  cv_.notify_all();
}

int ManualTicker::Resets() const {
  std::lock_guard lock(mu_);
  return resets_;
}

int ManualTicker::Stops() const {
  std::lock_guard lock(mu_);
  return stops_;
}

bool ManualTicker::WaitForResets(int n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return resets_ >= n; });
}

std::unique_ptr<Ticker> NewTimerTicker(Duration interval) { return std::make_unique<TimerTicker>(interval); }

}  // namespace ostrel::helper
