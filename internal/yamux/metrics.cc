/*
 * Registers two size histograms in the caller's Prometheus registry and feeds them byte counts;
 * the registry owns them, so it must outlive any use of the pointers kept here.
 */
#include "internal/yamux/metrics.h"

#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace ostrel::yamux {
namespace {

// 1, 4, 16, ... 1048576: each bucket four times the one before.
prometheus::Histogram::BucketBoundaries SizeBuckets() {
  prometheus::Histogram::BucketBoundaries b;
  // Powers of four are exact in a double, so the <= reliably includes 1048576, the eleventh bound.
  for (double v = 1; v <= 1048576; v *= 4) b.push_back(v);
  return b;
}

prometheus::Histogram* AddHistogram(prometheus::Registry& registry, const std::string& name,
                                    const std::string& help) {
  auto& family = prometheus::BuildHistogram().Name(name).Help(help).Register(registry);
  return &family.Add({}, SizeBuckets());
}

}  // namespace

Metrics::Metrics(prometheus::Registry& registry)
    : read_(AddHistogram(registry, "ostrel_backchannel_yamux_read_size_bytes",
                         "Size of individual reads from yamux connections")),
      write_(AddHistogram(registry, "ostrel_backchannel_yamux_write_size_bytes",
                          "Size of individual writes to yamux connections")) {}

void Metrics::ObserveRead(size_t n) const {
  // A count of zero is dropped, so it does not swell the lowest bucket.
  if (n > 0) read_->Observe(static_cast<double>(n));
}

void Metrics::ObserveWrite(size_t n) const {
  if (n > 0) write_->Observe(static_cast<double>(n));
}

}  // namespace ostrel::yamux
