/*
 * Drives the limiter's per-RPC and pack-objects monitors by hand and checks the two places they
 * write to: the custom log fields of the context passed in, and Prometheus series compared as
 * serialized text. The calls follow a request's path: Queued, Dequeued, then Enter or Dropped.
 * Each test gives several monitors the same metric families, so it also shows how labels keep
 * their series apart. Expected numbers build up over the calls of a test, so adding or moving a
 * call changes later expectations.
 */
#include "internal/limiter/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include "internal/log/custom_fields.h"

namespace ostrel::limiter {
namespace {

// Goes through the real text serializer, so the tests pin label order and number format as well as
// values.
std::string Exposition(const ::prometheus::Collectable& c) { return ::prometheus::TextSerializer().Serialize(c.Collect()); }

// The interceptor's metric vectors.
struct Vectors {
  ::prometheus::Family<::prometheus::Gauge> queued{"ostrel_concurrency_limiting_queued", "queued", {}};
  ::prometheus::Family<::prometheus::Gauge> in_progress{"ostrel_concurrency_limiting_in_progress", "in progress", {}};
  ::prometheus::Family<::prometheus::Histogram> acquiring{"ostrel_concurrency_limiting_acquiring_seconds", "acquiring", {}};
  ::prometheus::Family<::prometheus::Counter> dropped{"ostrel_requests_dropped_total", "dropped", {}};

  // Monitors made from one Vectors write to the same families, and the histogram is passed by
  // address, so the Vectors has to outlive them. The bucket bounds are 1 and 5 seconds.
  std::shared_ptr<PromMonitor> Monitor(const std::string& full_method, const std::string& authenticated) {
    return NewPerRPCPromMonitor("ostrel", full_method, queued, in_progress, HistogramVec{&acquiring, {1, 5}},
                                dropped, authenticated);
  }
};

// Dereferences the lookup's result, so it is meant for contexts prepared with
// InitContextCustomFields.
log::Fields FieldsOf(const Context& ctx) { return log::CustomFieldsFromContext(ctx)->Fields(); }

TEST(PromMonitorTest, PerRPC) {
  Vectors v;
  auto monitor = v.Monitor("/ostrel.RepositoryService/RepositoryExists", "true");
  // This name has no "/service/" part to split, which is why both gRPC labels are expected to be
  // "unknown" below.
  auto other = v.Monitor("RepositoryExists", "false");

  Context ctx = log::InitContextCustomFields(Context());
  monitor->Queued(ctx, "repo.git", 3);
  // Compares the whole set: after Queued alone there is no wait time, no in-progress count and no
  // "limit.authenticated" yet.
  EXPECT_EQ(FieldsOf(ctx), (log::Fields{{"limit.limiting_type", "per-rpc"},
                                        {"limit.limiting_key", "repo.git"},
                                        {"limit.concurrency_queue_length", 3}}));
  monitor->Dequeued(ctx);
  // The log field repeats the 2 passed in, while the gauge counts Enter calls and is therefore
  // expected to be 1 further down.
  monitor->Enter(ctx, 2, 2500 * kMillisecond);
  EXPECT_EQ(FieldsOf(ctx).at("limit.concurrency_queue_ms"), Value(2500));
  EXPECT_EQ(FieldsOf(ctx).at("limit.concurrency_in_progress"), Value(2));
  // Brings the queued gauge back to 1 after the earlier rise and fall (1, 0, 1), the value the
  // exposition is checked for.
  monitor->Queued(Context(), "repo.git", 1);  // no custom fields: metrics only

  // A fresh context keeps the fields of the first monitor's calls out of the exact comparison.
  Context dropped = log::InitContextCustomFields(Context());
  // No Queued came before, so Dropped has to write the limiting type, key and queue length by
  // itself.
  other->Dropped(dropped, "repo.git", 4, 1, 1500 * kMillisecond, kReasonMaxTime);
  EXPECT_EQ(FieldsOf(dropped), (log::Fields{{"limit.limiting_type", "per-rpc"},
                                            {"limit.limiting_key", "repo.git"},
                                            {"limit.concurrency_queue_length", 4},
                                            {"limit.concurrency_in_progress", 1},
                                            {"limit.concurrency_dropped", "max_time"},
                                            {"limit.concurrency_queue_ms", 1500},
                                            {"limit.authenticated", "false"}}));

  // Labels appear in alphabetical order in the serialized text; the full method name is split into
  // a service and a method label.
  const std::string labels = R"(authenticated="true",grpc_method="RepositoryExists",grpc_service="ostrel.RepositoryService",system="ostrel")";
  const std::string other_labels = R"(authenticated="false",grpc_method="unknown",grpc_service="unknown",system="ostrel")";
  const std::string text = Exposition(*monitor);
  // Only this monitor's gauge series, but the whole histogram and counter.
  EXPECT_THAT(text, ::testing::HasSubstr("ostrel_concurrency_limiting_queued{" + labels + "} 1\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("ostrel_concurrency_limiting_in_progress{" + labels + "} 1\n"));
  // The pattern stops before the closing brace and value, so it rejects the series whatever its
  // number.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("ostrel_concurrency_limiting_queued{" + other_labels)));
  // Durations are exported in seconds: 2500 ms gives 2.5.
  EXPECT_THAT(text, ::testing::HasSubstr("ostrel_concurrency_limiting_acquiring_seconds_sum{" + labels + "} 2.5\n"));
  // The wait of 2.5 s is above the bound 1 and within 5, so the "5" bucket holds the one
  // observation.
  EXPECT_THAT(text, ::testing::HasSubstr("ostrel_concurrency_limiting_acquiring_seconds_bucket{" + labels +
                                         ",le=\"5\"} 1\n"));
  // The drop was recorded through the other monitor, yet it shows in this one's output because the
  // counter family is exported whole.
  EXPECT_THAT(text, ::testing::HasSubstr(R"(ostrel_requests_dropped_total{authenticated="false",grpc_method="unknown",grpc_service="unknown",reason="max_time",system="ostrel"} 1)"));
}

TEST(PromMonitorTest, PackObjects) {
  // One bound of 0.5 s yields two buckets, "0.5" and the implicit "+Inf".
  auto metrics = std::make_shared<PackObjectsMetrics>(std::vector<double>{0.5});
  // The type string becomes the "auth" label as it stands, but is translated for the log:
  // "unauthenticated-global" is logged as "false-global".
  auto monitor = NewPackObjectsConcurrencyMonitor(metrics, "unauthenticated-global");
  auto other = NewPackObjectsConcurrencyMonitor(metrics, "authenticated");
  Context ctx = log::InitContextCustomFields(Context());
  monitor->Queued(ctx, "key", 1);
  monitor->Dequeued(ctx);
  // The only observed wait: 0.25 s falls within the 0.5 bucket, and buckets are cumulative, so
  // "+Inf" counts it too.
  monitor->Enter(ctx, 1, 250 * kMillisecond);
  monitor->Queued(ctx, "key", 1);
  monitor->Dequeued(ctx);
  // The one-second wait is not observed: the histogram stays at count 1 and sum 0.25. The queued
  // gauge is already back at 0 through Dequeued, and Dropped leaves it there.
  monitor->Dropped(ctx, "key", 0, 1, kSecond, kReasonMaxSize);
  EXPECT_EQ(FieldsOf(ctx).at("limit.authenticated"), Value("false-global"));
  EXPECT_EQ(FieldsOf(ctx).at("limit.limiting_type"), Value("pack-objects"));
  // Gives the second monitor a gauge value that differs from the first one's, so mixed-up series
  // would show.
  other->Queued(Context(), "key", 1);

  // The monitors share one family per name, each with series of its own.
  EXPECT_EQ(Exposition(*metrics),
            "# HELP ostrel_pack_objects_queued Gauge of number of queued calls\n"
            "# TYPE ostrel_pack_objects_queued gauge\n"
            "ostrel_pack_objects_queued{auth=\"authenticated\"} 1\n"
            "ostrel_pack_objects_queued{auth=\"unauthenticated-global\"} 0\n"
            "# HELP ostrel_pack_objects_in_progress Gauge of number of concurrent in-progress calls\n"
            "# TYPE ostrel_pack_objects_in_progress gauge\n"
            "ostrel_pack_objects_in_progress{auth=\"authenticated\"} 0\n"
            "ostrel_pack_objects_in_progress{auth=\"unauthenticated-global\"} 1\n"
            "# HELP ostrel_pack_objects_acquiring_seconds Histogram of time calls are rate limited (in seconds)\n"
            "# TYPE ostrel_pack_objects_acquiring_seconds histogram\n"
            "ostrel_pack_objects_acquiring_seconds_count{auth=\"authenticated\"} 0\n"
            "ostrel_pack_objects_acquiring_seconds_sum{auth=\"authenticated\"} 0\n"
            "ostrel_pack_objects_acquiring_seconds_bucket{auth=\"authenticated\",le=\"0.5\"} 0\n"
            "ostrel_pack_objects_acquiring_seconds_bucket{auth=\"authenticated\",le=\"+Inf\"} 0\n"
            "ostrel_pack_objects_acquiring_seconds_count{auth=\"unauthenticated-global\"} 1\n"
            "ostrel_pack_objects_acquiring_seconds_sum{auth=\"unauthenticated-global\"} 0.25\n"
            "ostrel_pack_objects_acquiring_seconds_bucket{auth=\"unauthenticated-global\",le=\"0.5\"} 1\n"
            "ostrel_pack_objects_acquiring_seconds_bucket{auth=\"unauthenticated-global\",le=\"+Inf\"} 1\n"
            "# HELP ostrel_pack_objects_dropped_total Number of requests dropped from the queue\n"
            "# TYPE ostrel_pack_objects_dropped_total counter\n"
            "ostrel_pack_objects_dropped_total{auth=\"unauthenticated-global\",reason=\"max_size\"} 1\n");
  // A monitor alone shows its own gauge series.
  EXPECT_THAT(Exposition(*other), ::testing::Not(::testing::HasSubstr("{auth=\"unauthenticated-global\"} 0\n")));

  // A type outside the table writes no "limit.authenticated".
  Context plain = log::InitContextCustomFields(Context());
  // Runs after the exact comparison above because it writes to the same shared metrics and would
  // add a series for "other".
  NewPackObjectsConcurrencyMonitor(metrics, "other")->Dropped(plain, "key", 0, 0, Duration(0), kReasonOther);
  EXPECT_FALSE(FieldsOf(plain).contains("limit.authenticated"));
}

}  // namespace
}  // namespace ostrel::limiter
