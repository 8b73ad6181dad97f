/*
 * Sums the current values of one metric family in the default registry over the metrics that carry
 * the given labels. A result of 0 can also mean that nothing matched.
 */
#include "internal/testhelper/metrics.h"

#include <prometheus/registry.h>

#include "corvik/monitoring/registry.h"

namespace ostrel::testhelper {

double MetricValue(const std::string& name, const std::map<std::string, std::string>& labels) {
  double sum = 0;
  for (const auto& family : monitoring::DefaultRegistry()->Collect()) {
    if (family.name != name) continue;
    for (const auto& m : family.metric) {
      std::map<std::string, std::string> got;
      for (const auto& l : m.label) got[l.name] = l.value;
      bool match = true;
      // Only the requested labels are compared: extra labels on a metric do not matter, and an
      // empty map matches every metric of the family.
      for (const auto& [k, v] : labels) {
        auto it = got.find(k);
        match = match && it != got.end() && it->second == v;
      }
      if (!match) continue;
      switch (family.type) {
        case ::prometheus::MetricType::Gauge:
          sum += m.gauge.value;
          break;
        case ::prometheus::MetricType::Histogram:
          // A histogram counts by its number of observations, not by their sum.
          sum += static_cast<double>(m.histogram.sample_count);
          break;
        default:
          sum += m.counter.value;
      }
    }
  }
  return sum;
}

}  // namespace ostrel::testhelper
