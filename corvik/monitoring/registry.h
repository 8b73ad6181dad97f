// The process-wide metrics registry: where components register the metrics
// that the monitoring listener's "/metrics" exposes, unless they are given
// another registry.
//
// Thread safety: the registry is safe for concurrent registration and
// collection.
#ifndef OSTREL_CORVIK_MONITORING_REGISTRY_H_
#define OSTREL_CORVIK_MONITORING_REGISTRY_H_

#include <memory>
#include <vector>

namespace prometheus {
class Collectable;
class Registry;
struct MetricFamily;
}  // namespace prometheus

namespace ostrel::monitoring {

// Created on first use; lives as long as the process.
const std::shared_ptr<::prometheus::Registry>& DefaultRegistry();

// Adds a component that gathers its own metrics to the process-wide
// registry: "/metrics" of the default registry serves its families after
// the registry's own. Collectors stay registered for the life of the process.
void RegisterCollector(std::shared_ptr<::prometheus::Collectable> collector);

// What registry holds; for the process-wide registry, the registered
// collectors' families too.
std::vector<::prometheus::MetricFamily> Gather(::prometheus::Registry& registry);

}  // namespace ostrel::monitoring

#endif  // OSTREL_CORVIK_MONITORING_REGISTRY_H_
