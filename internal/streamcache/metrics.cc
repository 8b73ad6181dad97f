/*
 * Builds the stream caches' metric families on the default registry at the first call of metrics()
 * and hands the same set to every later caller.
 */
#include "internal/streamcache/metrics.h"

#include <prometheus/registry.h>

#include "corvik/monitoring/registry.h"

namespace ostrel::streamcache {

sharedMetrics& metrics() {
  // Initialised once even when threads race for the first call, and never deleted, so the returned
  // reference stays valid until the process ends.
  static sharedMetrics* m = [] {
    ::prometheus::Registry& registry = *monitoring::DefaultRegistry();
    return new sharedMetrics{
        ::prometheus::BuildCounter()
            .Name("ostrel_streamcache_filestore_removed_total")
            .Help("Number of files removed from streamcache via file walks")
            .Register(registry),
        ::prometheus::BuildGauge()
            .Name("ostrel_streamcache_filestore_disk_usage_bytes")
            .Help("Disk usage per filestore")
            .Register(registry),
        ::prometheus::BuildGauge()
            .Name("ostrel_streamcache_index_entries")
            .Help("Number of index entries in streamcache")
            .Register(registry),
    };
  }();
  return *m;
}

}  // namespace ostrel::streamcache
