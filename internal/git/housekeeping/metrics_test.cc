/*
 * Checks Metrics through its exported text, the form a scraper sees, and not through the objects
 * behind it. Each test builds its own Metrics, so counts start from nothing and can be compared
 * exactly.
 */
#include "internal/git/housekeeping/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

namespace ostrel::housekeeping {
namespace {

std::string text(const Metrics& m) { return ::prometheus::TextSerializer().Serialize(m.Collect()); }

// The newline ties the match to the end of the line, so a wanted value of 1 doesn't match 10.
bool has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

TEST(MetricsTest, RepositoryInfo) {
  std::shared_ptr<Metrics> m = NewMetrics({});
  stats::RepositoryInfo info;
  // The stale part is contained in the totals, so the expected recent values are 10 - 4 = 6
  // objects and 1000 - 300 = 700 in size.
  info.LooseObjects = {.Count = 10, .Size = 1000, .StaleCount = 4, .StaleSize = 300};
  info.Packfiles.Count = 3;
  info.Packfiles.Bitmap.Exists = true;
  // No last full repack: the zero time, beyond the last bucket.
  m->ReportRepositoryInfo(info);
  const std::string t = text(*m);
  for (const std::string want : {
           R"(ostrel_housekeeping_data_structure_existence_total{data_structure="commit_graph",exists="false"} 1)",
           R"(ostrel_housekeeping_data_structure_existence_total{data_structure="commit_graph",exists="true"} 0)",
           R"(ostrel_housekeeping_data_structure_existence_total{data_structure="bitmap",exists="true"} 1)",
           R"(ostrel_housekeeping_data_structure_existence_total{data_structure="bitmap",exists="false"} 0)",
           R"(ostrel_housekeeping_data_structure_count_sum{data_structure="loose_objects_recent"} 6)",
           R"(ostrel_housekeeping_data_structure_count_sum{data_structure="loose_objects_stale"} 4)",
           R"(ostrel_housekeeping_data_structure_count_sum{data_structure="packfiles"} 3)",
           R"(ostrel_housekeeping_data_structure_size_sum{data_structure="loose_objects_recent"} 700)",
           R"(ostrel_housekeeping_data_structure_count_bucket{data_structure="packfiles",le="10000000"} 1)",
           R"(ostrel_housekeeping_data_structure_size_bucket{data_structure="packfiles",le="50000000000"} 1)",
           R"(ostrel_housekeeping_time_since_last_optimization_seconds_bucket{data_structure="packfiles_full_repack",le="2419200"} 0)",
           R"(ostrel_housekeeping_time_since_last_optimization_seconds_count{data_structure="packfiles_full_repack"} 1)",
       }) {
    EXPECT_TRUE(has(t, want)) << want << "\n" << t;
  }
}

TEST(MetricsTest, TaskLatency) {
  ::ostrel::prometheus::Config cfg;
  // A default Config brings latency buckets of its own, as the end of this test shows, so the list
  // has to be emptied to reach the fallback.
  cfg.grpc_latency_buckets = {};
  std::shared_ptr<Metrics> m = NewMetrics(cfg);
  // The returned function is kept but not called, so no "repack" series may appear.
  auto never = m->ReportTaskLatency("repack", "apply");  // a step that failed
  auto timer = m->ReportTaskLatency("total", "apply");
  EXPECT_GE(timer(), Duration());
  const std::string t = text(*m);
  EXPECT_EQ(t.find(R"(housekeeping_task="repack")"), std::string::npos) << t;
  EXPECT_TRUE(has(t, R"(ostrel_housekeeping_tasks_latency_count{housekeeping_task="total",stage="apply"} 1)")) << t;
  // The usual default buckets when the configuration has none.
  EXPECT_TRUE(has(t, R"(ostrel_housekeeping_tasks_latency_bucket{housekeeping_task="total",stage="apply",le="2.5"} 1)"))
      << t;

  // The bound 1500 looked for below is not in the fallback list, so finding it proves that the
  // buckets came from the Config.
  std::shared_ptr<Metrics> configured = NewMetrics({});
  configured->ReportTaskLatency("total", "apply")();
  EXPECT_TRUE(has(text(*configured),
                  R"(ostrel_housekeeping_tasks_latency_bucket{housekeeping_task="total",stage="apply",le="1500"} 1)"));
}

}  // namespace
}  // namespace ostrel::housekeeping
