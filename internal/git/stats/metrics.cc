/*
 * Builds the bucket bounds and registers the metrics of one subsystem under a common name prefix.
 * Both histograms take bounds from exponentialBucketsRange, and the caller's RangeEnd is handed to
 * it each time, so one choice governs both.
 */
#include "internal/git/stats/metrics.h"

#include <cmath>
#include <vector>

namespace ostrel::stats {

namespace {

// n bounds from min to max, each the previous times the same factor.
std::vector<double> exponentialBucketsRange(double min, double max, int n, RangeEnd end) {
  // There are n - 1 steps between n bounds, so n must be at least 2. For 10 bounds from 1 to
  // 10000000 the factor is 10^(7/9), about 5.99.
  const double factor = std::pow(max / min, 1.0 / (n - 1));
  std::vector<double> bounds;
  for (int i = 0; i < n; ++i) bounds.push_back(min * std::pow(factor, i));
  // Rounding in pow can leave the last bound slightly off max.
  if (end == RangeEnd::exact) bounds.back() = max;
  return bounds;
}

}  // namespace

TransferMetrics NewTransferMetrics(const std::shared_ptr<::prometheus::Registry>& registry,
                                   const std::string& subsystem, RangeEnd end) {
  const std::string prefix = "ostrel_" + subsystem;
  TransferMetrics m;
  // An aliasing pointer: it points at the family, which the registry owns, and keeps the registry
  // alive.
  m.PackfileNegotiation = std::shared_ptr<::prometheus::Family<::prometheus::Counter>>(
      registry, &::prometheus::BuildCounter()
                     .Name(prefix + "_packfile_negotiation_requests_total")
                     .Help("Total number of features used for packfile negotiations")
                     .Register(*registry));

  std::vector<double> deepen = {1, 2, 5, 10};
  // Appends about 20, 9506, 4.5 million and 2147483646. The bound added next is one higher, which
  // keeps the list ascending and gives a depth of 2147483647 its own bucket.
  for (double b : exponentialBucketsRange(20, 2147483646, 4, end)) deepen.push_back(b);
  deepen.push_back(2147483647);
  m.PackfileNegotiationDeepen = std::shared_ptr<::prometheus::Histogram>(
      registry, &::prometheus::BuildHistogram()
                     .Name(prefix + "_packfile_negotiation_deepen")
                     .Help("Distribution of deepen values requested during packfile negotiation")
                     .Register(*registry)
                     .Add({}, deepen));

  m.UploadPackServedBytes = std::shared_ptr<::prometheus::Family<::prometheus::Counter>>(
      registry, &::prometheus::BuildCounter()
                     .Name(prefix + "_upload_pack_served_bytes_total")
                     .Help("Total number of bytes served to clients during upload-pack, by clone type")
                     .Register(*registry));

  m.ReceivePackObjects = std::shared_ptr<::prometheus::Histogram>(
      registry, &::prometheus::BuildHistogram()
                     .Name(prefix + "_receive_pack_objects")
                     .Help("Distribution of the number of objects in a packfile received during receive-pack")
                     .Register(*registry)
                     .Add({}, exponentialBucketsRange(1, 10000000, 10, end)));
  return m;
}

}  // namespace ostrel::stats
