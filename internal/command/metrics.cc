#include "internal/command/metrics.h"

#include <prometheus/registry.h>

#include "corvik/monitoring/registry.h"

namespace ostrel::command {

const Metrics& GetMetrics() {
  static const Metrics metrics = [] {
    auto& registry = *monitoring::DefaultRegistry();
    auto counter = [&](const char* name, const char* help) {
      return &prometheus::BuildCounter().Name(name).Help(help).Register(registry);
    };
    prometheus::Histogram::BucketBoundaries buckets;
    for (double b = 0.001; buckets.size() < 10; b *= 2) buckets.push_back(b);
    return Metrics{
        .cpuSeconds = counter("ostrel_command_cpu_seconds_total", "Sum of CPU time spent by shelling out"),
        .realSeconds = counter("ostrel_command_real_seconds_total", "Sum of real time spent by shelling out"),
        .minorPageFaults = counter("ostrel_command_minor_page_faults_total",
                                   "Sum of minor page faults performed while shelling out"),
        .majorPageFaults = counter("ostrel_command_major_page_faults_total",
                                   "Sum of major page faults performed while shelling out"),
        .signalsReceived =
            counter("ostrel_command_signals_received_total", "Sum of signals received while shelling out"),
        .contextSwitches = counter("ostrel_command_context_switches_total",
                                   "Sum of context switches performed while shelling out"),
        .spawnForkingTime = &prometheus::BuildHistogram()
                                 .Name("ostrel_spawn_forking_time_seconds")
                                 .Help("Histogram of actual forking time after spawn tokens are acquired")
                                 .Register(registry)
                                 .Add({}, buckets),
        .commandsRunning = &prometheus::BuildGauge()
                                .Name("ostrel_commands_running")
                                .Help("Total number of processes currently being executed")
                                .Register(registry),
    };
  }();
  return metrics;
}

namespace {
// Every program that can spawn exports these from its start.
[[maybe_unused]] const bool kRegistered = (GetMetrics(), true);
}  // namespace

}  // namespace ostrel::command
