// The default replicator against three real servers holding real
// repositories, with the router's records in a real database.
#include "internal/kestrane/replicator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/os.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/status/status.h"
#include "internal/kestrane/kestranetest/servers_fixture.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"
#include "objectpool.ostrel.h"
#include "repository.ostrel.h"

namespace ostrel::kestrane {
namespace {

constexpr char kToken[] = "the-nodes-secret";

// A history with a branch and with references that servers keep from
// clients: the replica must carry them and their objects too.
const std::string kHistory = std::string(kestranetest::kMainCommit) + std::string(kestranetest::kKeptCommit) +
                             "commit refs/remotes/origin/feature\n"
                             "committer Jane Doe <jane@example.com> 1700000200 +0000\n"
                             "data 8\nfeature\n"
                             "from :1\n"
                             "M 644 inline feature\n"
                             "data 8\nfeature\n"
                             "\n"
                             "commit refs/tmp/scratch\n"
                             "committer Jane Doe <jane@example.com> 1700000300 +0000\n"
                             "data 8\nscratch\n"
                             "from :1\n"
                             "M 644 inline scratch\n"
                             "data 8\nscratch\n"
                             "\n";

// Pool paths: what the servers accept as pools.
const std::string kPoolP = "@pools/ab/cd/abcd" + std::string(60, 'e') + ".git";
const std::string kPoolQ = "@pools/12/34/1234" + std::string(60, 'f') + ".git";

// Three servers "ostrel-1" to "ostrel-3" with one token behind the virtual
// storage "vs", the router's records on a fresh database, and the
// replicator over them. The parameter is the servers' Git build and the
// repositories' object format.
class ReplicatorTest : public ::testing::TestWithParam<std::tuple<std::string, std::string>>,
                       public kestranetest::ServersFixture {
 protected:
  ReplicatorTest()
      : ServersFixture(std::get<0>(GetParam()), {.count = 3, .token = kToken}),
        store_(std::make_shared<datastore::PostgresRepositoryStore>(
            db_, datastore::ConfiguredStorages{{"vs", {"ostrel-1", "ostrel-2", "ostrel-3"}}})),
        replicator_(store_, logs_->Logger()) {}
  ~ReplicatorTest() override {
    // The token travels only in the calls' metadata.
    EXPECT_EQ(logs_->Text().find(kToken), std::string::npos) << logs_->Text();
  }

  const std::string& format() const { return std::get<1>(GetParam()); }

  void Repository(size_t server, const std::string& relative_path) {
    InitRepository(server, relative_path, format(), kHistory);
  }

  std::string Checksum(size_t server, const std::string& relative_path) {
    CalculateChecksumRequest req;
    req.mutable_repository()->set_storage_name(Node(server).Storage);
    req.mutable_repository()->set_relative_path(relative_path);
    auto resp = RepositoryServiceClient(Node(server).Connection).CalculateChecksum(ctx_, req);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? resp->checksum() : "";
  }

  // Records the repository with ostrel-1 as its primary and the given
  // replicas' generations.
  void Record(int64_t id, const std::string& relative_path, const std::map<std::string, int64_t>& generations) {
    ASSERT_FALSE(store_->CreateRepository(ctx_, id, "vs", relative_path, relative_path, "ostrel-1", {}, {}, true,
                                          false));
    if (!generations.contains("ostrel-1")) {
      ASSERT_FALSE(store_->DeleteReplica(ctx_, id, "ostrel-1"));
    }
    for (const auto& [storage, generation] : generations) {
      ASSERT_FALSE(store_->SetGeneration(ctx_, id, storage, relative_path, generation));
    }
  }
  int64_t Generation(int64_t id, const std::string& storage) {
    auto g = store_->GetGeneration(ctx_, id, storage);
    EXPECT_TRUE(g) << g.error().Message();
    return g.value_or(-2);
  }

  datastore::ReplicationEvent Job(int64_t id, const std::string& relative_path, size_t source, size_t target,
                                  const datastore::ChangeType& change = datastore::UpdateRepo) {
    datastore::ReplicationEvent event;
    event.Job = {.RepositoryID = id,
                 .ReplicaPath = relative_path,
                 .Change = change,
                 .RelativePath = relative_path,
                 .TargetNodeStorage = "ostrel-" + std::to_string(target + 1),
                 .SourceNodeStorage = "ostrel-" + std::to_string(source + 1),
                 .VirtualStorage = "vs"};
    return event;
  }

  // What the replication manager does: the source's server in the
  // outgoing metadata.
  Error Replicate(const datastore::ReplicationEvent& event, size_t source, size_t target) {
    const Context ctx = storages::InjectOstrelServers(ctx_, Node(source).Storage, Node(source).Address, kToken);
    return replicator_.Replicate(ctx, event, Node(source).Connection, Node(target).Connection);
  }
  Error Destroy(const datastore::ReplicationEvent& event, size_t target) {
    return replicator_.Destroy(ctx_, event, Node(target).Connection);
  }

  // A pool made from origin.git on the server.
  void Pool(size_t server, const std::string& pool) {
    CreateObjectPoolRequest req;
    req.mutable_object_pool()->mutable_repository()->set_storage_name(Node(server).Storage);
    req.mutable_object_pool()->mutable_repository()->set_relative_path(pool);
    req.mutable_origin()->set_storage_name(Node(server).Storage);
    req.mutable_origin()->set_relative_path("origin.git");
    auto resp = ObjectPoolServiceClient(Node(server).Connection).CreateObjectPool(ctx_, req);
    ASSERT_TRUE(resp) << resp.error().Message();
  }
  void Link(size_t server, const std::string& relative_path, const std::string& pool) {
    LinkRepositoryToObjectPoolRequest req;
    req.mutable_object_pool()->mutable_repository()->set_storage_name(Node(server).Storage);
    req.mutable_object_pool()->mutable_repository()->set_relative_path(pool);
    req.mutable_repository()->set_storage_name(Node(server).Storage);
    req.mutable_repository()->set_relative_path(relative_path);
    auto resp = ObjectPoolServiceClient(Node(server).Connection).LinkRepositoryToObjectPool(ctx_, req);
    ASSERT_TRUE(resp) << resp.error().Message();
  }
  // The pool the replica's alternates file leads to: "" without the file,
  // else the path it names, relative to the storage.
  std::string Alternates(size_t server, const std::string& relative_path) {
    auto text = os::ReadFile(Path(server, relative_path) + "/objects/info/alternates");
    if (!text) return "";
    std::string line = *text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    for (const std::string& pool : {kPoolP, kPoolQ}) {
      if (line.ends_with(pool + "/objects")) return pool;
    }
    return line;
  }

  std::shared_ptr<datastore::PostgresRepositoryStore> store_;
  defaultReplicator replicator_;
};

// A missing target is copied with every reference, hidden ones included,
// and recorded at the source's generation.
TEST_P(ReplicatorTest, CopiesTheSourceAndRecordsItsGeneration) {
  Repository(0, "repo.git");
  Record(1, "repo.git", {{"ostrel-1", 3}});
  // An outdated target is brought up to date as well.
  Repository(2, "repo.git");
  Git({"-C", Path(2, "repo.git"), "update-ref", "-d", "refs/retained/kept"});
  ASSERT_FALSE(store_->SetGeneration(ctx_, 1, "ostrel-3", "repo.git", 1));

  for (size_t target : {1, 2}) {
    ASSERT_FALSE(Replicate(Job(1, "repo.git", 0, target), 0, target));
    Git({"-C", Path(target, "repo.git"), "fsck", "--strict", "--no-dangling"});
    EXPECT_EQ(Refs(target, "repo.git"), Refs(0, "repo.git"));
    EXPECT_NE(Refs(target, "repo.git").find(" refs/retained/kept"), std::string::npos);
    EXPECT_EQ(Checksum(target, "repo.git"), Checksum(0, "repo.git"));
    EXPECT_EQ(Git({"-C", Path(target, "repo.git"), "rev-parse", "--show-object-format"}), format() + "\n");
    EXPECT_EQ(Generation(1, "ostrel-" + std::to_string(target + 1)), 3);
  }
  auto consistent = store_->GetConsistentStoragesByRepositoryID(ctx_, 1);
  ASSERT_TRUE(consistent) << consistent.error().Message();
  EXPECT_EQ(consistent->Storages.Len(), 3u);
}

// A target that is not behind is left alone: no call reaches its server.
// Without a source record the copy runs but records nothing.
TEST_P(ReplicatorTest, Generations) {
  struct Case {
    std::string name;
    std::map<std::string, int64_t> generations;
    bool copied;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"same", {{"ostrel-1", 5}, {"ostrel-2", 5}}, false,
       "target repository already on the same generation, skipping replication job"},
      {"newer", {{"ostrel-1", 5}, {"ostrel-2", 6}}, false, "repository downgrade prevented"},
      {"unknown", {}, true, ""},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.name + ".git";
    Repository(0, path);
    Record(++id, path, c.generations);
    ASSERT_FALSE(Replicate(Job(id, path, 0, 1), 0, 1));
    EXPECT_EQ(Exists(1, path), c.copied);
    const int64_t want = c.generations.contains("ostrel-2") ? c.generations.at("ostrel-2") : -1;
    EXPECT_EQ(Generation(id, "ostrel-2"), want);
    if (!c.logged.empty()) {
      const auto records = logs_->WithMessage(c.logged);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].value("level", ""), "info");
      EXPECT_EQ(records[0].value("virtual_storage", ""), "vs");
      EXPECT_EQ(records[0].value("replication_job_source", ""), "ostrel-1");
      EXPECT_EQ(records[0].value("replication_job_target", ""), "ostrel-2");
      EXPECT_EQ(records[0].value("correlation_id", "-"), "");
      EXPECT_NE(records[0].value("error", ""), "");
    }
  }
}

// A source that is no repository loses its record; other failures of the
// copy fail the job and change no record.
TEST_P(ReplicatorTest, FailedCopies) {
  Record(1, "gone.git", {{"ostrel-1", 2}, {"ostrel-3", 1}});
  ASSERT_FALSE(Replicate(Job(1, "gone.git", 0, 1), 0, 1));
  EXPECT_EQ(Generation(1, "ostrel-1"), -1);
  EXPECT_EQ(Generation(1, "ostrel-3"), 1);
  EXPECT_EQ(logs_->WithMessage("invalid repository record removed").size(), 1u);

  Repository(0, "repo.git");
  Record(2, "repo.git", {{"ostrel-1", 2}});
  // The target cannot reach the source without its server in the metadata.
  Error err = replicator_.Replicate(ctx_, Job(2, "repo.git", 0, 1), Node(0).Connection, Node(1).Connection);
  EXPECT_TRUE(err.Message().starts_with("failed to create repository: ")) << err.Message();
  // A storage the target server does not serve.
  datastore::ReplicationEvent elsewhere = Job(2, "repo.git", 0, 1);
  elsewhere.Job.TargetNodeStorage = "ostrel-9";
  err = Replicate(elsewhere, 0, 1);
  EXPECT_TRUE(err.Message().starts_with("failed to create repository: ")) << err.Message();
  EXPECT_EQ(Generation(2, "ostrel-1"), 2);
  EXPECT_EQ(Generation(2, "ostrel-2"), -1);
  EXPECT_FALSE(Exists(1, "repo.git"));

  // A failing store: the generation look-up.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  err = replicator_.Replicate(cancelled, Job(2, "repo.git", 0, 1), Node(0).Connection, Node(1).Connection);
  EXPECT_TRUE(err.Message().starts_with("get replicated generation: ")) << err.Message();
}

// The target ends in the source's pool, whatever it was in before.
TEST_P(ReplicatorTest, ObjectPools) {
  for (size_t server : {0, 1}) {
    Repository(server, "origin.git");
    Pool(server, kPoolP);
    Pool(server, kPoolQ);
  }
  struct Case {
    std::string name, source_pool;
    bool target_exists;
    std::string target_pool;
  };
  const std::vector<Case> cases = {
      {"into-p", kPoolP, false, ""},
      {"out-of-q", "", true, kPoolQ},
      {"q-to-p", kPoolP, true, kPoolQ},
      {"both-p", kPoolP, true, kPoolP},
      {"neither", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.name + ".git";
    Git({"clone", "--quiet", "--bare", "--no-local", Path(0, "origin.git"), Path(0, path)});
    if (!c.source_pool.empty()) Link(0, path, c.source_pool);
    if (c.target_exists) {
      Git({"clone", "--quiet", "--bare", "--no-local", Path(1, "origin.git"), Path(1, path)});
      if (!c.target_pool.empty()) Link(1, path, c.target_pool);
    }
    ASSERT_FALSE(Replicate(Job(0, path, 0, 1), 0, 1));
    EXPECT_EQ(Alternates(1, path), c.source_pool);
    Git({"-C", Path(1, path), "fsck", "--no-dangling"});
    EXPECT_EQ(Refs(1, path), Refs(0, path));
  }
}

// A removed replica loses its record; a replica without a record is still
// removed; a replica the server cannot remove keeps its record.
TEST_P(ReplicatorTest, Destroy) {
  Repository(1, "repo.git");
  Record(1, "repo.git", {{"ostrel-1", 1}, {"ostrel-2", 1}});
  ASSERT_FALSE(Destroy(Job(1, "repo.git", 0, 1, datastore::DeleteReplica), 1));
  EXPECT_FALSE(Exists(1, "repo.git"));
  EXPECT_EQ(Generation(1, "ostrel-2"), -1);
  EXPECT_EQ(Generation(1, "ostrel-1"), 1);

  Repository(2, "repo.git");
  ASSERT_FALSE(Destroy(Job(1, "repo.git", 0, 2, datastore::DeleteRepo), 2));
  EXPECT_FALSE(Exists(2, "repo.git"));
  const auto records = logs_->WithMessage("deleted repository did not have a store entry");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value("level", ""), "info");
  EXPECT_EQ(records[0].value("error", ""), "no rows were affected by the query");

  Record(2, "missing.git", {{"ostrel-1", 1}, {"ostrel-2", 1}});
  Error err = Destroy(Job(2, "missing.git", 0, 1, datastore::DeleteReplica), 1);
  EXPECT_TRUE(err) << "removing a missing replica succeeded";
  EXPECT_EQ(Generation(2, "ostrel-2"), 1);
}

INSTANTIATE_TEST_SUITE_P(Builds, ReplicatorTest,
                         ::testing::Combine(::testing::Values("prev", "master"), ::testing::Values("sha1", "sha256")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

}  // namespace
}  // namespace ostrel::kestrane
