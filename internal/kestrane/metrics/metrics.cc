#include "internal/kestrane/metrics/metrics.h"

#include <stdexcept>

#include "corvik/monitoring/registry.h"
#include "internal/base/format.h"

namespace ostrel::kestrane::metrics {
namespace {

using ::prometheus::Counter;
using ::prometheus::Gauge;
using ::prometheus::Histogram;

struct ProcessVectors {
  ::prometheus::Family<Counter>& method_types;
  ::prometheus::Family<Gauge>& primaries;
  ::prometheus::Family<Gauge>& node_last_healthcheck_up;
  ::prometheus::Family<Counter>& read_distribution;
};

const ProcessVectors& Process() {
  static const ProcessVectors vectors = [] {
    ::prometheus::Registry& r = *monitoring::DefaultRegistry();
    return ProcessVectors{
        .method_types = ::prometheus::BuildCounter().Name("ostrel_kestrane_method_types").Register(r),
        .primaries = ::prometheus::BuildGauge().Name("ostrel_kestrane_primaries").Register(r),
        .node_last_healthcheck_up =
            ::prometheus::BuildGauge().Name("ostrel_kestrane_node_last_healthcheck_up").Register(r),
        .read_distribution = ::prometheus::BuildCounter()
                                 .Name("ostrel_kestrane_read_distribution")
                                 .Help("Counts read operations directed to the storages")
                                 .Register(r),
    };
  }();
  return vectors;
}

// Made as the program starts, so that the families are exposed before
// their first update.
[[maybe_unused]] const ProcessVectors& kAtStart = Process();

// Whether registry holds a metric named name, of any kind. The library
// registry merges a second registration of a name with the same constant
// labels into the first, and refuses one with other constant labels: a
// probe with a label of its own is refused exactly when the name is taken,
// and is removed again when it is not.
bool HasMetric(::prometheus::Registry& registry, const std::string& name) {
  try {
    auto& probe = ::prometheus::BuildHistogram().Name(name).Labels({{"registration_probe", "1"}}).Register(registry);
    registry.Remove(probe);
    return false;
  } catch (const std::invalid_argument&) {
    return true;
  }
}

Registration Register(const std::string& name, const std::string& label, const std::vector<std::string>& values,
                      const prometheus::Config& cfg, ::prometheus::Registry& registry) {
  // The library's registry would hand back the registered family for a
  // second registration of the name: ask first, and make a vector of its
  // own registry instead.
  std::shared_ptr<::prometheus::Registry> owner;
  Error err;
  ::prometheus::Registry* target = &registry;
  if (HasMetric(registry, name)) {
    owner = std::make_shared<::prometheus::Registry>();
    target = owner.get();
    err = NewError("duplicate metrics collector registration attempted");
  }
  auto& family = ::prometheus::BuildHistogram().Name(name).Register(*target);
  auto vec = std::make_shared<HistogramVec>(owner, family, label, cfg.grpc_latency_buckets);
  for (const std::string& value : values) vec->WithLabelValues(value);
  return {std::move(vec), err};
}

}  // namespace

::prometheus::Family<Counter>& MethodTypeCounter() { return Process().method_types; }
::prometheus::Family<Gauge>& PrimaryGauge() { return Process().primaries; }
::prometheus::Family<Gauge>& NodeLastHealthcheckGauge() { return Process().node_last_healthcheck_up; }
::prometheus::Family<Counter>& ReadDistribution() { return Process().read_distribution; }

Histogram& HistogramVec::WithLabelValues(const std::string& value) {
  return family_.Add({{label_, value}}, buckets_);
}

Registration RegisterReplicationDelay(const prometheus::Config& cfg, ::prometheus::Registry& registry) {
  return Register("ostrel_kestrane_replication_delay", "type", kChangeTypes, cfg, registry);
}

Registration RegisterReplicationLatency(const prometheus::Config& cfg, ::prometheus::Registry& registry) {
  return Register("ostrel_kestrane_replication_latency", "type", kChangeTypes, cfg, registry);
}

Registration RegisterNodeLatency(const prometheus::Config& cfg, ::prometheus::Registry& registry) {
  return Register("ostrel_kestrane_node_latency", "ostrel_storage", {}, cfg, registry);
}

}  // namespace ostrel::kestrane::metrics
