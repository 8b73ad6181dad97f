/*
 * Checks the scrape timeout and the order of the latency buckets, and hands those buckets to the
 * metrics of served and made calls. An empty list turns both steps into no-ops.
 */
#include "internal/ostrel/config/prometheus/prometheus.h"

#include "internal/base/value.h"
#include "internal/errors/cfgerror/cfgerror.h"

namespace ostrel::prometheus {

Error Config::Validate() const {
  if (grpc_latency_buckets.empty()) return nullptr;
  cfgerror::ValidationErrors errs;
  errs = errs.Append(cfgerror::NumericOf(scrape_timeout).GreaterOrEqual(Duration(0)), "scrape_timeout");
  for (size_t i = 1; i < grpc_latency_buckets.size(); ++i) {
    // Only a drop is an error, so equal neighbours pass. The message quotes the whole list, so one
    // report is enough: {1, 0.5, 0.1} stops at i = 1.
    if (grpc_latency_buckets[i] < grpc_latency_buckets[i - 1]) {
      errs = errs.Append(Errorf("%w: expected asc: %v", cfgerror::ErrBadOrder, grpc_latency_buckets),
                         "grpc_latency_buckets");
      break;
    }
  }
  return errs.AsError();
}

void Config::Configure(const log::Logger& logger, HandlingTimeHistograms& served,
                       HandlingTimeHistograms& made) const {
  if (grpc_latency_buckets.empty()) return;
  Value::List latencies(grpc_latency_buckets.begin(), grpc_latency_buckets.end());
  logger.WithField("latencies", Value(std::move(latencies))).Info("grpc prometheus histograms enabled");
  served.EnableHandlingTimeHistogram(grpc_latency_buckets);
  made.EnableHandlingTimeHistogram(grpc_latency_buckets);
}

}  // namespace ostrel::prometheus
