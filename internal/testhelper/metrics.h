// Test helpers for metrics in the process-wide registry.
#ifndef OSTREL_INTERNAL_TESTHELPER_METRICS_H_
#define OSTREL_INTERNAL_TESTHELPER_METRICS_H_

#include <map>
#include <string>

namespace ostrel::testhelper {

// The value of the counter or gauge `name` in the process-wide registry
// whose labels include every pair of `labels`, summed over the matching
// series (for a histogram, its sample count); 0 when none matches. Tests
// compare values before and after.
double MetricValue(const std::string& name, const std::map<std::string, std::string>& labels = {});

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_METRICS_H_
