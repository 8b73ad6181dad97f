#include "corvik/monitoring/registry.h"

#include <prometheus/registry.h>

namespace ostrel::monitoring {

const std::shared_ptr<::prometheus::Registry>& DefaultRegistry() {
  static const auto* registry = new std::shared_ptr<::prometheus::Registry>(std::make_shared<::prometheus::Registry>());
  return *registry;
}

}  // namespace ostrel::monitoring
