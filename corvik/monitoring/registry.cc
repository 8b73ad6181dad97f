/*
 * Holds the process-wide registry and a list of extra collectors, and joins their families in
 * Gather. Both are created on first use and never destroyed, so they can still be used while the
 * process exits.
 */
#include "corvik/monitoring/registry.h"

#include <prometheus/registry.h>

#include <mutex>

namespace ostrel::monitoring {
namespace {

struct Collectors {
  std::mutex mu;
  std::vector<std::shared_ptr<::prometheus::Collectable>> list;
};

Collectors& RegisteredCollectors() {
  static auto* collectors = new Collectors;
  return *collectors;
}

}  // namespace

const std::shared_ptr<::prometheus::Registry>& DefaultRegistry() {
  static const auto* registry = new std::shared_ptr<::prometheus::Registry>(std::make_shared<::prometheus::Registry>());
  return *registry;
}

void RegisterCollector(std::shared_ptr<::prometheus::Collectable> collector) {
  Collectors& c = RegisteredCollectors();
  std::lock_guard lock(c.mu);
  c.list.push_back(std::move(collector));
}

std::vector<::prometheus::MetricFamily> Gather(::prometheus::Registry& registry) {
  std::vector<::prometheus::MetricFamily> families = registry.Collect();
  // Compares addresses, so any other registry yields its own families alone.
  if (&registry != DefaultRegistry().get()) return families;
  std::vector<std::shared_ptr<::prometheus::Collectable>> collectors;
  {
    Collectors& c = RegisteredCollectors();
    std::lock_guard lock(c.mu);
    // Copies the list so that collecting runs without the lock: a slow collector does not hold up
    // registration, and one that registers another does not deadlock.
    collectors = c.list;
  }
  for (const auto& collector : collectors) {
    for (auto& family : collector->Collect()) families.push_back(std::move(family));
  }
  return families;
}

}  // namespace ostrel::monitoring
