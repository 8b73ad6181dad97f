// The metrics of child processes, registered in the process-wide registry
// when the program starts.
#ifndef OSTREL_INTERNAL_COMMAND_METRICS_H_
#define OSTREL_INTERNAL_COMMAND_METRICS_H_

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

namespace ostrel::command {

struct Metrics {
  prometheus::Family<prometheus::Counter>* cpuSeconds;
  prometheus::Family<prometheus::Counter>* realSeconds;
  prometheus::Family<prometheus::Counter>* minorPageFaults;
  prometheus::Family<prometheus::Counter>* majorPageFaults;
  prometheus::Family<prometheus::Counter>* signalsReceived;
  prometheus::Family<prometheus::Counter>* contextSwitches;
  prometheus::Histogram* spawnForkingTime;
  prometheus::Family<prometheus::Gauge>* commandsRunning;
};

const Metrics& GetMetrics();

}  // namespace ostrel::command

#endif  // OSTREL_INTERNAL_COMMAND_METRICS_H_
