// The router under the legacy "sql" election strategy, end to end: a running
// router before three real servers and a real database. One primary serves
// the whole virtual storage, elected through the database; repositories lie
// on every server under their relative path. The repository RPCs that the
// per-repository strategy answers itself go to the servers here; pushes vote
// on all three; a write to a repository the database does not hold goes to
// the primary alone and leaves no trace in the database; maintenance leaves
// out a primary that is not healthy; creations and removals touch only
// their own repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal.ostrel.h"
#include "internal/base/filepath.h"
#include "internal/cli/kestrane/clustertest/clustertest.h"
#include "internal/grpc/status/status.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/testhelper/ostrel/handled.h"
#include "objectpool.ostrel.h"
#include "repository.ostrel.h"

namespace ostrel::cli::kestrane {
namespace {

using ::ostrel::testhelper::CommandRun;
using ::ostrel::testhelper::GitOutput;
using testhelper::Handled;
using clustertest::kVirtualStorage;

namespace k = ::ostrel::kestrane;
using ::testing::Contains;
using ::testing::HasSubstr;
using Storages = std::vector<std::string>;

const Storages kStorages = {"ostrel-1", "ostrel-2", "ostrel-3"};
constexpr char kUntrackedWarning[] = "untracked repository: no generation recorded and no replication job queued";
// A pool path in the web application's form.
const std::string kPoolPath = "@pools/ab/cd/abcd" + std::string(60, '0') + ".git";
// How long a wait for the router's background work may take before the
// test gives up; only a bound on a failing test, never a measurement.
constexpr auto kGiveUp = std::chrono::seconds(60);

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Storages StringsOf(const nlohmann::json& list) {
  Storages out;
  if (list.is_array()) {
    for (const auto& v : list) out.push_back(v.get<std::string>());
  }
  return out;
}

// What the database and the servers' disks hold of one repository.
struct RepositoryState {
  int64_t id = 0;
  std::string replicaPath;
  std::map<std::string, int64_t> generations;
  std::map<std::string, bool> onDisk;
  bool operator==(const RepositoryState&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const RepositoryState& s) {
    os << "id " << s.id << " at " << s.replicaPath << ":";
    for (const auto& [storage, generation] : s.generations) {
      os << " " << storage << "=" << generation << (s.onDisk.at(storage) ? "" : " (not on disk)");
    }
    return os;
  }
};

// The parameter is "<hash>-<Git build>"; the cases without a push run on
// the default build alone.
class SQLStrategyTest : public clustertest::ClusterBuildTest {
 protected:
  void SetUp() override {
    StartCluster({.count = 3, .platform = true});
    k::config::Config cfg = RouterConfig();
    cfg.allow_legacy_electors = true;
    cfg.failover.election_strategy = "sql";
    cfg.failover.bootstrap_interval = Duration(0);
    cfg.failover.monitor_interval = 100 * kMillisecond;
    ASSERT_NO_FATAL_FAILURE(StartRouter(cfg, Background()));
    // A node takes part once three health checks in a row have passed.
    AwaitMaintenanceRoute(kStorages);
    primary_ = ElectedPrimary();
    ASSERT_FALSE(primary_.empty()) << capture_->Text();
    for (const std::string& s : kStorages) {
      if (s != primary_) secondaries_.push_back(s);
    }
  }

  // Whether the router runs its background tasks (replication among them).
  virtual bool Background() const { return false; }

  static Repository Repo(const std::string& path) {
    Repository r;
    r.set_storage_name(kVirtualStorage);
    r.set_relative_path(path);
    return r;
  }

  size_t IndexOf(const std::string& storage) const {
    return std::find(kStorages.begin(), kStorages.end(), storage) - kStorages.begin();
  }
  testhelper::OstrelProcess& Node(const std::string& storage) { return (*nodes_)[IndexOf(storage)]; }
  std::string OnNode(const std::string& storage, const std::string& path) const {
    return filepath::Join((*nodes_)[IndexOf(storage)].storage(), path);
  }
  double HandledOn(const Storages& storages, const std::string& method) {
    double sum = 0;
    for (const std::string& s : storages) sum += Handled(Node(s), method);
    return sum;
  }

  // The virtual storage's primary as the database names it.
  std::string ElectedPrimary() {
    std::string name;
    (void)db_->QueryRowContext(Context(),
                               "SELECT node_name FROM shard_primaries WHERE shard_name = $1 AND NOT demoted",
                               {std::string(kVirtualStorage)})
        .Scan(&name);
    return name;
  }

  // The record the router logged at the end of the first call of method
  // from the from-th record on, once written (after the call has ended).
  nlohmann::json AwaitFinished(const std::string& method, size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
    for (;;) {
      const auto records = capture_->Records();
      for (size_t i = from; i < records.size(); ++i) {
        const auto& r = records[i];
        if (r.is_object() && r.value("grpc.method", "") == method && r.contains("grpc.code")) return r;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no record of " << method << "\n" << capture_->Text();
        return nlohmann::json::object();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The route of that call, as the router's coordinator chose it; empty
  // when the call was not routed.
  nlohmann::json AwaitRoute(const std::string& method, size_t from) {
    return AwaitFinished(method, from).value("route", nlohmann::json::object());
  }

  // Waits until a maintenance call is routed to want: the nodes that the
  // router's node manager holds healthy, the primary first while it is.
  // The probe's repository exists nowhere, so the call changes nothing.
  void AwaitMaintenanceRoute(const Storages& want) {
    const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
    auto repos = NewRepositoryServiceClient(Dial());
    for (;;) {
      const size_t mark = capture_->Records().size();
      OptimizeRepositoryRequest req;
      *req.mutable_repository() = Repo("probe.git");
      (void)repos.OptimizeRepository(ClientContext(), req);
      if (StringsOf(AwaitRoute("OptimizeRepository", mark).value("storages", nlohmann::json())) == want) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the nodes did not become healthy\n" << capture_->Text();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Waits until the router's health checks have seen the storage fail:
  // from then on its node manager holds it unhealthy, as a node needs
  // three passing checks in a row.
  void AwaitUnhealthy(const std::string& storage) {
    const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
    for (;;) {
      bool failed = false;
      ASSERT_FALSE(db_->QueryRowContext(Context(),
                                        "SELECT COALESCE(bool_and(last_seen_active_at < last_contact_attempt_at), "
                                        "false) FROM node_status WHERE node_name = $1",
                                        {storage})
                       .Scan(&failed));
      if (failed) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the health checks did not see " << storage << " fail";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void CreateRepository(const std::string& path) {
    const Error created = ClusterBuildTest::CreateRepository(path);
    ASSERT_FALSE(created) << created.Message();
  }

  RepositoryState State(const std::string& path) {
    RepositoryState s;
    s.id = rs_->GetRepositoryID(Context(), kVirtualStorage, path).value_or(0);
    s.replicaPath = rs_->GetReplicaPath(Context(), s.id).value_or("");
    for (const std::string& storage : kStorages) {
      s.generations[storage] = rs_->GetGeneration(Context(), s.id, storage).value_or(-2);
      s.onDisk[storage] = Exists(OnNode(storage, path));
    }
    return s;
  }

  int64_t Count(const std::string& table) {
    int64_t n = -1;
    EXPECT_FALSE(db_->QueryRowContext(Context(), "SELECT COUNT(*) FROM " + table, {}).Scan(&n));
    return n;
  }

  // The jobs not yet done, as "<change> <target> <repository ID>".
  std::vector<std::string> OpenJobs() {
    auto rows = db_->QueryContext(Context(),
                                  "SELECT job->>'change', job->>'target_node_storage', job->>'repository_id' "
                                  "FROM replication_queue WHERE state IN ('ready', 'in_progress', 'failed') ORDER BY id",
                                  {});
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    while (rows && rows->Next()) {
      std::string change, target, id;
      EXPECT_FALSE(rows->Scan(&change, &target, &id));
      out.push_back(change + " " + target + " " + id);
    }
    return out;
  }

  std::string Main(const std::string& storage, const std::string& path) {
    return GitOutput({"-C", OnNode(storage, path), "rev-parse", "refs/heads/main"});
  }

  std::string primary_;
  Storages secondaries_;
};

class SQLStrategyPushTest : public SQLStrategyTest {};

// With its replication manager running.
class SQLStrategyRepairTest : public SQLStrategyTest {
 protected:
  bool Background() const override { return true; }
};

// The six repository RPCs reach the servers, which answer as they see their
// disks; the router's own answers would come from its database, which holds
// nothing here.
TEST_P(SQLStrategyTest, RepositoryRPCsAreProxied) {
  const std::string work = Work();
  for (const std::string& s : kStorages) GitOutput({"clone", "--quiet", "--bare", work, OnNode(s, "disk.git")});
  auto conn = Dial();
  auto repos = NewRepositoryServiceClient(conn);
  auto pools = NewObjectPoolServiceClient(conn);
  struct Case {
    std::string method;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"RepositoryExists",
       [&] {
         RepositoryExistsRequest req;
         *req.mutable_repository() = Repo("disk.git");
         auto resp = repos.RepositoryExists(ClientContext(), req);
         ASSERT_TRUE(resp) << resp.error().Message();
         EXPECT_TRUE(resp->exists());
       }},
      {"GetObjectPool",
       [&] {
         GetObjectPoolRequest req;
         *req.mutable_repository() = Repo("disk.git");
         auto resp = pools.GetObjectPool(ClientContext(), req);
         ASSERT_TRUE(resp) << resp.error().Message();
         EXPECT_FALSE(resp->has_object_pool());
       }},
      {"BackupRepository",
       [&] {
         BackupRepositoryRequest req;
         *req.mutable_repository() = Repo("disk.git");
         req.set_backup_id("b1");
         auto resp = repos.BackupRepository(ClientContext(), req);
         ASSERT_FALSE(resp);
         EXPECT_EQ(status::Code(resp.error()), codes::FailedPrecondition);
         EXPECT_THAT(resp.error().Message(), HasSubstr("server-side backups are not configured"));
       }},
      {"WalkRepos",
       [&] {
         WalkReposRequest req;
         req.set_storage_name(kVirtualStorage);
         auto stream = NewInternalOstrelClient(conn).WalkRepos(ClientContext(), req);
         ASSERT_TRUE(stream) << stream.error().Message();
         Storages paths;
         for (;;) {
           auto resp = stream->Recv();
           if (!resp) {
             EXPECT_TRUE(Is(resp.error(), ErrEOF)) << resp.error().Message();
             break;
           }
           paths.push_back(resp->relative_path());
         }
         EXPECT_THAT(paths, Contains("disk.git"));
       }},
      {"DeleteObjectPool",
       [&] {
         DeleteObjectPoolRequest req;
         *req.mutable_object_pool()->mutable_repository() = Repo(kPoolPath);
         auto resp = pools.DeleteObjectPool(ClientContext(), req);
         ASSERT_TRUE(resp) << resp.error().Message();
       }},
      {"RemoveRepository",
       [&] {
         RemoveRepositoryRequest req;
         *req.mutable_repository() = Repo("disk.git");
         auto resp = repos.RemoveRepository(ClientContext(), req);
         ASSERT_TRUE(resp) << resp.error().Message();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const double before = HandledOn(kStorages, c.method);
    const size_t mark = capture_->Records().size();
    c.call();
    const auto finished = AwaitFinished(c.method, mark);
    EXPECT_TRUE(finished.contains("route")) << finished.dump();
    EXPECT_EQ(HandledOn(kStorages, c.method), before + 1);
  }
  // The removal went to the primary alone: the database holds no replica
  // of the repository, so the others are not known to be up to date, and
  // nothing was recorded or queued for them.
  for (const std::string& s : kStorages) EXPECT_EQ(Exists(OnNode(s, "disk.git")), s != primary_) << s;
  EXPECT_EQ(capture_->WithMessage(kUntrackedWarning).size(), 2u);  // the removals of the pool and the repository
  EXPECT_EQ(Count("replication_queue"), 0);
  EXPECT_EQ(Count("repositories"), 0);
}

// A push to a repository created through the router votes on all three
// servers and lands on each.
TEST_P(SQLStrategyPushTest, PushLandsOnAllThree) {
  CreateRepository("repo.git");
  const RepositoryState created = State("repo.git");
  ASSERT_NE(created.id, 0);
  const std::string work = Work();
  const size_t mark = capture_->Records().size();
  const CommandRun pushed = Push(work, "repo.git");
  ASSERT_EQ(pushed.status, 0) << pushed.out;
  const auto route = AwaitRoute("SSHReceivePack", mark);
  EXPECT_EQ(route.value("repository_id", int64_t{0}), created.id);
  EXPECT_EQ(StringsOf(route.value("secondaries", nlohmann::json())), secondaries_);

  const std::string head = GitOutput({"-C", work, "rev-parse", "HEAD"});
  for (const std::string& s : kStorages) EXPECT_EQ(Main(s, "repo.git"), head) << s;
  const RepositoryState state = State("repo.git");
  for (const std::string& s : kStorages) EXPECT_EQ(state.generations.at(s), created.generations.at(s) + 1) << s;
  EXPECT_TRUE(OpenJobs().empty());
}

// A push to a repository that lies on the servers but that the database
// does not hold goes to the primary alone; nothing is recorded for it and
// no job repairs the others.
TEST_P(SQLStrategyPushTest, UntrackedRepositoryIsWrittenOnThePrimaryAlone) {
  const std::string work = Work();
  for (const std::string& s : kStorages) GitOutput({"clone", "--quiet", "--bare", work, OnNode(s, "untracked.git")});
  const std::string old = GitOutput({"-C", work, "rev-parse", "HEAD"});
  Commit(work);
  const size_t mark = capture_->Records().size();
  const CommandRun pushed = Push(work, "untracked.git");
  ASSERT_EQ(pushed.status, 0) << pushed.out;
  const auto route = AwaitRoute("SSHReceivePack", mark);
  EXPECT_EQ(route.value("repository_id", int64_t{-1}), 0);
  EXPECT_EQ(route.value("primary", nlohmann::json()).value("Storage", ""), primary_) << route.dump();
  EXPECT_TRUE(StringsOf(route.value("secondaries", nlohmann::json())).empty());
  EXPECT_EQ(StringsOf(route.value("replication_targets", nlohmann::json())), secondaries_);

  EXPECT_EQ(Main(primary_, "untracked.git"), GitOutput({"-C", work, "rev-parse", "HEAD"}));
  for (const std::string& s : secondaries_) EXPECT_EQ(Main(s, "untracked.git"), old) << s;
  const auto warned = capture_->WithMessage(kUntrackedWarning);
  ASSERT_EQ(warned.size(), 1u) << capture_->Text();
  EXPECT_EQ(warned[0].value("virtual_storage", ""), kVirtualStorage);
  EXPECT_EQ(warned[0].value("relative_path", ""), "untracked.git");
  EXPECT_EQ(Count("replication_queue"), 0);
  EXPECT_EQ(Count("repositories"), 0);
  EXPECT_EQ(Count("storage_repositories"), 0);
  EXPECT_EQ(Count("pending_transactions"), 0);
}

// A primary that the database still names but that the router's checks
// hold unhealthy is left out of maintenance; the healthy secondaries do it.
TEST_P(SQLStrategyTest, MaintenanceSkipsAnUnhealthyPrimary) {
  CreateRepository("repo.git");
  // Kept elected, as another router instance could have just elected it:
  // an election is not overturned before it is ten seconds old.
  ASSERT_TRUE(db_->ExecContext(Context(), "UPDATE shard_primaries SET elected_at = now() + INTERVAL '1 hour'", {}));
  Node(primary_).Kill();
  AwaitUnhealthy(primary_);

  const double before = HandledOn(secondaries_, "OptimizeRepository");
  const size_t mark = capture_->Records().size();
  OptimizeRepositoryRequest req;
  *req.mutable_repository() = Repo("repo.git");
  auto resp = NewRepositoryServiceClient(Dial()).OptimizeRepository(ClientContext(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(StringsOf(AwaitRoute("OptimizeRepository", mark).value("storages", nlohmann::json())), secondaries_);
  EXPECT_EQ(HandledOn(secondaries_, "OptimizeRepository"), before + 2);
  EXPECT_EQ(ElectedPrimary(), primary_);
}

// Every creation records its own repository, and a removal while a
// secondary is down takes only its own repository's replicas, the down
// one's by a job once it is back.
TEST_P(SQLStrategyRepairTest, CreationsAndRemovalLeaveOtherRepositoriesAlone) {
  CreateRepository("keep.git");
  const RepositoryState keep = State("keep.git");
  CreateRepository("a.git");
  CreateRepository("b.git");
  EXPECT_EQ(State("keep.git"), keep);
  const RepositoryState a = State("a.git"), b = State("b.git");
  for (const RepositoryState* s : {&keep, &a, &b}) {
    EXPECT_NE(s->id, 0);
    for (const std::string& storage : kStorages) {
      EXPECT_TRUE(s->onDisk.at(storage)) << storage;
      EXPECT_EQ(s->generations.at(storage), 0) << storage;
    }
  }
  EXPECT_NE(a.id, keep.id);
  EXPECT_NE(b.id, keep.id);
  EXPECT_NE(a.id, b.id);

  const std::string down = secondaries_.back();
  Node(down).Kill();
  AwaitUnhealthy(down);
  RemoveRepositoryRequest req;
  *req.mutable_repository() = Repo("a.git");
  auto resp = NewRepositoryServiceClient(Dial()).RemoveRepository(ClientContext(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  for (const std::string& s : kStorages) EXPECT_EQ(Exists(OnNode(s, "a.git")), s == down) << s;
  EXPECT_EQ(OpenJobs(), std::vector<std::string>{"delete " + down + " " + std::to_string(a.id)});
  EXPECT_EQ(State("keep.git"), keep);
  EXPECT_EQ(State("b.git"), b);

  // Back and healthy again, the down server gets its job done.
  Node(down).Restart();
  const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
  while (!OpenJobs().empty() || Exists(OnNode(down, "a.git"))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the removal was not replicated\n" << capture_->Text();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(State("keep.git"), keep);
  EXPECT_EQ(State("b.git"), b);
}

INSTANTIATE_TEST_SUITE_P(Builds, SQLStrategyTest, ::testing::Values("sha1-prev"));
INSTANTIATE_TEST_SUITE_P(Builds, SQLStrategyRepairTest, ::testing::Values("sha1-prev"));
INSTANTIATE_TEST_SUITE_P(Builds, SQLStrategyPushTest, ::testing::Values("sha1-prev", "sha256-master"));

}  // namespace
}  // namespace ostrel::cli::kestrane
