/*
 * Checks the router's metrics as the serialised text a scrape would show. One test writes to the
 * process-wide vectors and looks for the same lines twice: first by gathering the default
 * registry, then over HTTP from a monitoring server on a local port. The other registers latency
 * histograms on registries of its own, which keeps its series and its duplicate names apart from
 * the process-wide ones. A gathered string is a snapshot, so the text is taken again after an
 * observation.
 */
#include "internal/kestrane/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <prometheus/text_serializer.h>

#include <thread>

#include "corvik/monitoring/monitoring.h"
#include "corvik/monitoring/registry.h"
#include "internal/base/net.h"

namespace ostrel::kestrane::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Text(::prometheus::Registry& registry) {
  return ::prometheus::TextSerializer().Serialize(monitoring::Gather(registry));
}

TEST(MetricsTest, ProcessVectorsOnTheDefaultRegistryAndItsListener) {
  // These vectors belong to the process and nothing here resets them: the expected counter values
  // of 1 hold only while nothing else has incremented the same labels before.
  MethodTypeCounter().Add({{"method_type", "accessor"}}).Increment();
  PrimaryGauge().Add({{"virtual_storage", "vs"}, {"ostrel_storage", "s1"}}).Set(1);
  NodeLastHealthcheckGauge().Add({{"ostrel_storage", "s1"}}).Set(1);
  ReadDistribution().Add({{"virtual_storage", "vs"}, {"storage", "s1"}}).Increment();
  const std::vector<std::string> want = {
      "ostrel_kestrane_method_types{method_type=\"accessor\"} 1",
      "ostrel_kestrane_primaries{ostrel_storage=\"s1\",virtual_storage=\"vs\"} 1",
      "ostrel_kestrane_node_last_healthcheck_up{ostrel_storage=\"s1\"} 1",
      "# HELP ostrel_kestrane_read_distribution Counts read operations directed to the storages",
      "# TYPE ostrel_kestrane_read_distribution counter",
      "ostrel_kestrane_read_distribution{storage=\"s1\",virtual_storage=\"vs\"} 1",
  };
  const std::string gathered = Text(*monitoring::DefaultRegistry());
  // The newline pins the end of the value. Without it, a wanted line ending in 1 would also match
  // one ending in 10.
  for (const std::string& line : want) EXPECT_THAT(gathered, HasSubstr(line + "\n"));

  auto listener = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  std::shared_ptr<net::Listener> shared = std::move(*listener);
  const std::string addr = shared->Addr();
  std::thread serving([shared] { (void)monitoring::Start({monitoring::WithListener(shared)}); });
  httplib::Client client("127.0.0.1", std::stoi(addr.substr(addr.rfind(':') + 1)));
  std::string body;
  // The serving thread may not answer yet, so a failed request is retried after 20 ms; 100 tries
  // bound the pauses at about two seconds.
  for (int i = 0; i < 100 && body.empty(); ++i) {
    if (auto page = client.Get("/metrics")) {
      body = page->body;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The thread ends only when Start returns, so the listener is closed before the join.
  shared->Close();
  serving.join();
  for (const std::string& line : want) EXPECT_THAT(body, HasSubstr(line + "\n"));
}

TEST(MetricsTest, LatencyHistogramsWithTheirSeriesMadeInAdvance) {
  ::prometheus::Registry registry;
  prometheus::Config defaults;
  auto delay = RegisterReplicationDelay(defaults, registry);
  ASSERT_FALSE(delay.err) << delay.err.Message();
  prometheus::Config custom;
  custom.grpc_latency_buckets = {0.5, 2};
  auto latency = RegisterReplicationLatency(custom, registry);
  ASSERT_FALSE(latency.err) << latency.err.Message();
  auto node = RegisterNodeLatency(custom, registry);
  ASSERT_FALSE(node.err);

  std::string text = Text(registry);
  // The zero lines show that each change type has its series before anything is observed; a family
  // without series would print none.
  for (const std::string& type : kChangeTypes) {
    EXPECT_THAT(text, HasSubstr("ostrel_kestrane_replication_delay_count{type=\"" + type + "\"} 0\n"));
    EXPECT_THAT(text, HasSubstr("ostrel_kestrane_replication_delay_bucket{type=\"" + type + "\",le=\"0.001\"} 0\n"));
    EXPECT_THAT(text, HasSubstr("ostrel_kestrane_replication_delay_bucket{type=\"" + type + "\",le=\"1500\"} 0\n"));
    EXPECT_THAT(text, HasSubstr("ostrel_kestrane_replication_latency_count{type=\"" + type + "\"} 0\n"));
    EXPECT_THAT(text, HasSubstr("ostrel_kestrane_replication_latency_bucket{type=\"" + type + "\",le=\"2\"} 0\n"));
  }
  // Configured bounds replace the defaults instead of adding to them: 0.001 is a default bound of
  // the delay histogram but is absent here.
  EXPECT_THAT(text, Not(HasSubstr("ostrel_kestrane_replication_latency_bucket{type=\"update\",le=\"0.001\"}")));

  // Buckets are cumulative: 0.7 lies above 0.5 and below 2, so the first bucket stays at 0 and the
  // second reads 1.
  node.vec->WithLabelValues("s1").Observe(0.7);
  text = Text(registry);
  EXPECT_THAT(text, HasSubstr("ostrel_kestrane_node_latency_bucket{ostrel_storage=\"s1\",le=\"0.5\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("ostrel_kestrane_node_latency_bucket{ostrel_storage=\"s1\",le=\"2\"} 1\n"));

  // A second registration of a name returns a vector of its own and the error.
  ::prometheus::Registry fresh;
  auto first = RegisterNodeLatency(defaults, fresh);
  ASSERT_FALSE(first.err);
  auto second = RegisterNodeLatency(defaults, fresh);
  ASSERT_NE(second.vec, nullptr);
  EXPECT_EQ(second.err.Message(), "duplicate metrics collector registration attempted");
  // The rejected vector still takes observations, but they do not show up in the registry's text.
  second.vec->WithLabelValues("s9").Observe(1);
  EXPECT_THAT(Text(fresh), Not(HasSubstr("s9")));
  auto again = RegisterReplicationDelay(defaults, registry);
  EXPECT_EQ(again.err.Message(), "duplicate metrics collector registration attempted");
}

}  // namespace
}  // namespace ostrel::kestrane::metrics
