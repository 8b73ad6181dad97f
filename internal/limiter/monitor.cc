/*
 * Keeps a limiter's Prometheus series up to date and adds fields to the request's log line as
 * callers queue, enter, leave or are dropped. The two factory functions bind a monitor to its
 * series once, and the report methods then work through those stored pointers, looking up a series
 * only for drops, where the reason is a label. The gauges rely on paired reports: Queued with
 * Dequeued, and Enter with Exit. Collect copies the current values out of the families, which
 * monitors can share.
 */
#include "internal/limiter/monitor.h"

#include <algorithm>

#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/log/custom_fields.h"

namespace ostrel::limiter {

namespace {

// The log value of each pack-objects authentication type.
const std::map<std::string, std::string, std::less<>>& packObjectsAuthenticatedLabels() {
  // Allocated once and never destroyed, so it stays usable while other static objects are torn
  // down at exit.
  static const auto* labels = new std::map<std::string, std::string, std::less<>>{
      {"authenticated", "true"},
      {"unauthenticated", "false"},
      {"unauthenticated-global", "false-global"},
  };
  return *labels;
}

// The family's series whose labels are exactly `labels` (constant labels
// aside), as a family of its own.
std::vector<::prometheus::MetricFamily> CollectSeries(const ::prometheus::Family<::prometheus::Gauge>& family,
                                                    const ::prometheus::Labels& labels) {
  // Collect returns a snapshot, so the erasing below leaves the family itself untouched.
  std::vector<::prometheus::MetricFamily> out = family.Collect();
  for (::prometheus::MetricFamily& f : out) {
    // A series stays when each given label is found in it with the same value; additional labels
    // do not count against it. For auth=authenticated, the series auth=unauthenticated has no
    // matching pair and is removed.
    std::erase_if(f.metric, [&](const ::prometheus::ClientMetric& m) {
      for (const auto& [name, value] : labels) {
        const bool found = std::any_of(m.label.begin(), m.label.end(), [&](const ::prometheus::ClientMetric::Label& l) {
          return l.name == name && l.value == value;
        });
        if (!found) return true;
      }
      return false;
    });
  }
  return out;
}

void Append(std::vector<::prometheus::MetricFamily>& out, std::vector<::prometheus::MetricFamily> more) {
  for (auto& f : more) out.push_back(std::move(f));
}

}  // namespace

// Undoes the increment of Queued, whether or not the caller got a slot, so Dropped must not lower
// the gauge again.
void PromMonitor::Dequeued(const Context&) { queuedMetric->Decrement(); }

void PromMonitor::Dropped(const Context& ctx, const std::string& key, int queue_length, int in_progress,
                          Duration time_waited, std::string_view reason) {
  // The log fields are written only if the context carries them; the counter below goes up either
  // way.
  if (log::CustomFields* fields = log::CustomFieldsFromContext(ctx)) {
    fields->RecordMetadata("limit.limiting_type", limitingType);
    fields->RecordMetadata("limit.limiting_key", key);
    fields->RecordMetadata("limit.concurrency_queue_length", queue_length);
    fields->RecordMetadata("limit.concurrency_in_progress", in_progress);
    fields->RecordMetadata("limit.concurrency_dropped", reason);
    fields->RecordMetadata("limit.concurrency_queue_ms", time_waited.Milliseconds());
    // Empty when a pack-objects monitor was made for a type without a log value; the field is then
    // left out.
    if (!authenticated.empty()) fields->RecordMetadata("limit.authenticated", authenticated);
  }
  ::prometheus::Labels labels = dropped_labels_;
  // Set on a copy, because dropped_labels_ is shared by all reporting threads.
  labels["reason"] = std::string(reason);
  // Add returns the existing counter for these labels or creates it, so the series of a reason
  // first appears with its first drop.
  requestsDroppedMetric->Add(labels).Increment();
}

void PromMonitor::Enter(const Context& ctx, int in_progress, Duration time_waited) {
  inProgressMetric->Increment();
  // The histogram is in seconds and the log field in milliseconds: a wait of 250 ms is observed as
  // 250,000,000 / 1e9 = 0.25 and logged as 250.
  acquiringSecondsMetric->Observe(static_cast<double>(time_waited.Nanoseconds()) / 1e9);
  if (log::CustomFields* fields = log::CustomFieldsFromContext(ctx)) {
    fields->RecordMetadata("limit.concurrency_queue_ms", time_waited.Milliseconds());
    fields->RecordMetadata("limit.concurrency_in_progress", in_progress);
  }
}

void PromMonitor::Exit(const Context&) { inProgressMetric->Decrement(); }

void PromMonitor::Queued(const Context& ctx, const std::string& key, int queue_length) {
  if (log::CustomFields* fields = log::CustomFieldsFromContext(ctx)) {
    fields->RecordMetadata("limit.limiting_type", limitingType);
    fields->RecordMetadata("limit.limiting_key", key);
    fields->RecordMetadata("limit.concurrency_queue_length", queue_length);
  }
  queuedMetric->Increment();
}

std::vector<::prometheus::MetricFamily> PromMonitor::Collect() const {
  std::vector<::prometheus::MetricFamily> out;
  ::prometheus::Labels series = dropped_labels_;
  // dropped_labels_ holds the same labels the two gauges were created with, so it also picks out
  // this monitor's gauge series. The histogram and the counter are taken whole, including series
  // that other monitors added to them.
  Append(out, CollectSeries(*queued_family_, series));
  Append(out, CollectSeries(*in_progress_family_, series));
  Append(out, acquiringSecondsHistogramVec->Collect());
  Append(out, requestsDroppedMetric->Collect());
  return out;
}

std::shared_ptr<PromMonitor> NewPerRPCPromMonitor(const std::string& system, const std::string& full_method,
                                                  ::prometheus::Family<::prometheus::Gauge>& queued,
                                                  ::prometheus::Family<::prometheus::Gauge>& in_progress,
                                                  const HistogramVec& acquiring_seconds,
                                                  ::prometheus::Family<::prometheus::Counter>& requests_dropped,
                                                  const std::string& authenticated) {
  const auto [service, method] = protoregistry::SplitMethodName(full_method);
  const ::prometheus::Labels labels = {
      {"system", system},
      {"grpc_service", service},
      {"grpc_method", method},
      {"authenticated", authenticated},
  };
  // The constructor is private and open to this friend only, which rules out make_shared.
  std::shared_ptr<PromMonitor> m(new PromMonitor());
  m->limitingType = "per-rpc";
  m->authenticated = authenticated;
  // Only the address is kept, here and for the other families, so they must outlive the monitor;
  // nothing in this form keeps them alive.
  m->queued_family_ = &queued;
  // Creating the series now exports the gauge as 0 before the first call and spares each report a
  // lookup by labels.
  m->queuedMetric = &queued.Add(labels);
  m->in_progress_family_ = &in_progress;
  m->inProgressMetric = &in_progress.Add(labels);
  m->acquiringSecondsHistogramVec = acquiring_seconds.family;
  m->acquiringSecondsMetric = &acquiring_seconds.family->Add(labels, acquiring_seconds.buckets);
  m->requestsDroppedMetric = &requests_dropped;
  m->dropped_labels_ = labels;
  return m;
}

// The families start without series; those of the gauges and the histogram come with each monitor,
// those of the counter with the first drop.
PackObjectsMetrics::PackObjectsMetrics(std::vector<double> latency_buckets)
    : latency_buckets_(std::move(latency_buckets)),
      queued_("ostrel_pack_objects_queued", "Gauge of number of queued calls", {}),
      in_progress_("ostrel_pack_objects_in_progress", "Gauge of number of concurrent in-progress calls", {}),
      acquiring_("ostrel_pack_objects_acquiring_seconds", "Histogram of time calls are rate limited (in seconds)", {}),
      dropped_("ostrel_pack_objects_dropped_total", "Number of requests dropped from the queue", {}) {}

std::vector<::prometheus::MetricFamily> PackObjectsMetrics::Collect() const {
  std::vector<::prometheus::MetricFamily> out;
  Append(out, queued_.Collect());
  Append(out, in_progress_.Collect());
  Append(out, acquiring_.Collect());
  Append(out, dropped_.Collect());
  return out;
}

std::shared_ptr<PromMonitor> NewPackObjectsConcurrencyMonitor(std::shared_ptr<PackObjectsMetrics> metrics,
                                                              const std::string& auth_type) {
  const ::prometheus::Labels labels = {{"auth", auth_type}};
  std::shared_ptr<PromMonitor> m(new PromMonitor());
  m->limitingType = "pack-objects";
  // An unknown type leaves the log value empty, while the metric label still carries auth_type as
  // given. For "unauthenticated-global" the label is that text and the log value is
  // "false-global".
  if (auto it = packObjectsAuthenticatedLabels().find(auth_type); it != packObjectsAuthenticatedLabels().end()) {
    m->authenticated = it->second;
  }
  m->queued_family_ = &metrics->queued_;
  m->queuedMetric = &metrics->queued_.Add(labels);
  m->in_progress_family_ = &metrics->in_progress_;
  m->inProgressMetric = &metrics->in_progress_.Add(labels);
  m->acquiringSecondsHistogramVec = &metrics->acquiring_;
  // The buckets come from the shared metrics, so the series of all auth types have the same
  // boundaries.
  m->acquiringSecondsMetric = &metrics->acquiring_.Add(labels, metrics->latency_buckets_);
  m->requestsDroppedMetric = &metrics->dropped_;
  m->dropped_labels_ = labels;
  // Comes last because the lines above still read metrics. Holding the shared_ptr keeps the family
  // and series pointers taken from it valid for the monitor's lifetime.
  m->pack_objects_metrics_ = std::move(metrics);
  return m;
}

}  // namespace ostrel::limiter
