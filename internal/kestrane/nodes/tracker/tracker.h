// The per-node read/write error tracker: counts, per storage, the errors of
// proxied read calls and of proxied write calls within a sliding window,
// and says when a node has collected as many recent errors of one kind as
// the threshold of that kind. The legacy node manager's health checks then
// fail for that node without asking it (HealthClient).
//
// Each node keeps at most threshold error times per kind, the newest. A
// threshold is reached when the list is full and its oldest entry lies
// inside the window, that is when threshold errors happened within one
// window. A task clears entries that have left the window once a second.
// When the tracker's context ends, the task stops, the errors are
// forgotten and every later call does nothing (recording) or answers false
// (asking).
//
// The clock and the clearing ticker can be given, so that tests drive the
// window by hand.
//
// Thread safety: every operation may be called from any thread; recording
// and clearing take the lock for writing, asking for reading.
#ifndef OSTREL_INTERNAL_KESTRANE_NODES_TRACKER_TRACKER_H_
#define OSTREL_INTERNAL_KESTRANE_NODES_TRACKER_TRACKER_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "grpc/health/v1/health.ostrel.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/helper/ticker.h"
#include "internal/kestrane/config/config.h"

namespace ostrel::kestrane::tracker {

// Whether an error at errTime lies inside the window as seen at now.
using ErrorWindowFunction = std::function<bool(TimePoint now, TimePoint errTime)>;

// The window of the configured error_threshold_window: an error lies
// inside when it happened strictly after now minus the window (one exactly
// a window old is outside). "errorWindow must be non zero" for no window.
Result<ErrorWindowFunction> NewErrorWindowFunction(const config::Failover& cfg);

class ErrorTracker {
 public:
  virtual ~ErrorTracker() = default;
  // Record one error of the storage's node, now.
  virtual void IncrReadErr(const std::string& node) = 0;
  virtual void IncrWriteErr(const std::string& node) = 0;
  // Whether the node has had threshold errors of the kind within the window.
  virtual bool ReadThresholdReached(const std::string& node) = 0;
  virtual bool WriteThresholdReached(const std::string& node) = 0;
};

struct TrackerOptions {
  // The clock; the steady clock when empty.
  std::function<TimePoint()> now;
  // The clearing task's ticker; one of a second when empty.
  std::shared_ptr<helper::Ticker> ticker;
};

// The tracker with its clearing task bound to ctx. "readThreshold must be
// non zero" (tested first) and "writeThreshold must be non zero".
Result<std::shared_ptr<ErrorTracker>> NewErrors(const Context& ctx, ErrorWindowFunction window,
                                                uint32_t read_threshold, uint32_t write_threshold,
                                                TrackerOptions opts = {});

// A node's health client that fails a check without calling the node while
// the node's read threshold, then its write threshold, is reached: "read
// error threshold reached for storage %q" or "write error threshold
// reached for storage %q". Otherwise the wrapped client answers.
class HealthClient {
 public:
  HealthClient(grpc::health::v1::HealthClient client, std::string storage, std::shared_ptr<ErrorTracker> tracker)
      : client_(std::move(client)), storage_(std::move(storage)), tracker_(std::move(tracker)) {}

  Result<grpc::health::v1::HealthCheckResponse> Check(const Context& ctx,
                                                      const grpc::health::v1::HealthCheckRequest& req) const;
  Result<rpc::ClientReader<grpc::health::v1::HealthCheckResponse>> Watch(
      const Context& ctx, const grpc::health::v1::HealthCheckRequest& req) const {
    return client_.Watch(ctx, req);
  }

 private:
  grpc::health::v1::HealthClient client_;
  std::string storage_;
  std::shared_ptr<ErrorTracker> tracker_;
};

HealthClient NewHealthClient(grpc::health::v1::HealthClient client, std::string storage,
                             std::shared_ptr<ErrorTracker> tracker);

}  // namespace ostrel::kestrane::tracker

#endif  // OSTREL_INTERNAL_KESTRANE_NODES_TRACKER_TRACKER_H_
