// The prober: in endless rounds it clones (fetch probes) or pushes to (push
// probes) each configured repository over smart HTTP, measuring every
// phase, and publishes the measurements as gauges labelled with the
// probe's name on its own metrics listener.
//
// Probes run one after another in a thread of their own, each under its
// time limit, so that a server that stops answering fails its probe
// instead of stopping every later round. A failed probe is logged and
// leaves every gauge at its last value.
//
// Thread safety: the gauges may be collected from any thread while the
// probes run; Run blocks.
#ifndef OSTREL_INTERNAL_BLACKBOX_BLACKBOX_H_
#define OSTREL_INTERNAL_BLACKBOX_BLACKBOX_H_

#include <prometheus/collectable.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <memory>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/blackbox/config.h"
#include "internal/log/logger.h"

namespace ostrel::blackbox {

class Blackbox final : public ::prometheus::Collectable {
 public:
  Blackbox(log::Logger logger, Config cfg);

  // Listens on the configured address, starts the probe rounds and serves
  // the metrics endpoints until that fails (listening included).
  Error Run();

  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  // Runs every probe once, in order, logging each.
  void runProbes();
  Error fetch(const Context& ctx, const Probe& probe);
  Error push(const Context& ctx, const Probe& probe);

  log::Logger logger_;
  Config cfg_;
  std::shared_ptr<::prometheus::Registry> registry_;
  ::prometheus::Family<::prometheus::Gauge>& getFirstPacketSeconds_;
  ::prometheus::Family<::prometheus::Gauge>& getTotalTimeSeconds_;
  ::prometheus::Family<::prometheus::Gauge>& getAdvertisedRefs_;
  ::prometheus::Family<::prometheus::Gauge>& postTotalTimeSeconds_;
  ::prometheus::Family<::prometheus::Gauge>& postFirstProgressPacketSeconds_;
  ::prometheus::Family<::prometheus::Gauge>& postFirstPackPacketSeconds_;
  ::prometheus::Family<::prometheus::Gauge>& postPackBytes_;
  ::prometheus::Family<::prometheus::Gauge>& wantedRefs_;
};

// A prober with its eight gauge vectors.
std::shared_ptr<Blackbox> New(log::Logger logger, Config cfg);

}  // namespace ostrel::blackbox

#endif  // OSTREL_INTERNAL_BLACKBOX_BLACKBOX_H_
