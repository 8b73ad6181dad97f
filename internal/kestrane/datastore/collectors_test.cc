// The database metrics scraped over HTTP from a registry of their own, as
// the router serves them at "/db_metrics", from a real database.
#include "internal/kestrane/datastore/collectors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <prometheus/exposer.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/testhelper/log.h"

namespace ostrel::kestrane::datastore {
namespace {

using Series = std::map<std::string, double>;

// A registry served over HTTP at "/db_metrics" holding the given
// collectors.
class Scraper {
 public:
  // Port 0 lets the system pick a free port, so scrapers in tests that run side by side don't
  // collide; Scrape reads the chosen port back.
  explicit Scraper(std::vector<std::shared_ptr<::prometheus::Collectable>> collectors)
      : collectors_(std::move(collectors)), exposer_("127.0.0.1:0") {
    for (const auto& c : collectors_) exposer_.RegisterCollectable(c, "/db_metrics");
  }

  // One scrape: every series as "name{label="value",...}" (labels sorted)
  // with its value; the HTTP status in *status.
  Series Scrape(int* status = nullptr) {
    // The exposer listens on one address, so the front port is the one picked for port 0.
    httplib::Client client("127.0.0.1", exposer_.GetListeningPorts().front());
    auto res = client.Get("/db_metrics");
    // A request that gets no response is recorded as a test failure and yields an empty map, with
    // *status left as the caller set it.
    EXPECT_TRUE(res) << httplib::to_string(res.error());
    if (!res) return {};
    if (status != nullptr) *status = res->status;
    Series out;
    std::istringstream lines(res->body);
    for (std::string line; std::getline(lines, line);) {
      // Lines that start with '#' carry help text and types in the exposition format, not samples.
      if (line.empty() || line[0] == '#') continue;
      // The value follows the last space. Searching from the right matters because label values
      // may contain spaces: `m{a="x y"} 2` splits into `m{a="x y"}` and 2.
      const size_t space = line.rfind(' ');
      std::string key = line.substr(0, space);
      const double value = std::stod(line.substr(space + 1));
      if (size_t brace = key.find('{'); brace != std::string::npos) {
        std::vector<std::string> labels;
        // Takes what lies between the braces. For `m{b="2",a="1"}` brace is 1 and the size 14, so
        // 11 characters remain: `b="2",a="1"`.
        std::string inner = key.substr(brace + 1, key.size() - brace - 2);
        for (size_t start = 0; start < inner.size();) {
          // Splits at a quote followed by a comma, so a plain comma inside a label value doesn't
          // end the label. In `b="2",a="1"` the match is at 4, end becomes 5 to keep the quote,
          // the label is `b="2"` and start moves to 6, past the comma. The second search finds
          // nothing, so the rest is the last label.
          size_t end = inner.find("\",", start);
          end = end == std::string::npos ? inner.size() : end + 1;
          labels.push_back(inner.substr(start, end - start));
          start = end + 1;
        }
        std::sort(labels.begin(), labels.end());
        // The sorted labels are printed exactly as Key prints them. The two must change together,
        // or no expected series would match a scraped one.
        key = key.substr(0, brace) + "{" + ::testing::PrintToString(labels) + "}";
      }
      out[key] = value;
    }
    return out;
  }

 private:
  // The exposer holds collectors by weak pointer, so this vector is what keeps them alive between
  // scrapes. It is declared before exposer_ and so is destroyed after it.
  std::vector<std::shared_ptr<::prometheus::Collectable>> collectors_;
  ::prometheus::Exposer exposer_;
};

// The key Scrape gives a series.
std::string Key(const std::string& name, std::vector<std::string> labels) {
  // The labels were taken by value, so sorting them here leaves the caller free to list them in
  // any order.
  std::sort(labels.begin(), labels.end());
  return name + "{" + ::testing::PrintToString(labels) + "}";
}

std::string Unavailable(const std::string& vs) {
  return Key("ostrel_kestrane_unavailable_repositories", {"virtual_storage=\"" + vs + "\""});
}
std::string QueueDepth(const std::string& vs, const std::string& target, const std::string& state) {
  return Key("ostrel_kestrane_replication_queue_depth",
             {"virtual_storage=\"" + vs + "\"", "target_node=\"" + target + "\"", "state=\"" + state + "\""});
}
std::string Verification(const std::string& vs, const std::string& storage, const std::string& status) {
  return Key("ostrel_kestrane_verification_queue_depth",
             {"virtual_storage=\"" + vs + "\"", "storage=\"" + storage + "\"", "status=\"" + status + "\""});
}

// The series of this metric only.
Series Only(const Series& all, const std::string& name) {
  Series out;
  for (const auto& [k, v] : all) {
    // The brace is part of the prefix so that a metric whose longer name begins with this one is
    // not picked up. Series without labels are left out too.
    if (k.starts_with(name + "{")) out[k] = v;
  }
  return out;
}

// Gives a test its own database object, an open handle on it and a log capture. database_ is
// declared first because db_ is opened from it, and the destructor closes db_ while database_
// still exists.
class CollectorsTest : public ::testing::Test {
 protected:
  CollectorsTest() : db_(database_.Open()), logs_(testhelper::LogCapture::New()) {}
  ~CollectorsTest() override { db_->Close(); }

  void Exec(const std::string& query, const wxsql::Args& args = {}) {
    auto res = db_->ExecContext(ctx_, query, args);
    // An assertion in a helper returns from the helper alone: the test is marked failed but goes
    // on with its next statement.
    ASSERT_TRUE(res.has_value()) << query << ": " << res.error().Message();
  }

  kestranetest::Database database_;
  std::shared_ptr<wxsql::DB> db_;
  std::shared_ptr<testhelper::LogCapture> logs_;
  Context ctx_;
};

TEST_F(CollectorsTest, UnavailableRepositories) {
  PostgresRepositoryStore repositories(db_, {{"a", {"s1"}}, {"b", {"s1"}}, {"c", {"s1"}}, {"x", {"s1"}}});
  // Only s1 of b is healthy: a's repositories have no healthy replica, b's
  // first has one up to date, its second only an outdated one.
  Exec("INSERT INTO node_status (kestrane_name, shard_name, node_name, last_contact_attempt_at, last_seen_active_at) "
       "VALUES ('k', 'b', 's1', NOW(), NOW())");
  // CreateRepository returns an error that tests false on success, hence ASSERT_FALSE around a
  // call that must work.
  ASSERT_FALSE(repositories.CreateRepository(ctx_, 1, "a", "r1", "r1", "s1", {}, {}, true, false));
  ASSERT_FALSE(repositories.CreateRepository(ctx_, 2, "a", "r2", "r2", "s1", {}, {}, true, false));
  ASSERT_FALSE(repositories.CreateRepository(ctx_, 3, "b", "r3", "r3", "s1", {}, {}, true, false));
  ASSERT_FALSE(repositories.CreateRepository(ctx_, 4, "b", "r4", "r4", "s1", {}, {}, true, false));
  // Moves the repository's own generation ahead of the one recorded for s1, which makes the
  // replica on the healthy node outdated.
  Exec("UPDATE repositories SET generation = 1 WHERE repository_id = 4");
  // Not a configured virtual storage.
  ASSERT_FALSE(repositories.CreateRepository(ctx_, 5, "x", "r5", "r5", "s1", {}, {}, true, false));

  // The count has entries just for virtual storages with something unavailable: "c" was asked for
  // and is missing from the map, and "x" has a repository but was not asked for.
  auto counts = CountUnavailableRepositories(ctx_, *db_, {"a", "b", "c"});
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"a", 2}, {"b", 1}}));

  auto collector = NewRepositoryStoreCollector(logs_->Logger(), {"c", "a", "b"}, db_, 10 * kSecond);
  Scraper scraper({collector});
  // Unlike the count above, the collector reports the configured "c" with an explicit 0. "x" must
  // not show up.
  EXPECT_EQ(Only(scraper.Scrape(), "ostrel_kestrane_unavailable_repositories"),
            (Series{{Unavailable("a"), 2}, {Unavailable("b"), 1}, {Unavailable("c"), 0}}));
  ASSERT_EQ(collector->Describe().size(), 1u);
  EXPECT_EQ(collector->Describe()[0].help, "Number of repositories that have no healthy, up to date replicas.");
}

// Four queue rows must collapse into three series, one per virtual storage, target node and state.
TEST_F(CollectorsTest, ReplicationQueueDepth) {
  const std::string job = R"({"virtual_storage":"vs","target_node_storage":"s1","relative_path":"r","change":"update"})";
  const std::string other = R"({"virtual_storage":"vs","target_node_storage":"s2","relative_path":"r","change":"update"})";
  for (const auto& [state, j] : std::vector<std::pair<std::string, std::string>>{
           {"ready", job}, {"ready", job}, {"failed", job}, {"in_progress", other}}) {
    // The parameters are sent as text and cast in SQL to the enum and JSONB column types. The rows
    // share one lock_id, also the one for s2, so the target in the expected series has to come
    // from the job itself.
    Exec("INSERT INTO replication_queue (state, lock_id, job) VALUES ($1::REPLICATION_JOB_STATE, 'vs|s1|r', $2::JSONB)",
         {state, j});
  }
  Scraper scraper({NewQueueDepthCollector(logs_->Logger(), db_, 10 * kSecond)});
  // Combinations without rows are absent rather than 0: nothing is expected for s2 in state
  // "ready".
  EXPECT_EQ(Only(scraper.Scrape(), "ostrel_kestrane_replication_queue_depth"),
            (Series{{QueueDepth("vs", "s1", "ready"), 2},
                    {QueueDepth("vs", "s1", "failed"), 1},
                    {QueueDepth("vs", "s2", "in_progress"), 1}}));
}

TEST_F(CollectorsTest, VerificationQueueDepth) {
  PostgresRepositoryStore repositories(db_, {{"vs", {"s1", "s2", "s3", "gone"}}});
  // On s1: verified 100 hours ago, 200 hours ago, never; on s2 never; s3
  // holds nothing; "gone" is no longer configured.
  for (int64_t id = 1; id <= 3; ++id) {
    const std::string rel = "r" + std::to_string(id);
    // "gone" is passed as a further storage of all three repositories, so it gets three records
    // that were never verified. They make up its backlog of 3 below.
    ASSERT_FALSE(repositories.CreateRepository(ctx_, id, "vs", rel, rel, "s1", {"gone"}, {}, true, false));
  }
  ASSERT_FALSE(repositories.CreateRepository(ctx_, 4, "vs", "r4", "r4", "s2", {}, {}, true, false));
  Exec("UPDATE storage_repositories SET verified_at = NOW() - INTERVAL '100 HOURS' "
       "WHERE repository_id = 1 AND storage = 's1'");
  Exec("UPDATE storage_repositories SET verified_at = NOW() - INTERVAL '200 HOURS' "
       "WHERE repository_id = 2 AND storage = 's1'");

  // The limit of 168 hours lies between the two ages set above: 100 hours is still fresh, 200
  // hours is expired. With the repository never verified, s1 reads 1 unverified and 1 expired.
  auto collector = NewVerificationQueueDepthCollector(logs_->Logger(), db_, 10 * kSecond, 168 * kHour,
                                                      {{"vs", {"s1", "s2", "s3"}}});
  Scraper scraper({collector});
  constexpr char kName[] = "ostrel_kestrane_verification_queue_depth";
  // Configured storages show both statuses even at 0, as s3 does without a single record. "gone"
  // shows up because it still has records, though the collector's configuration doesn't name it.
  EXPECT_EQ(Only(scraper.Scrape(), kName), (Series{
                                               {Verification("vs", "s1", "unverified"), 1},
                                               {Verification("vs", "s1", "expired"), 1},
                                               {Verification("vs", "s2", "unverified"), 1},
                                               {Verification("vs", "s2", "expired"), 0},
                                               {Verification("vs", "s3", "unverified"), 0},
                                               {Verification("vs", "s3", "expired"), 0},
                                               {Verification("vs", "gone", "unverified"), 3},
                                               {Verification("vs", "gone", "expired"), 0},
                                           }));

  // Everything verified since: every pair reads 0, none keeps its backlog.
  Exec("UPDATE storage_repositories SET verified_at = NOW()");
  // Four storages times two statuses give eight series. Comparing whole maps also demands that a
  // pair whose backlog is cleared stays exported as 0 instead of vanishing.
  Series zero;
  for (const char* storage : {"s1", "s2", "s3", "gone"}) {
    for (const char* status : {"unverified", "expired"}) zero[Verification("vs", storage, status)] = 0;
  }
  EXPECT_EQ(Only(scraper.Scrape(), kName), zero);
  EXPECT_EQ(collector->Describe()[0].name, kName);
}

// With the database gone each collector logs its failure; the scrape still
// succeeds, without their values.
TEST(CollectorsDownTest, DatabaseUnreachable) {
  // The test stops its server, so it runs on a cluster started for it. The cluster is declared
  // before the database that points to it and therefore outlives it.
  auto cluster = kestranetest::StartCluster();
  kestranetest::Database database(true, cluster.get());
  auto db = database.Open();
  auto logs = testhelper::LogCapture::New();
  auto verification =
      NewVerificationQueueDepthCollector(logs->Logger(), db, 10 * kSecond, 168 * kHour, {{"vs", {"s1"}}});
  Scraper scraper({NewRepositoryStoreCollector(logs->Logger(), {"vs"}, db, 10 * kSecond),
                   NewQueueDepthCollector(logs->Logger(), db, 10 * kSecond), verification});
  // Shows that the metric is served while the server is up, so that its absence further down can
  // be put down to the stop.
  EXPECT_EQ(scraper.Scrape().count(Unavailable("vs")), 1u);

  ASSERT_FALSE(cluster->StopServer());
  // Starts at 0 so that the 200 expected below can only come from a response.
  int status = 0;
  Series got = scraper.Scrape(&status);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(Only(got, "ostrel_kestrane_unavailable_repositories").empty());
  EXPECT_TRUE(Only(got, "ostrel_kestrane_replication_queue_depth").empty());
  EXPECT_TRUE(Only(got, "ostrel_kestrane_verification_queue_depth").empty());
  for (const auto& [message, component] : std::vector<std::pair<std::string, std::string>>{
           {"failed collecting unavailable repository count metric", "RepositoryStoreCollector"},
           {"failed to query queue depth metrics", "queue_depth_collector"},
           {"failed to query verification queue depth metric", "verification_queue_depth_collector"}}) {
    auto records = logs->WithMessage(message);
    // Exactly one record per collector: the scrape with the server up must have logged no failure,
    // and the one after the stop a single failure each. It also guards the records[0] accesses
    // that follow.
    ASSERT_EQ(records.size(), 1u) << message;
    EXPECT_EQ(records[0]["component"], component);
    EXPECT_EQ(records[0]["level"], "error");
    EXPECT_TRUE(records[0].contains("error"));
  }
  // The server is brought back before the handle is closed and the database object is torn down.
  ASSERT_FALSE(cluster->StartServer());
  db->Close();
}

}  // namespace
}  // namespace ostrel::kestrane::datastore
