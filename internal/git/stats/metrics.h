// The four metrics of a service that serves Git's transfers (smart HTTP,
// SSH): what packfile negotiations asked for, how deep they deepened, the
// bytes upload-pack served and the objects a received pack held. Each
// service has its own series, "ostrel_<subsystem>_*", with the same help
// texts, labels and buckets.
//
// Thread safety: the metrics are safe for concurrent use.
#ifndef OSTREL_INTERNAL_GIT_STATS_METRICS_H_
#define OSTREL_INTERNAL_GIT_STATS_METRICS_H_

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>

namespace ostrel::stats {

// Where an exponential range of bucket bounds ends: on the bound computed
// like the others before it, or on exactly the range's maximum. The two
// services' series have always differed in this; each keeps its own so
// that the bounds it exposes stay the same.
enum class RangeEnd { computed, exact };

struct TransferMetrics {
  // Label "git_negotiation_feature".
  std::shared_ptr<::prometheus::Family<::prometheus::Counter>> PackfileNegotiation;
  std::shared_ptr<::prometheus::Histogram> PackfileNegotiationDeepen;
  // Label "clone_type".
  std::shared_ptr<::prometheus::Family<::prometheus::Counter>> UploadPackServedBytes;
  std::shared_ptr<::prometheus::Histogram> ReceivePackObjects;
};

// The metrics "ostrel_<subsystem>_*", registered in registry; each pointer
// shares the registry's ownership.
TransferMetrics NewTransferMetrics(const std::shared_ptr<::prometheus::Registry>& registry,
                                   const std::string& subsystem, RangeEnd end);

}  // namespace ostrel::stats

#endif  // OSTREL_INTERNAL_GIT_STATS_METRICS_H_
