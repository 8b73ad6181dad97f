// Voting and failover through a running router before three real servers
// and a real database, with per-repository election: a push is voted on by
// all three servers with the primary's weight; a secondary whose pushed
// branch was moved behind the router's back loses the vote and is left behind for
// replication, then repaired; and a primary killed while pushes go on is
// replaced, every acknowledged push surviving on the new primary and,
// once the killed server is back and repaired, on all three. The router
// runs its background tasks: the repairs are its own replication's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "internal/base/filepath.h"
#include "internal/cli/kestrane/clustertest/clustertest.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/testhelper/git.h"

namespace ostrel::cli::kestrane {
namespace {

using ::ostrel::testhelper::CommandRun;
using ::ostrel::testhelper::GitOutput;
using ::ostrel::testhelper::RunCommand;
using clustertest::kVirtualStorage;

namespace k = ::ostrel::kestrane;
using ::testing::HasSubstr;

const std::vector<std::string> kStorages = {"ostrel-1", "ostrel-2", "ostrel-3"};

// The parameter is "<hash>-<Git build>".
class FailoverTest : public clustertest::ClusterBuildTest {
 protected:
  void SetUp() override {
    StartCluster({.count = 3, .platform = true});
    k::config::Config cfg = RouterConfig();
    cfg.failover.enabled = true;
    cfg.failover.election_strategy = std::string(k::config::ElectionStrategyPerRepository);
    cfg.failover.health_check_timeout = kSecond;
    ASSERT_NO_FATAL_FAILURE(StartRouter(cfg, /*background=*/true));
  }
  void TearDown() override {
    // A replication held back must not keep the router from stopping.
    ReleaseReplication();
    ClusterTest::TearDown();
  }

  void CreateRepository(const std::string& path) {
    const Error created = ClusterBuildTest::CreateRepository(path);
    ASSERT_FALSE(created) << created.Message();
    id_ = *rs_->GetRepositoryID(Context(), kVirtualStorage, path);
  }

  std::string Primary() { return rs_->GetRepositoryMetadata(Context(), id_)->Primary; }
  size_t IndexOf(const std::string& storage) {
    return std::find(kStorages.begin(), kStorages.end(), storage) - kStorages.begin();
  }
  std::string Replica(const std::string& storage) {
    return filepath::Join((*nodes_)[IndexOf(storage)].storage(), *rs_->GetReplicaPath(Context(), id_));
  }
  std::map<std::string, int64_t> Generations() {
    std::map<std::string, int64_t> out;
    for (const std::string& s : kStorages) out[s] = *rs_->GetGeneration(Context(), id_, s);
    return out;
  }
  // The targets of the jobs not yet done.
  std::multiset<std::string> OpenJobs() {
    auto rows = db_->QueryContext(
        Context(),
        "SELECT job->>'target_node_storage' FROM replication_queue WHERE state IN ('ready', 'in_progress', 'failed')",
        {});
    EXPECT_TRUE(rows) << rows.error().Message();
    std::multiset<std::string> out;
    while (rows && rows->Next()) {
      std::string target;
      EXPECT_FALSE(rows->Scan(&target));
      out.insert(target);
    }
    return out;
  }

  // The router's log records with the message, from the from-th record on.
  std::vector<nlohmann::json> Logged(const std::string& msg, size_t from = 0) {
    std::vector<nlohmann::json> out;
    const auto records = capture_->Records();
    for (size_t i = from; i < records.size(); ++i) {
      if (records[i].is_object() && records[i].value("msg", "") == msg) out.push_back(records[i]);
    }
    return out;
  }

  std::string Refs(const std::string& storage) { return GitOutput({"-C", Replica(storage), "for-each-ref"}); }

  // Holds the router's replication back until ReleaseReplication: taking a
  // job writes a row of the job-lock table, which nothing on the way of a
  // write does, so a share lock on that table stops the replication before
  // it takes a job and leaves everything else running.
  void HoldReplication() {
    auto tx = db_->BeginTx(Context());
    ASSERT_TRUE(tx) << tx.error().Message();
    auto locked = (*tx)->ExecContext(Context(), "LOCK TABLE replication_queue_job_lock IN SHARE MODE");
    ASSERT_TRUE(locked) << locked.error().Message();
    hold_ = std::move(*tx);
  }
  void ReleaseReplication() {
    if (hold_) {
      EXPECT_FALSE(hold_->Rollback());
    }
    hold_.reset();
  }
  // Waits until every replica is at want and no job is left, for up to two
  // minutes.
  void AwaitRepaired(int64_t want) {
    const std::map<std::string, int64_t> all = {{"ostrel-1", want}, {"ostrel-2", want}, {"ostrel-3", want}};
    // Nothing announces a finished job but the database: it is polled.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline && !(Generations() == all && OpenJobs().empty())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(Generations(), all) << capture_->Text();
    EXPECT_THAT(OpenJobs(), ::testing::IsEmpty());
  }

  int64_t id_ = 0;
  std::unique_ptr<k::wxsql::Tx> hold_;
};

// The vote test runs on a list of builds of its own (see below).
class VoteTest : public FailoverTest {};

TEST_P(VoteTest, SecondaryWithAMovedBranchLosesTheVoteAndIsRepaired) {
  CreateRepository("repo.git");
  const std::string primary = Primary();
  const std::string work = Work();
  const CommandRun first = Push(work, "repo.git");
  ASSERT_EQ(first.status, 0) << first.out;

  // Every transaction of the push: the primary votes with the weight of
  // both secondaries and one more, and all three committed.
  const auto registered = Logged("RegisterTransaction");
  ASSERT_FALSE(registered.empty()) << capture_->Text();
  for (const auto& r : registered) {
    std::map<std::string, int> weights;
    for (const auto& v : r.at("transaction.voters")) {
      weights[v.at("Name").get<std::string>()] = v.at("Votes").get<int>();
    }
    std::map<std::string, int> want = {{"ostrel-1", 1}, {"ostrel-2", 1}, {"ostrel-3", 1}};
    want[primary] = 3;
    EXPECT_EQ(weights, want) << r.dump();
  }
  auto completed = Logged("transaction completed");
  ASSERT_EQ(completed.size(), registered.size());
  for (const auto& r : completed) EXPECT_EQ(r.value("transaction.committed", ""), "3/3") << r.dump();
  EXPECT_EQ(Generations(), (std::map<std::string, int64_t>{{"ostrel-1", 1}, {"ostrel-2", 1}, {"ostrel-3", 1}}));

  // One secondary's pushed branch is moved to a commit of its own before
  // the next push: the push's update cannot apply there, so it loses the
  // vote. (A custom update hook would do nothing there: in a transaction
  // only the primary runs it.)
  const std::string rogue = kStorages[(IndexOf(primary) + 1) % 3];
  const std::string moved =
      GitOutput({"-C", Replica(rogue), "-c", "user.name=H", "-c", "user.email=h@example.com", "commit-tree", "-p",
           "refs/heads/main", "-m", "moved", "refs/heads/main^{tree}"});
  GitOutput({"-C", Replica(rogue), "update-ref", "refs/heads/main", moved});
  // The state the push leaves is looked at before the router repairs it.
  HoldReplication();
  const size_t mark = capture_->Records().size();
  Commit(work);
  const CommandRun second = Push(work, "repo.git");
  ASSERT_EQ(second.status, 0) << second.out;
  const std::string head = GitOutput({"-C", work, "rev-parse", "HEAD"});

  std::map<std::string, int64_t> want = {{"ostrel-1", 2}, {"ostrel-2", 2}, {"ostrel-3", 2}};
  want[rogue] = 1;
  EXPECT_EQ(Generations(), want);
  EXPECT_EQ(OpenJobs(), std::multiset<std::string>{rogue});
  EXPECT_EQ(GitOutput({"-C", Replica(primary), "rev-parse", "refs/heads/main"}), head);
  EXPECT_EQ(GitOutput({"-C", Replica(rogue), "rev-parse", "refs/heads/main"}), moved);
  completed = Logged("transaction completed", mark);
  ASSERT_FALSE(completed.empty()) << capture_->Text();
  EXPECT_EQ(completed.back().value("transaction.committed", ""), "2/3") << capture_->Text();

  ReleaseReplication();
  AwaitRepaired(2);
  EXPECT_EQ(Refs(rogue), Refs(primary));
  EXPECT_EQ(GitOutput({"-C", Replica(rogue), "rev-parse", "refs/heads/main"}), head);
}

TEST_P(FailoverTest, PrimaryKilledWhilePushingIsReplaced) {
  CreateRepository("repo.git");
  const std::string work = Work();
  const std::string old = Primary();
  std::vector<std::string> acknowledged;
  auto pushOne = [&] {
    Commit(work);
    const CommandRun ran = Push(work, "repo.git");
    if (ran.status == 0) acknowledged.push_back(GitOutput({"-C", work, "rev-parse", "HEAD"}));
    return ran;
  };
  for (int i = 0; i < 3; ++i) {
    const CommandRun ran = pushOne();
    ASSERT_EQ(ran.status, 0) << ran.out;
  }

  (*nodes_)[IndexOf(old)].Kill();
  // Writes fail until the cluster stops seeing the primary serving, then
  // one election replaces it and no write fails again.
  size_t failed = 0;
  const auto killed = std::chrono::steady_clock::now();
  const auto giveUp = killed + std::chrono::minutes(2);
  while (pushOne().status != 0) {
    ++failed;
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "no write succeeded after the kill\n" << capture_->Text();
  }
  const double outage = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  const size_t recovered = acknowledged.size();
  for (int i = 0; i < 3; ++i) {
    const CommandRun ran = pushOne();
    EXPECT_EQ(ran.status, 0) << ran.out;
  }
  EXPECT_EQ(acknowledged.size(), recovered + 3);
  EXPECT_GT(failed, 0u);
  RecordProperty("failed_pushes", static_cast<int>(failed));
  RecordProperty("outage_seconds", std::to_string(outage));

  const std::string primary = Primary();
  EXPECT_NE(primary, old);
  const auto elections = Logged("primary node changed");
  ASSERT_EQ(elections.size(), 1u) << capture_->Text();
  EXPECT_EQ(elections[0].value("previous_primary", ""), old);
  EXPECT_EQ(elections[0].value("current_primary", ""), primary);

  // Every acknowledged push is on the new primary; the killed server is
  // behind with a job.
  for (const std::string& commit : acknowledged) {
    EXPECT_EQ(RunCommand({testhelper::GitPath(), "-C", Replica(primary), "merge-base", "--is-ancestor", commit,
                          "refs/heads/main"})
                  .status,
              0)
        << commit;
  }
  EXPECT_EQ(GitOutput({"-C", Replica(primary), "rev-parse", "refs/heads/main"}), acknowledged.back());
  const int64_t generation = Generations()[primary];
  EXPECT_LT(Generations()[old], generation);
  EXPECT_TRUE(OpenJobs().contains(old));

  // Its jobs wait while it is down: the router replicates to healthy
  // servers only.
  (*nodes_)[IndexOf(old)].Restart();
  AwaitRepaired(generation);
  const std::string refs = Refs(primary);
  for (const std::string& s : kStorages) {
    EXPECT_EQ(Refs(s), refs) << s;
    GitOutput({"-C", Replica(s), "fsck", "--no-progress"});
  }
  EXPECT_THAT(refs, HasSubstr(acknowledged.back() + " commit\trefs/heads/main"));
}

INSTANTIATE_TEST_SUITE_P(Builds, FailoverTest, ::testing::Values("sha1-prev", "sha256-master"));
// Both object formats on the prev build, whose receive-pack gives every
// update a reference transaction of its own, and the master build, whose
// one transaction lists the rejected update to the hook too.
INSTANTIATE_TEST_SUITE_P(Builds, VoteTest, ::testing::Values("sha1-prev", "sha256-prev", "sha256-master"));

}  // namespace
}  // namespace ostrel::cli::kestrane
