// Writes through a running router before three real servers and a real
// database: repositories created on every replica, pushes voted on by all
// three and recorded as the generations the database holds afterwards,
// failures that leave replicas behind with a replication job, and the
// calls that reach the primary alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/cli/kestrane/clustertest/clustertest.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/storage/metadata.h"
#include "internal/ostrel/storage/servers.h"
#include "objectpool.ostrel.h"
#include "repository.ostrel.h"

namespace ostrel::cli::kestrane {
namespace {

using ::ostrel::testhelper::CommandRun;
using ::ostrel::testhelper::GitOutput;
using clustertest::kNodeToken;
using clustertest::kVirtualStorage;

namespace k = ::ostrel::kestrane;
using ::testing::HasSubstr;

// The stream is a temporary, so the file is flushed and closed before its mode changes. An
// existing file is overwritten.
void WriteFile(const std::string& path, const std::string& content, std::filesystem::perms mode) {
  std::ofstream(path, std::ios::binary) << content;
  std::filesystem::permissions(path, mode);
}

// One row of the replication queue, as Jobs() reads it. The correlation ID is empty when the row's
// metadata has none.
struct Job {
  std::string target, source, change, correlationID, state;
};

// The parameter is "<hash>-<Git build>".
class WritesTest : public clustertest::ClusterBuildTest {
 protected:
  // The servers start before the router that is to use them. background_ is read here, so a
  // derived fixture has to set it in its constructor. The ASSERT around StartRouter is needed
  // because a fatal failure inside a helper returns from that helper only.
  void SetUp() override {
    StartCluster({.count = 3, .platform = true});
    ASSERT_NO_FATAL_FAILURE(StartRouter(RouterConfig(), background_));
    conn_ = Dial();
  }

  // A failed lookup is recorded as a test failure and gives 0, so the caller goes on instead of
  // reading a missing value.
  int64_t RepositoryID(const std::string& path) {
    auto id = rs_->GetRepositoryID(Context(), kVirtualStorage, path);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  std::string ReplicaPath(const std::string& path) {
    auto replica = rs_->GetReplicaPath(Context(), RepositoryID(path));
    EXPECT_TRUE(replica);
    return replica.value_or("");
  }

  // Each server's replica of the repository at path, in server order.
  std::vector<std::string> Replicas(const std::string& path) {
    std::vector<std::string> out;
    // One replica path is joined to each server's storage root, so entry i belongs to node i, and
    // the tests index the result that way. The path comes from the router's records: the directory
    // itself need not exist.
    for (size_t i = 0; i < nodes_->size(); ++i) out.push_back(filepath::Join((*nodes_)[i].storage(), ReplicaPath(path)));
    return out;
  }

  // Keyed by storage name, so a test can compare the whole map with All() and a mismatch shows
  // each storage. A server that was killed is still listed, with the generation recorded for it.
  std::map<std::string, int64_t> Generations(const std::string& path) {
    std::map<std::string, int64_t> out;
    const int64_t id = RepositoryID(path);
    for (size_t i = 0; i < nodes_->size(); ++i) {
      const std::string s = (*nodes_)[i].storageName();
      out[s] = *rs_->GetGeneration(Context(), id, s);
    }
    return out;
  }

  // The names must match the storages of the three servers that SetUp starts.
  std::map<std::string, int64_t> All(int64_t generation) {
    return {{"ostrel-1", generation}, {"ostrel-2", generation}, {"ostrel-3", generation}};
  }

  // Gives an empty string on failure, which IndexOf then reports as an unknown storage.
  std::string Primary(const std::string& path) {
    auto md = rs_->GetRepositoryMetadata(Context(), RepositoryID(path));
    EXPECT_TRUE(md);
    return md ? md->Primary : "";
  }

  // A function that returns a value cannot use a fatal assertion, so an unknown name adds a
  // failure and the test continues with node 0.
  size_t IndexOf(const std::string& storage) {
    for (size_t i = 0; i < nodes_->size(); ++i) {
      if ((*nodes_)[i].storageName() == storage) return i;
    }
    ADD_FAILURE() << storage;
    return 0;
  }

  std::vector<Job> Jobs() {
    // Takes the jobs of every state, oldest first. COALESCE turns a missing correlation ID into an
    // empty string, so Scan has a text to store.
    auto rows = db_->QueryContext(Context(),
                                  "SELECT job->>'target_node_storage', job->>'source_node_storage', job->>'change', "
                                  "COALESCE(meta->>'correlation_id', ''), state FROM replication_queue ORDER BY id",
                                  {});
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<Job> out;
    // After a failed query the test of rows keeps the loop from running, and the result is empty.
    while (rows && rows->Next()) {
      Job j;
      // An Error converts to true when it holds a failure, so EXPECT_FALSE is the check for
      // success; a Result is the other way round.
      EXPECT_FALSE(rows->Scan(&j.target, &j.source, &j.change, &j.correlationID, &j.state));
      out.push_back(j);
    }
    return out;
  }

  int64_t PendingRecords() {
    // Starts at -1 so that a failed query cannot pass for an empty table.
    int64_t n = -1;
    EXPECT_FALSE(db_->QueryRowContext(Context(), "SELECT COUNT(*) FROM pending_transactions", {}).Scan(&n));
    return n;
  }

  // A work tree with one commit of a file of size bytes of random data.
  std::string Work(const std::string& name, size_t size = 10) {
    const std::string work = dir_.Join(name);
    clustertest::InitWorkTree(work, Hash());
    Commit(work, size, "first");
    return work;
  }
  void Commit(const std::string& work, size_t size, const std::string& message) {
    std::string data(size, '\0');
    // The seed makes the bytes repeatable, yet different between commits: 10 bytes with "first"
    // give seed 15, with "second" 16. Two commits of equal size whose messages are equally long
    // would get the same data, leaving the second nothing to commit. Random bytes hardly compress,
    // so the pack is about as large as the file.
    std::mt19937_64 random(size + message.size());
    for (char& c : data) c = static_cast<char>(random());
    clustertest::CommitFile(work, "data.bin", data, message);
  }

  // The repository's references, the same on every listed replica.
  std::string RefsEverywhere(const std::vector<std::string>& replicas) {
    // The first replica is the yardstick for the others, so the list must not be empty.
    const std::string refs = GitOutput({"-C", replicas.front(), "for-each-ref"});
    for (const std::string& r : replicas) {
      EXPECT_EQ(GitOutput({"-C", r, "for-each-ref"}), refs) << r;
      GitOutput({"-C", r, "fsck", "--no-progress"});
    }
    return refs;
  }

  // Kills the victim's server once its receive-pack runs, while a pack
  // streams in; the thread ends when it did or after a minute.
  std::thread KillDuringReceivePack(size_t victim) {
    // The pid is taken on the calling thread, before the push starts. The caller must join the
    // thread before it looks at the victim's state. Since the loop may also end at its deadline
    // without a kill, the tests check afterwards that the server is down.
    return std::thread([this, victim, victimPid = (*nodes_)[victim].pid()] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
          std::string stat;
          // Entries of /proc that are not processes, and processes that have just gone, leave the
          // text empty and are skipped below.
          if (auto text = os::ReadFile(filepath::Join(entry.path().string(), "stat"))) stat = *text;
          // The stat line reads like "4711 (git) S 4242 ...". The name in parentheses may itself
          // hold spaces or parentheses, so the fields are parsed after the last closing one: here
          // state S and parent 4242.
          const size_t close = stat.rfind(')');
          if (close == std::string::npos || stat.find("(git") == std::string::npos) continue;
          int ppid = 0;
          char state = 0;
          // Only children of the victim's server count: the other servers run receive-pack for the
          // same push.
          if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != victimPid) continue;
          // The arguments are separated by NUL bytes, which a std::string search passes over. A
          // process that ended since its stat was read gives an empty text and is skipped.
          const std::string cmdline = os::ReadFile(filepath::Join(entry.path().string(), "cmdline")).value_or("");
          if (cmdline.find("receive-pack") == std::string::npos) continue;
          (*nodes_)[victim].Kill();
          return;
        }
        // Nothing announces a new process: /proc is polled.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  // The write path's own bookkeeping is looked at before replication could
  // act on it: the background tasks run only where a fixture asks for them.
  bool background_ = false;
  // Dialed in SetUp; a test that starts another router has to dial again.
  std::shared_ptr<rpc::ClientConn> conn_;
};

TEST_P(WritesTest, CreateThenPushLandsOnEveryReplica) {
  ASSERT_FALSE(CreateRepository("repo.git"));
  const int64_t id = RepositoryID("repo.git");
  // The directory on disk follows from the repository's ID, not from the path the client asked
  // for.
  EXPECT_EQ(ReplicaPath("repo.git"), storages::DeriveReplicaPath(id));
  // Creation records generation 0 on all three, so the first push below brings them to 1.
  EXPECT_EQ(Generations("repo.git"), All(0));
  for (const std::string& replica : Replicas("repo.git")) {
    EXPECT_EQ(GitOutput({"-C", replica, "rev-parse", "--show-object-format"}), Hash()) << replica;
  }
  auto again = CreateRepository("repo.git");
  EXPECT_EQ(status::Code(again), codes::AlreadyExists) << again.Message();

  const std::string work = Work("work");
  const CommandRun pushed = Push(work, "repo.git");
  ASSERT_EQ(pushed.status, 0) << pushed.out;
  const std::string refs = RefsEverywhere(Replicas("repo.git"));
  // A line of for-each-ref is the object ID, a space, the type, a tab and the reference name.
  EXPECT_THAT(refs, HasSubstr(GitOutput({"-C", work, "rev-parse", "HEAD"}) + " commit\trefs/heads/main"));
  EXPECT_EQ(Generations("repo.git"), All(1));
  EXPECT_EQ(PendingRecords(), 0);
  EXPECT_TRUE(Jobs().empty());

  // A push the primary's pre-receive hook refuses changes nothing anywhere.
  for (const std::string& replica : Replicas("repo.git")) {
    const std::string hooks = filepath::Join(replica, "custom_hooks");
    ASSERT_FALSE(os::MkdirAll(hooks, 0755));
    // The hook reads all its input before it fails, so git does not write into a closed pipe. It
    // goes into every replica, so the test need not know which one is the primary.
    WriteFile(filepath::Join(hooks, "pre-receive"), "#!/bin/sh\ncat >/dev/null\necho refused by policy >&2\nexit 3\n",
              std::filesystem::perms(0755));
  }
  Commit(work, 10, "second");
  const CommandRun refused = Push(work, "repo.git");
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.out, HasSubstr("refused by policy"));
  // The references are compared with the text taken before the refused push, on all three
  // replicas.
  EXPECT_EQ(RefsEverywhere(Replicas("repo.git")), refs);
  EXPECT_EQ(Generations("repo.git"), All(1));
  EXPECT_TRUE(Jobs().empty());
  EXPECT_EQ(PendingRecords(), 0);
}

TEST_P(WritesTest, SecondaryKilledMidPushStaysBehindWithOneJob) {
  ASSERT_FALSE(CreateRepository("repo.git"));
  const std::string primary = Primary("repo.git");
  // The node after the primary, wrapping round: for a primary at index 2 it is (2 + 1) % 3 = 0.
  // With three nodes this is never the primary itself.
  const size_t victim = (IndexOf(primary) + 1) % nodes_->size();
  const std::string victimStorage = (*nodes_)[victim].storageName();
  // 48 << 20 is 48 MiB. Data of this size that hardly compresses keeps receive-pack busy long
  // enough for the polling thread to find it.
  const std::string work = Work("work", 48 << 20);
  std::thread killer = KillDuringReceivePack(victim);
  const CommandRun pushed = Push(work, "repo.git");
  // Joined before the first assertion that follows: a failing ASSERT would return, and destroying
  // a thread that is still joinable ends the whole test program.
  killer.join();
  ASSERT_EQ(pushed.status, 0) << pushed.out;
  ASSERT_FALSE((*nodes_)[victim].running());

  std::vector<std::string> survivors;
  std::map<std::string, int64_t> want;
  for (size_t i = 0; i < nodes_->size(); ++i) {
    if (i == victim) continue;
    survivors.push_back(Replicas("repo.git")[i]);
    want[(*nodes_)[i].storageName()] = 1;
  }
  // The victim missed the push, so its record stays at the generation that creation gave it.
  want[victimStorage] = 0;
  EXPECT_THAT(RefsEverywhere(survivors), HasSubstr(GitOutput({"-C", work, "rev-parse", "HEAD"})));
  EXPECT_EQ(Generations("repo.git"), want);
  auto jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].target, victimStorage);
  EXPECT_EQ(jobs[0].source, primary);
  EXPECT_EQ(jobs[0].change, "update");
  // The job is still waiting because this fixture runs without the background tasks that would
  // take it up.
  EXPECT_EQ(jobs[0].state, "ready");
  // The push's own correlation ID, as the router logged the call.
  bool logged = false;
  for (const auto& record : capture_->Records()) {
    // The type is tested first, since value() throws on JSON that is not an object. Method and ID
    // must match in the same record.
    if (record.is_object() && record.value("grpc.method", "") == "SSHReceivePack" &&
        record.value("correlation_id", "") == jobs[0].correlationID) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged) << jobs[0].correlationID << "\n" << capture_->Text();

  // The next push leaves it behind again, without a second job.
  Commit(work, 10, "second");
  const CommandRun next = Push(work, "repo.git");
  ASSERT_EQ(next.status, 0) << next.out;
  // The two indices after the victim are the survivors: for victim 1 they are 2 and 0. The
  // victim's entry in want remains 0.
  want[(*nodes_)[(victim + 1) % 3].storageName()] = 2;
  want[(*nodes_)[(victim + 2) % 3].storageName()] = 2;
  EXPECT_EQ(Generations("repo.git"), want);
  EXPECT_EQ(Jobs().size(), 1u);
}

TEST_P(WritesTest, PostReceiveWaitsForTheRecordedOutcome) {
  ASSERT_FALSE(CreateRepository("repo.git"));
  const std::string work = Work("work");
  const std::string flag = featureflag::KestranePostReceiveSignal.MetadataKey();
  auto postReceives = [&] {
    size_t n = 0;
    for (const auto& r : platform_.received()) n += r.path == "/api/v1/internal/post_receive";
    return n;
  };
  const CommandRun pushed = Push(work, "repo.git", flag);
  ASSERT_EQ(pushed.status, 0) << pushed.out;
  EXPECT_EQ(postReceives(), 1u);
  // Recorded when the committed phase concluded: the primary is up to date,
  // and a secondary whose committed vote had not come yet is left for
  // replication.
  const std::string primary = Primary("repo.git");
  const std::map<std::string, int64_t> recorded = Generations("repo.git");
  std::set<std::string> queued;
  for (const Job& j : Jobs()) queued.insert(j.target);
  for (const auto& [storage, generation] : recorded) {
    // Generation 1 is accepted on any storage. Generation 0 is accepted only on a secondary that
    // also has a job queued for it.
    EXPECT_TRUE(generation == 1 || (storage != primary && generation == 0 && queued.contains(storage))) << storage;
  }

  // The database refuses the generation update: the primary's hook is told
  // the router's work failed and does not report the push.
  ASSERT_TRUE(db_->ExecContext(Context(),
                                "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                                "$$ BEGIN RAISE EXCEPTION 'refused by test'; END $$",
                                {}));
  // The trigger fires on updates of the repositories table only, so the reads that Generations()
  // makes below still work.
  ASSERT_TRUE(db_->ExecContext(
      Context(), "CREATE TRIGGER refuse BEFORE UPDATE ON repositories FOR EACH ROW EXECUTE FUNCTION refuse()", {}));
  Commit(work, 10, "second");
  const CommandRun failed = Push(work, "repo.git", flag);
  EXPECT_NE(failed.status, 0);
  EXPECT_THAT(failed.out, HasSubstr("increment generation"));
  EXPECT_THAT(failed.out, HasSubstr("Kestrane post-transaction work failed"));
  // Still the one call from the first push: the hook did not report the failed one.
  EXPECT_EQ(postReceives(), 1u);
  // Compared with the recorded map and not with All(1), because a secondary may have been at 0
  // after the first push.
  EXPECT_EQ(Generations("repo.git"), recorded);
}

TEST_P(WritesTest, ObjectPoolOnThePrimaryAloneAndRetriedAfterAFailure) {
  ASSERT_FALSE(CreateRepository("origin.git"));
  ASSERT_EQ(Push(Work("work"), "origin.git").status, 0);
  const std::string primary = Primary("origin.git");
  // Resolved before the directory is moved, so the same path serves to move it away and back.
  const std::string origin = Replicas("origin.git")[IndexOf(primary)];

  CreateObjectPoolRequest req;
  req.mutable_object_pool()->mutable_repository()->set_storage_name(kVirtualStorage);
  req.mutable_object_pool()->mutable_repository()->set_relative_path(
      "@pools/ab/cd/abcd000000000000000000000000000000000000000000000000000000000000.git");
  req.mutable_origin()->set_storage_name(kVirtualStorage);
  req.mutable_origin()->set_relative_path("origin.git");
  const std::string poolPath = req.object_pool().repository().relative_path();

  // The primary fails: nothing is recorded or queued.
  std::filesystem::rename(origin, origin + ".away");
  auto failed = NewObjectPoolServiceClient(conn_).CreateObjectPool(ClientContext(), req);
  ASSERT_FALSE(failed);
  // The failed call must leave no record, or the retry below could not create the pool at the same
  // path.
  EXPECT_FALSE(*rs_->RepositoryExists(Context(), kVirtualStorage, poolPath));
  EXPECT_TRUE(Jobs().empty());

  std::filesystem::rename(origin + ".away", origin);
  auto created = NewObjectPoolServiceClient(conn_).CreateObjectPool(ClientContext(), req);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(Primary(poolPath), primary);
  const std::vector<std::string> pools = Replicas(poolPath);
  for (size_t i = 0; i < pools.size(); ++i) {
    // Replicas() names a directory on all three servers, but only the one on the primary may
    // exist.
    EXPECT_EQ(std::filesystem::exists(pools[i]), (*nodes_)[i].storageName() == primary) << pools[i];
  }
  std::set<std::string> targets;
  for (const Job& j : Jobs()) {
    EXPECT_EQ(j.change, "update");
    EXPECT_EQ(j.source, primary);
    targets.insert(j.target);
  }
  // Two distinct targets, neither of them the primary, mean that both secondaries are queued to
  // get their copy.
  EXPECT_EQ(targets.size(), 2u);
  EXPECT_FALSE(targets.contains(primary));
}

TEST_P(WritesTest, ForkFromAnotherVirtualStorage) {
  // The source lives behind the router in a virtual storage of its own.
  k::kestranetest::OstrelNodes sourceNodes({.count = 1, .token = kNodeToken, .wendex_url = platform_.URL()});
  // The second router serves the nodes of the first as well as the new virtual storage, so one
  // connection reaches both the source and the fork.
  k::config::Config cfg = RouterConfig();
  cfg.virtual_storages.push_back(sourceNodes.VirtualStorage("source"));
  cfg.socket_path = dir_.Join("kestrane-2.sock");
  ASSERT_NO_FATAL_FAILURE(StartRouter(cfg, /*background=*/true));
  // From here on calls go through the router that knows "source"; the one from SetUp has no such
  // virtual storage.
  conn_ = Dial();

  CreateRepositoryRequest create;
  create.mutable_repository()->set_storage_name("source");
  create.mutable_repository()->set_relative_path("upstream.git");
  // Must agree with the hash of the work tree pushed below, as git cannot push between
  // repositories of different object formats.
  create.set_object_format(Hash() == "sha256" ? OBJECT_FORMAT_SHA256 : OBJECT_FORMAT_SHA1);
  ASSERT_TRUE(NewRepositoryServiceClient(conn_).CreateRepository(ClientContext(), create));
  const std::string work = Work("work");
  const CommandRun pushed = Push(work, "upstream.git", "", "source");
  ASSERT_EQ(pushed.status, 0) << pushed.out;

  // The nodes reach the source through the router, as the platform tells
  // them to.
  CreateForkRequest fork;
  fork.mutable_repository()->set_storage_name(kVirtualStorage);
  fork.mutable_repository()->set_relative_path("fork.git");
  fork.mutable_source_repository()->set_storage_name("source");
  fork.mutable_source_repository()->set_relative_path("upstream.git");
  // The call's metadata carries the router's address for "source", so the nodes fetch from there
  // and not from the source's server directly.
  auto forked = NewRepositoryServiceClient(conn_).CreateFork(
      storages::InjectOstrelServers(ClientContext(), "source", Address(), ""), fork);
  ASSERT_TRUE(forked) << forked.error().Message();
  const std::string head = GitOutput({"-C", work, "rev-parse", "HEAD"});
  for (const std::string& replica : Replicas("fork.git")) {
    EXPECT_EQ(GitOutput({"-C", replica, "rev-parse", "refs/heads/main"}), head) << replica;
  }
  // A fork counts as a creation: it has commits, yet starts at generation 0.
  EXPECT_EQ(Generations("fork.git"), All(0));
}

// Each test runs twice, once per hash, and each hash is paired with one Git build; the pairs are
// not crossed.
INSTANTIATE_TEST_SUITE_P(Builds, WritesTest, ::testing::Values("sha1-prev", "sha256-master"));

// With the background tasks running: replication levels a replica that
// missed a push once its server is back.
class LevellingTest : public WritesTest {
 protected:
  // Set in the constructor because the inherited SetUp reads it when it starts the router.
  LevellingTest() { background_ = true; }
};

TEST_P(LevellingTest, ReplicaKilledDuringAPushIsLevelledOnceBack) {
  ASSERT_FALSE(CreateRepository("repo.git"));
  const size_t victim = (IndexOf(Primary("repo.git")) + 1) % nodes_->size();
  const std::string work = Work("work", 48 << 20);
  std::thread killer = KillDuringReceivePack(victim);
  const CommandRun pushed = Push(work, "repo.git");
  killer.join();
  ASSERT_EQ(pushed.status, 0) << pushed.out;
  ASSERT_FALSE((*nodes_)[victim].running());
  // Replication is already running, but it cannot bring the victim up to date while its server is
  // down.
  EXPECT_EQ(Generations("repo.git")[(*nodes_)[victim].storageName()], 0);

  (*nodes_)[victim].Restart();
  // Nothing announces the end of a replication job but the database: it is
  // polled, for up to two minutes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Waits for both signs, the levelled generations and the empty queue, as one may show before the
  // other. Running into the deadline is no failure in itself: the checks after the loop decide.
  while (std::chrono::steady_clock::now() < deadline && (Generations("repo.git") != All(1) || !Jobs().empty())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(Generations("repo.git"), All(1));
  EXPECT_TRUE(Jobs().empty());
  // The records alone would not prove that the data arrived, so the references are read from the
  // replicas themselves.
  EXPECT_THAT(RefsEverywhere(Replicas("repo.git")), HasSubstr(GitOutput({"-C", work, "rev-parse", "HEAD"})));
}

// A derived fixture does not inherit the base's parameterized tests or their instantiation, so
// only the levelling test runs here.
INSTANTIATE_TEST_SUITE_P(Builds, LevellingTest, ::testing::Values("sha1-prev", "sha256-master"));

}  // namespace
}  // namespace ostrel::cli::kestrane
