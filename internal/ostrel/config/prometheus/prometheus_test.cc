#include "internal/ostrel/config/prometheus/prometheus.h"

#include <gtest/gtest.h>

namespace ostrel::prometheus {
namespace {

TEST(PrometheusTest, Validate) {
  const struct {
    const char* name;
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

}  // namespace
}  // namespace ostrel::prometheus
