// Adjustable concurrency limits: a named value that the adaptive
// calculator raises and lowers while requests run, and whose changes reach
// every semaphore that depends on it through update hooks.
//
// Thread safety: Current and Update may be called from any thread. Update
// runs the hooks while it holds the limit's mutex, so hooks see updates one
// at a time and in order; a hook must not call back into its limit. Hooks
// are registered with AfterUpdate while the limit is set up, before it is
// shared.
#ifndef OSTREL_INTERNAL_LIMITER_ADAPTIVE_LIMIT_H_
#define OSTREL_INTERNAL_LIMITER_ADAPTIVE_LIMIT_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::limiter {

// How a limit may move. The calculator stops additive increases at Max and
// multiplicative decreases at Min; the limit itself does not clamp.
struct AdaptiveSetting {
  int Initial = 0;
  int Max = 0;
  int Min = 0;
  // Applied on back-off; 0 for a limit that never adapts.
  double BackoffFactor = 0;

  friend bool operator==(const AdaptiveSetting&, const AdaptiveSetting&) = default;
};

// Called with the new value after every change of a limit.
using AfterUpdateHook = std::function<void(int)>;

class AdaptiveLimiter {
 public:
  virtual ~AdaptiveLimiter() = default;
  virtual void AfterUpdate(AfterUpdateHook hook) = 0;
  virtual int Current() const = 0;
  virtual const std::string& Name() const = 0;
  virtual const AdaptiveSetting& Setting() const = 0;
  virtual void Update(int value) = 0;
};

class AdaptiveLimit final : public AdaptiveLimiter {
 public:
  AdaptiveLimit(std::string name, AdaptiveSetting setting)
      : name_(std::move(name)), current_(setting.Initial), setting_(setting) {}

  // Appends a hook; not synchronised (see the file comment).
  void AfterUpdate(AfterUpdateHook hook) override { update_hooks_.push_back(std::move(hook)); }
  int Current() const override;
  const std::string& Name() const override { return name_; }
  const AdaptiveSetting& Setting() const override { return setting_; }
  int Initial() const { return setting_.Initial; }
  // Stores a value that differs from the current one and calls every hook
  // with it, in registration order; an equal value changes nothing.
  void Update(int value) override;

 private:
  mutable std::mutex mu_;
  const std::string name_;
  int current_;  // guarded by mu_
  const AdaptiveSetting setting_;
  std::vector<AfterUpdateHook> update_hooks_;
};

// A limit whose current value is setting.Initial, without hooks.
std::shared_ptr<AdaptiveLimit> NewAdaptiveLimit(std::string name, AdaptiveSetting setting);

}  // namespace ostrel::limiter

#endif  // OSTREL_INTERNAL_LIMITER_ADAPTIVE_LIMIT_H_
