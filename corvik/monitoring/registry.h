// The process-wide metrics registry: where components register the metrics
// that the monitoring listener's "/metrics" exposes, unless they are given
// another registry.
//
// Thread safety: the registry is safe for concurrent registration and
// collection.
#ifndef OSTREL_CORVIK_MONITORING_REGISTRY_H_
#define OSTREL_CORVIK_MONITORING_REGISTRY_H_

#include <memory>

namespace prometheus {
class Registry;
}  // namespace prometheus

namespace ostrel::monitoring {

// Created on first use; lives as long as the process.
const std::shared_ptr<::prometheus::Registry>& DefaultRegistry();

}  // namespace ostrel::monitoring

#endif  // OSTREL_CORVIK_MONITORING_REGISTRY_H_
