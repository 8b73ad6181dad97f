/*
 * Pins the exact validation messages, and checks that configuring passes the same buckets to both
 * sets of histograms and logs them, while an empty list touches neither and logs nothing.
 */
#include "internal/ostrel/config/prometheus/prometheus.h"

#include <gtest/gtest.h>

#include <optional>

namespace ostrel::prometheus {
namespace {

TEST(PrometheusTest, Validate) {
  const struct {
    const char* name;
    // Fields a case leaves out keep their defaults, so each failing case breaks a single rule.
    Config cfg;
    std::string want;
  } cases[] = {
      {"defaults", {}, ""},
      {"equal neighbours", {.grpc_latency_buckets = {0.1, 0.1, 1}}, ""},
      {"descending",
       {.grpc_latency_buckets = {1, 0.5, 0.1}},
       "grpc_latency_buckets: bad order: expected asc: [1 0.5 0.1]"},
      {"negative timeout",
       {.scrape_timeout = -kSecond},
       "scrape_timeout: not in range: -1s is not greater than or equal to 0s"},
      {"empty buckets skip every check", {.scrape_timeout = -kSecond, .grpc_latency_buckets = {}}, ""},
  };
  for (const auto& c : cases) {
    const Error err = c.cfg.Validate();
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
}

class RecordingHistograms final : public HandlingTimeHistograms {
 public:
  void EnableHandlingTimeHistogram(const std::vector<double>& buckets) override { enabled = buckets; }
  // Stays without a value until the call comes, which tells "never enabled" apart from "enabled
  // with no buckets".
  std::optional<std::vector<double>> enabled;
};

TEST(PrometheusTest, Configure) {
  for (const std::vector<double>& buckets : {std::vector<double>{0.5, 1, 10}, std::vector<double>{}}) {
    auto out = std::make_shared<StringWriter>();
    const log::Logger logger(std::make_shared<log::Backend>(out, log::Format::kText, log::Level::kInfo));
    RecordingHistograms served, made;
    Config{.grpc_latency_buckets = buckets}.Configure(logger, served, made);
    if (buckets.empty()) {
      EXPECT_EQ(out->str(), "");
      EXPECT_FALSE(served.enabled || made.enabled);
      continue;
    }
    // Searches for part of the output, so anything the logger writes before the level does not
    // matter.
    EXPECT_NE(out->str().find("level=info msg=\"grpc prometheus histograms enabled\" latencies=\"[0.5 1 10]\""),
              std::string::npos)
        << out->str();
    EXPECT_EQ(served.enabled, buckets);
    EXPECT_EQ(made.enabled, buckets);
  }
}

}  // namespace
}  // namespace ostrel::prometheus
