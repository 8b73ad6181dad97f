/*
 * Remembers when each node last had read and write errors, and turns that into a yes or no that
 * can fail a health check early. Incr adds times to per-node queues, Reached judges a queue by its
 * front entry, and a background thread running Clear prunes what has aged out. The two maps are
 * shared by these paths under one lock, while the context is checked before the lock is taken.
 * HealthClient sits on top and consults the tracker before it forwards a check.
 */
#include "internal/kestrane/nodes/tracker/tracker.h"

#include <mutex>

#include "internal/base/format.h"

namespace ostrel::kestrane::tracker {
namespace {

using Errors = std::map<std::string, std::deque<TimePoint>>;

class errorTracker final : public ErrorTracker {
 public:
  errorTracker(const Context& ctx, ErrorWindowFunction window, uint32_t read_threshold, uint32_t write_threshold,
               TrackerOptions opts)
      : isInErrorWindow_(std::move(window)),
        writeThreshold_(write_threshold),
        readThreshold_(read_threshold),
        now_(opts.now ? std::move(opts.now) : [] { return Clock::now(); }),
        ticker_(opts.ticker ? std::move(opts.ticker) : std::shared_ptr<helper::Ticker>(helper::NewTimerTicker(kSecond))) {
    auto [task_ctx, cancel] = WithCancel(ctx);
    ctx_ = task_ctx;
    cancel_ = std::move(cancel);
    // Started last, because Clear reads ctx_ and the maps at once from its own thread.
    clearing_ = std::thread([this] { Clear(); });
  }

  ~errorTracker() override {
    // Cancelling wakes the thread from its wait for a tick; without it the join would last as long
    // as the parent context.
    cancel_();
    clearing_.join();
  }

  void IncrReadErr(const std::string& node) override { Incr(readErrors_, readThreshold_, node); }
  void IncrWriteErr(const std::string& node) override { Incr(writeErrors_, writeThreshold_, node); }
  bool ReadThresholdReached(const std::string& node) override { return Reached(readErrors_, readThreshold_, node); }
  bool WriteThresholdReached(const std::string& node) override {
    return Reached(writeErrors_, writeThreshold_, node);
  }

 private:
  void Incr(Errors& errors, uint32_t threshold, const std::string& node) {
    if (ctx_.Done()) return;
    std::unique_lock lock(m_);
    std::deque<TimePoint>& list = errors[node];
    // The time is read under the lock, so entries are queued in the order they were taken and the
    // front is the oldest.
    list.push_back(now_());
    // With a threshold of 3 and errors at 0, 5, 6 and 7 s, the fourth push drops 0 and leaves 5,
    // 6, 7.
    if (list.size() > threshold) list.pop_front();
  }

  // Full, and its oldest entry inside the window.
  bool Reached(const Errors& errors, uint32_t threshold, const std::string& node) {
    if (ctx_.Done()) return false;
    std::shared_lock lock(m_);
    // find rather than operator[], since a shared lock does not allow inserting a missing node.
    auto it = errors.find(node);
    if (it == errors.end() || it->second.size() < threshold) return false;
    return isInErrorWindow_(now_(), it->second.front());
  }

  // Keeps each list from its first entry inside the window on.
  void ClearWindow(Errors& errors, TimePoint now) {
    for (auto& [node, list] : errors) {
      while (!list.empty() && !isInErrorWindow_(now, list.front())) list.pop_front();
    }
  }

  void Clear() {
    for (;;) {
      ticker_->Reset();
      auto tick = ticker_->C().Recv(ctx_);
      // Leaving the loop leads to the final emptying of both maps and the ticker's stop.
      if (!tick || !*tick) break;
      // Taken after the tick and released at the end of the pass, so recording is not blocked
      // while the thread waits.
      std::unique_lock lock(m_);
      const TimePoint now = now_();
      ClearWindow(writeErrors_, now);
      ClearWindow(readErrors_, now);
    }
    {
      std::unique_lock lock(m_);
      writeErrors_.clear();
      readErrors_.clear();
    }
    ticker_->Stop();
  }

  const ErrorWindowFunction isInErrorWindow_;
  std::shared_mutex m_;
  const uint32_t writeThreshold_;
  const uint32_t readThreshold_;
  Errors readErrors_;
  Errors writeErrors_;
  Context ctx_;
  CancelFunc cancel_;
  const std::function<TimePoint()> now_;
  const std::shared_ptr<helper::Ticker> ticker_;
  std::thread clearing_;
};

}  // namespace

Result<ErrorWindowFunction> NewErrorWindowFunction(const config::Failover& cfg) {
  if (cfg.error_threshold_window == Duration(0)) return std::unexpected(NewError("errorWindow must be non zero"));
  // Copied into the lambda, so the function does not depend on cfg staying alive.
  const auto window = cfg.error_threshold_window.ToChrono();
  return ErrorWindowFunction([window](TimePoint now, TimePoint err) { return err > now - window; });
}

Result<std::shared_ptr<ErrorTracker>> NewErrors(const Context& ctx, ErrorWindowFunction window,
                                                uint32_t read_threshold, uint32_t write_threshold,
                                                TrackerOptions opts) {
  // A zero threshold would let Reached call front() on an empty list, as Incr would pop each entry
  // it pushed.
  if (read_threshold == 0) return std::unexpected(NewError("readThreshold must be non zero"));
  if (write_threshold == 0) return std::unexpected(NewError("writeThreshold must be non zero"));
  return std::make_shared<errorTracker>(ctx, std::move(window), read_threshold, write_threshold, std::move(opts));
}

Result<grpc::health::v1::HealthCheckResponse> HealthClient::Check(
    const Context& ctx, const grpc::health::v1::HealthCheckRequest& req) const {
  if (tracker_->ReadThresholdReached(storage_)) {
    return std::unexpected(Errorf("read error threshold reached for storage %q", storage_));
  }
  if (tracker_->WriteThresholdReached(storage_)) {
    return std::unexpected(Errorf("write error threshold reached for storage %q", storage_));
  }
  return client_.Check(ctx, req);
}

HealthClient NewHealthClient(grpc::health::v1::HealthClient client, std::string storage,
                             std::shared_ptr<ErrorTracker> tracker) {
  return HealthClient(std::move(client), std::move(storage), std::move(tracker));
}

}  // namespace ostrel::kestrane::tracker
