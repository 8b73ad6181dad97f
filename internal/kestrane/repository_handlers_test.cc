// The repository RPCs the router answers itself, end to end: a running
// router before three real servers and a real database. Repositories are
// recorded through the store and put on the servers' disks directly (or
// through the servers' own RPCs), as the router does not create them yet.
#include "internal/kestrane/repository_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <auth/auth.h>
#include "internal.ostrel.h"
#include "internal/base/filepath.h"
#include "internal/base/net.h"
#include "internal/cli/kestrane/serve.h"
#include "internal/grpc/status/status.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/ostrel/storage/metadata.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"
#include "objectpool.ostrel.h"
#include "repository.ostrel.h"

namespace ostrel::kestrane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The virtual storage clients name in requests; the router's configuration and the store's records
// must use the same name.
constexpr char kVirtualStorage[] = "default";
// Given to the servers at start and presented by Node(), so that test clients are accepted as the
// router is.
constexpr char kNodeToken[] = "node-secret";
// Order matters: entry i is the storage of server i in nodes_, and the tests turn an index into a
// name through this list.
const std::vector<std::string> kStorages = {"ostrel-1", "ostrel-2", "ostrel-3"};
// A pool path in the web application's form.
const std::string kPoolPath = "@pools/ab/cd/abcd" + std::string(60, '0') + ".git";

Repository Repo(const std::string& storage, const std::string& path) {
  Repository r;
  r.set_storage_name(storage);
  r.set_relative_path(path);
  return r;
}

// Any failure of stat counts as absent, not just a missing file.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Each test gets three servers, a database and a store on it. The router starts with the first
// call of Router(), so a test can record repositories and fill the disks beforehand, then compare
// the router's answers with the store, the disks and the captured log.
class RepositoryHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nodes_ = std::make_unique<kestranetest::OstrelNodes>(
        kestranetest::OstrelNodesOptions{.count = 3, .token = kNodeToken});
    db_ = database_.Open();
    // The store writes to the database the router is configured with, so a repository recorded
    // here is visible to the router without an RPC.
    rs_ = datastore::NewPostgresRepositoryStore(db_, {{kVirtualStorage, kStorages}});
  }
  void TearDown() override {
    // The router goes first, while the database it uses is still open. It is null in tests that
    // never called Router().
    if (router_) router_->Stop();
    db_->Close();
  }

  // A router on the three servers, serving on a Unix socket.
  std::shared_ptr<rpc::ClientConn> Router() {
    // Later calls return a new connection to the router already running, so one test can call this
    // repeatedly.
    if (!router_) {
      config::Config cfg;
      cfg.virtual_storages = {nodes_->VirtualStorage(kVirtualStorage)};
      cfg.db = database_.Config();
      cfg.socket_path = dir_.Join("kestrane.sock");
      // Nor the verifier, which would drop the records of replicas made by hand.
      cfg.background_verification.verification_interval = Duration{};
      // After a failed start the test is marked failed and gets a null connection; the check keeps
      // the dereference below from running on an error.
      auto router = cli::kestrane::Router::Start(Context::Background(), cfg, capture_->Logger(), /*background=*/false);
      EXPECT_TRUE(router) << router.error().Message();
      if (!router) return nullptr;
      router_ = std::move(*router);
    }
    return *rpc::ClientConn::Dial(router_->Addresses().front());
  }

  // A client of server i, as the router reaches it.
  std::shared_ptr<rpc::ClientConn> Node(size_t i) const {
    // The servers require the token on each call, so it is attached per RPC and not once per
    // connection.
    rpc::DialOptions opts;
    opts.per_rpc_credentials.push_back(auth::RPCCredentialsV2(kNodeToken));
    return *rpc::ClientConn::Dial((*nodes_)[i].address(), std::move(opts));
  }

  // The path on disk behind a replica path; tests use it to look at a server's storage without
  // asking the server.
  std::string OnNode(size_t i, const std::string& path) const { return filepath::Join((*nodes_)[i].storage(), path); }

  // A repository with one commit at path on the servers given.
  void OnDisk(const std::string& path, std::vector<size_t> servers = {0, 1, 2}) {
    // The seed repository is made once per test and cloned from then on, so later calls cost one
    // clone per server.
    if (seed_.empty()) {
      seed_ = dir_.Mkdir("seed");
      Git({"init", "--quiet", "-b", "main", seed_});
      dir_.Write("seed/a.txt", "one\n");
      Git({"-C", seed_, "add", "a.txt"});
      Git({"-C", seed_, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "--quiet", "-m", "one"});
    }
    // Cloned straight into the servers' storage directories. Neither the router nor the database
    // learns of it, which is what lets a test have a repository on disk alone.
    for (size_t i : servers) Git({"clone", "--quiet", "--bare", seed_, OnNode(i, path)});
  }

  // Records a repository held by all three servers, up to date on each.
  void Record(int64_t id, const std::string& path, const std::string& replicaPath) {
    // The first storage is the primary, the next list the secondaries. ASSERT in a helper returns
    // from the helper only: after a failure here the test body runs on, already marked as failed.
    ASSERT_FALSE(rs_->CreateRepository(Context(), id, kVirtualStorage, path, replicaPath, "ostrel-1",
                                       {"ostrel-2", "ostrel-3"}, {}, true, false));
  }

  void Git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testhelper::GitPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = testhelper::Run(argv);
    ASSERT_TRUE(out) << out.error().Message();
  }

  kestranetest::Database database_;
  testhelper::TempDir dir_;
  std::string seed_;
  std::unique_ptr<kestranetest::OstrelNodes> nodes_;
  std::shared_ptr<wxsql::DB> db_;
  std::shared_ptr<datastore::PostgresRepositoryStore> rs_;
  // Collects the router's log lines. Several tests read them, since a failed replica removal shows
  // up nowhere else in the router's answer.
  std::shared_ptr<testhelper::LogCapture> capture_ = testhelper::LogCapture::New();
  std::unique_ptr<cli::kestrane::Router> router_;
};

// Every handler's refusals of malformed requests, and of requests the
// database cannot answer.
TEST_F(RepositoryHandlersTest, Refusals) {
  // This record is the target of the pool deletion that must be refused; the check after the loop
  // proves it survived.
  Record(1, "recorded.git", "recorded.git");
  auto conn = Router();
  auto repos = NewRepositoryServiceClient(conn);
  auto pools = NewObjectPoolServiceClient(conn);
  // Reduces responses of different types to one Error, so that all cases fit one table. Success
  // becomes an empty Error, which the loop then reports as a failure.
  auto unary = [](auto resp) -> Error { return resp ? Error() : resp.error(); };
  // One malformed or unanswerable request, with the exact code and message the client must see.
  struct Case {
    std::string name;
    std::function<Error()> call;
    codes::Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"exists: no repository", [&] { return unary(repos.RepositoryExists(Context(), {})); },
       codes::InvalidArgument, "repository not set"},
      {"exists: no storage",
       [&] {
         // The path is valid here, so the error can come only from the storage check, which runs
         // before the path check.
         RepositoryExistsRequest req;
         *req.mutable_repository() = Repo("", "recorded.git");
         return unary(repos.RepositoryExists(Context(), req));
       },
       codes::InvalidArgument, "storage name not set"},
      {"exists: no path",
       [&] {
         RepositoryExistsRequest req;
         *req.mutable_repository() = Repo(kVirtualStorage, "");
         return unary(repos.RepositoryExists(Context(), req));
       },
       codes::InvalidArgument, "repository path not set"},
      {"remove: no repository", [&] { return unary(repos.RemoveRepository(Context(), {})); },
       codes::InvalidArgument, "repository not set"},
      {"remove: unknown",
       [&] {
         RemoveRepositoryRequest req;
         *req.mutable_repository() = Repo(kVirtualStorage, "unknown.git");
         return unary(repos.RemoveRepository(Context(), req));
       },
       codes::NotFound, "repository does not exist"},
      {"delete pool: no pool", [&] { return unary(pools.DeleteObjectPool(Context(), {})); },
       codes::InvalidArgument, "no object pool repository"},
      // Refused before the database: the recorded repository stays.
      {"delete pool: not a pool path",
       [&] {
         // The path names a recorded repository, so without the pool path check the deletion would
         // find a record and remove it.
         DeleteObjectPoolRequest req;
         *req.mutable_object_pool()->mutable_repository() = Repo(kVirtualStorage, "recorded.git");
         return unary(pools.DeleteObjectPool(Context(), req));
       },
       codes::InvalidArgument, "invalid object pool directory"},
      {"get pool: no path",
       [&] {
         // This handler folds a missing repository, storage or path into one error, so the message
         // differs from that of RepositoryExists for the same mistake.
         GetObjectPoolRequest req;
         *req.mutable_repository() = Repo(kVirtualStorage, "");
         return unary(pools.GetObjectPool(Context(), req));
       },
       codes::InvalidArgument, "repository not set"},
      {"get pool: unknown virtual storage",
       [&] {
         // The path is recorded, but under another virtual storage; the failure has to come from
         // routing and turn into InvalidArgument.
         GetObjectPoolRequest req;
         *req.mutable_repository() = Repo("other", "recorded.git");
         return unary(pools.GetObjectPool(Context(), req));
       },
       codes::InvalidArgument, "route RPC: virtual storage does not exist"},
      {"get pool: unknown repository",
       [&] {
         // The message shows the whole chain of wrapped errors, from the handler's "route RPC"
         // prefix down to the store's sentinel.
         GetObjectPoolRequest req;
         *req.mutable_repository() = Repo(kVirtualStorage, "unknown.git");
         return unary(pools.GetObjectPool(Context(), req));
       },
       codes::NotFound, "route RPC: consistent storages: repository not found"},
      {"backup: no repository", [&] { return unary(repos.BackupRepository(Context(), {})); },
       codes::InvalidArgument, "repository not set"},
      // An untracked path under the router's root would name some other
      // repository's replica.
      {"backup: replica path",
       [&] {
         // Repository 1 was recorded with "recorded.git" as both of its paths, so its derived path
         // is no client path in the database. The lookup fails and the request reaches the check
         // for paths under the router's root.
         BackupRepositoryRequest req;
         *req.mutable_repository() = Repo(kVirtualStorage, storages::DeriveReplicaPath(1));
         req.set_backup_id("b1");
         return unary(repos.BackupRepository(Context(), req));
       },
       codes::InvalidArgument,
       "relative path \"" + storages::DeriveReplicaPath(1) + "\" lies under the replica paths"},
      {"walk: no storage",
       [&]() -> Error {
         // In a stream the refusal may show up at the first Recv instead of the call. Should a
         // path arrive, it is turned into an error whose text cannot match the expected one.
         auto stream = NewInternalOstrelClient(conn).WalkRepos(Context(), {});
         if (!stream) return stream.error();
         auto first = stream->Recv();
         return first ? NewError("a path") : first.error();
       },
       codes::InvalidArgument, "storage name not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.call();
    ASSERT_TRUE(err);
    // The error is compared as a client would see it, by status code and full message, so a
    // changed prefix fails the case too.
    const status::Status st = status::Convert(err);
    EXPECT_EQ(st.code(), c.code);
    EXPECT_EQ(st.message(), c.message);
  }
  auto still = rs_->RepositoryExists(Context(), kVirtualStorage, "recorded.git");
  ASSERT_TRUE(still);
  EXPECT_TRUE(*still);

  // The unknown repository's NotFound names it in the call's log line,
  // which is written once the call has ended.
  bool named = false;
  // The line may not be there yet when the client has its answer, so the log is read again every
  // 20 ms, for up to 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!named && std::chrono::steady_clock::now() < deadline) {
    for (const auto& line : capture_->Records()) {
      // Lines that are not JSON objects are passed over before their fields are read, as are
      // GetObjectPool calls without metadata, such as the one for the unknown virtual storage.
      if (!line.is_object() || line.value("grpc.method", "") != "GetObjectPool" || !line.contains("error_metadata")) {
        continue;
      }
      const auto& md = line["error_metadata"];
      if (md.value("storage_name", "") == kVirtualStorage && md.value("relative_path", "") == "unknown.git") {
        named = true;
      }
    }
    if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(named) << capture_->Text();
}

// Whether a repository exists is the database's answer alone.
TEST_F(RepositoryHandlersTest, RepositoryExistsAsRecorded) {
  // The two repositories are opposites: one is on every server's disk without a record, the other
  // is recorded with nothing on disk. An answer taken from the disks would be wrong for both.
  OnDisk("disk-only.git");
  Record(1, "recorded.git", storages::DeriveReplicaPath(1));
  auto repos = NewRepositoryServiceClient(Router());
  auto exists = [&](const std::string& path) {
    RepositoryExistsRequest req;
    *req.mutable_repository() = Repo(kVirtualStorage, path);
    auto resp = repos.RepositoryExists(Context(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    // A failed call marks the test as failed and counts as "does not exist", so the response is
    // never read without a value.
    return resp && resp->exists();
  };
  EXPECT_FALSE(exists("disk-only.git"));
  EXPECT_TRUE(exists("recorded.git"));
  // With every server killed the answer must stay the same, which shows that no node is asked.
  for (size_t i = 0; i < nodes_->size(); ++i) (*nodes_)[i].Kill();
  EXPECT_TRUE(exists("recorded.git"));
}

TEST_F(RepositoryHandlersTest, WalkReposListsTheRecordedPaths) {
  // On the servers' disks but without a record, so it must not show up in the walk.
  OnDisk("disk-only.git");
  Record(1, "b.git", storages::DeriveReplicaPath(1));
  Record(2, "a/c.git", storages::DeriveReplicaPath(2));
  auto walk = NewInternalOstrelClient(Router());
  auto paths = [&](const std::string& storage) {
    WalkReposRequest req;
    req.set_storage_name(storage);
    std::vector<std::string> out;
    auto stream = walk.WalkRepos(Context(), req);
    EXPECT_TRUE(stream);
    // Reads until the stream ends. EOF is the normal end; another error also stops the loop but
    // fails the test.
    for (;;) {
      auto resp = stream->Recv();
      if (!resp) {
        EXPECT_TRUE(Is(resp.error(), ErrEOF)) << resp.error().Message();
        return out;
      }
      // The router sets nothing but the path in each response.
      EXPECT_FALSE(resp->has_modification_time());
      out.push_back(resp->relative_path());
    }
  };
  auto want = rs_->ListRepositoryPaths(Context(), kVirtualStorage);
  ASSERT_TRUE(want);
  // Checked without regard to order, to pin down the content alone. The comparison that follows
  // then demands the very sequence the store returned.
  EXPECT_THAT(*want, ::testing::UnorderedElementsAre("a/c.git", "b.git"));
  EXPECT_EQ(paths(kVirtualStorage), *want);
  // A virtual storage with no records gives an empty stream, not an error.
  EXPECT_THAT(paths("other"), ElementsAre());
}

// The record goes first, then every replica; a node that cannot remove
// its replica is logged, not reported, and a storage no longer configured
// is passed over.
TEST_F(RepositoryHandlersTest, RemoveRepository) {
  // killed holds indexes of servers stopped before the removal; secondaries holds the storages
  // recorded besides the primary "ostrel-1".
  struct Case {
    std::string name;
    std::vector<size_t> killed;
    std::vector<std::string> secondaries;
  };
  const std::vector<Case> cases = {
      {"every node up", {}, {"ostrel-2", "ostrel-3"}},
      {"a storage no longer configured", {}, {"ostrel-2", "ostrel-3", "ostrel-gone"}},
      // Last: the stopped node stays down.
      {"one node stopped", {2}, {"ostrel-2", "ostrel-3"}},
  };
  // Each case gets its own ID, paths and record, as all cases share the servers, the database and
  // the log: the second case works on "repo-2.git".
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const std::string path = "repo-" + std::to_string(id) + ".git";
    const std::string replica = storages::DeriveReplicaPath(id);
    // Placed on all three servers while they still run. For "ostrel-gone" there is neither a
    // server nor a replica.
    OnDisk(replica);
    ASSERT_FALSE(rs_->CreateRepository(Context(), id, kVirtualStorage, path, replica, "ostrel-1", c.secondaries, {},
                                       true, false));
    // Killed once the replica and the record are in place, so that the server's storage still
    // counts among those to clean up.
    for (size_t i : c.killed) (*nodes_)[i].Kill();
    RemoveRepositoryRequest req;
    *req.mutable_repository() = Repo(kVirtualStorage, path);
    auto resp = NewRepositoryServiceClient(Router()).RemoveRepository(Context(), req);
    // The call must succeed even with a dead node, as node failures go to the log.
    ASSERT_TRUE(resp) << resp.error().Message();
    auto exists = rs_->RepositoryExists(Context(), kVirtualStorage, path);
    ASSERT_TRUE(exists);
    EXPECT_FALSE(*exists);
    std::vector<std::string> failed;
    // The log still holds the lines of earlier cases, so they are told apart by the client's path.
    for (const auto& line : capture_->WithMessage("failed deleting repository")) {
      if (line.value("relative_path", "") != path) continue;
      EXPECT_EQ(line.value("virtual_storage", ""), kVirtualStorage);
      failed.push_back(line.value("storage", ""));
    }
    std::vector<std::string> want;
    for (size_t i = 0; i < nodes_->size(); ++i) {
      const bool down = std::find(c.killed.begin(), c.killed.end(), i) != c.killed.end();
      // A replica remains exactly where the server was down. In the last case that is index 2, so
      // the expected log list is "ostrel-3" alone.
      EXPECT_EQ(Exists(OnNode(i, replica)), down) << i;
      if (down) want.push_back(kStorages[i]);
    }
    // For "ostrel-gone" the expected list is empty: the storage is skipped before a call is made,
    // so nothing can fail.
    EXPECT_EQ(failed, want);
  }
}

// A caller gone once the record is deleted leaves no replica behind: the
// replica calls do not end with the call. A router server of the factory,
// whose calls' contexts the test ends, stands in for a client that goes
// away.
TEST_F(RepositoryHandlersTest, RemovalOutlivesTheCaller) {
  const std::string replica = storages::DeriveReplicaPath(1);
  OnDisk(replica);
  Record(1, "repo.git", replica);

  // Guards endCall, which a server thread sets and the test's thread reads.
  std::mutex mu;
  std::condition_variable cv;
  CancelFunc endCall;
  // The removal handler reads these three fields only: the store, the connections and the logger.
  Dependencies deps;
  deps.Logger = capture_->Logger();
  deps.RepositoryStore = rs_;
  for (size_t i = 0; i < nodes_->size(); ++i) {
    deps.Conns[kVirtualStorage][kStorages[i]] = Node(i);
    // Connected ahead of time, so that the third server's connection is already up when that
    // server is stopped below.
    ASSERT_FALSE(deps.Conns[kVirtualStorage][kStorages[i]]->Connect(Context()));
  }
  // Runs around the handler: it puts a cancellable context under the stream and hands its cancel
  // function to the test. The wrapped stream lives in this frame, which lasts as long as the
  // handler does.
  auto ends = [&](rpc::ServerStream& stream, const rpc::MethodInfo&, const rpc::StreamHandler& next) {
    auto [ctx, cancel] = WithCancel(stream.context());
    {
      std::lock_guard lock(mu);
      endCall = cancel;
    }
    cv.notify_all();
    rpc::WrappedServerStream ending(stream, ctx);
    return next(ending);
  };
  auto factory = NewServerFactory(deps, {WithStreamInterceptor(ends)});
  auto srv = factory->Create(false);
  ASSERT_TRUE(srv) << srv.error().Message();
  auto listener = net::Listen("unix", dir_.Join("factory.sock"));
  ASSERT_TRUE(listener);
  // The lambda owns the listener and has to be mutable to move it on into Serve.
  std::jthread serving([srv = *srv, l = std::move(*listener)]() mutable { (void)srv->Serve(std::move(l)); });
  // Stopped before the serving thread is joined, however the test ends.
  struct StopAtEnd {
    std::shared_ptr<ServerFactory> factory;
    // Locals are destroyed in reverse order, so this, declared after the serving thread, runs
    // before that thread's join. In the other order the join would wait for a Serve that nobody
    // had stopped.
    ~StopAtEnd() { factory->Stop(); }
  } stop{factory};

  // The third server takes the call but answers nothing until it goes on.
  (*nodes_)[2].Stop();
  RemoveRepositoryRequest req;
  *req.mutable_repository() = Repo(kVirtualStorage, "repo.git");
  auto client = NewRepositoryServiceClient(*rpc::ClientConn::Dial("unix:" + dir_.Join("factory.sock")));
  // Runs on another thread because the call does not return until the third server answers, and
  // the test has to act in the meantime.
  std::future<bool> removed =
      std::async(std::launch::async, [&] { return client.RemoveRepository(Context(), req).has_value(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A missing record is the sign that the handler has got past the deletion; ending the call
  // earlier could stop the deletion itself.
  for (;;) {
    auto exists = rs_->RepositoryExists(Context(), kVirtualStorage, "repo.git");
    ASSERT_TRUE(exists);
    if (!*exists) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the record stayed";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::unique_lock lock(mu);
    // The predicate covers both orders: an interceptor that has already stored the function, and
    // one that has yet to do so.
    cv.wait(lock, [&] { return endCall != nullptr; });
  }
  // Must come before the third server goes on. Until then its replica call cannot finish, so the
  // call's context surely ends in the middle of the removal.
  endCall();
  (*nodes_)[2].Continue();
  // The client itself never gave up, so it still gets the response once the last replica is gone.
  EXPECT_TRUE(removed.get());
  for (size_t i = 0; i < nodes_->size(); ++i) EXPECT_FALSE(Exists(OnNode(i, replica))) << i;
  // An empty log means that the third server's call went through as well, and was neither
  // cancelled nor timed out.
  EXPECT_THAT(capture_->WithMessage("failed deleting repository"), ElementsAre());
}

TEST_F(RepositoryHandlersTest, DeleteObjectPool) {
  // The replica path and the client's path differ. The handler has to check the client's and send
  // this one to the nodes.
  const std::string replica = storages::DerivePoolPath(1);
  OnDisk(replica);
  Record(1, kPoolPath, replica);
  auto pools = NewObjectPoolServiceClient(Router());
  DeleteObjectPoolRequest req;
  *req.mutable_object_pool()->mutable_repository() = Repo(kVirtualStorage, kPoolPath);
  auto resp = pools.DeleteObjectPool(Context(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  // All three servers held the pool, so all three must have been asked to delete it.
  for (size_t i = 0; i < nodes_->size(); ++i) EXPECT_FALSE(Exists(OnNode(i, replica))) << i;
  auto exists = rs_->RepositoryExists(Context(), kVirtualStorage, kPoolPath);
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  // A pool the database does not hold is no error.
  auto again = pools.DeleteObjectPool(Context(), req);
  EXPECT_TRUE(again) << again.error().Message();
}

// The pool as clients know it: the pool's own client path for a pool the
// router placed, the node's path for any other, nothing without a pool.
TEST_F(RepositoryHandlersTest, GetObjectPool) {
  // The 2 has to match the ID under which kPoolPath is recorded below: the handler reads the ID
  // from this path and looks up the client's path with it.
  const std::string routerPool = storages::DerivePoolPath(2);
  // Neither recorded nor under the router's own pool root, so the handler must return this path
  // unchanged and without a lookup.
  const std::string otherPool = "@pools/ef/01/ef01" + std::string(60, '1') + ".git";
  OnDisk("member.git");
  OnDisk("other-member.git");
  OnDisk("plain.git");
  Record(1, "member.git", "member.git");
  Record(2, kPoolPath, routerPool);
  Record(3, "other-member.git", "other-member.git");
  Record(4, "plain.git", "plain.git");
  // Pools are set up on every server because all replicas are up to date and the router may ask
  // any of them.
  for (size_t i = 0; i < nodes_->size(); ++i) {
    auto node = NewObjectPoolServiceClient(Node(i));
    const std::string storage = kStorages[i];
    for (const auto& [pool, member] : {std::pair{routerPool, "member.git"}, std::pair{otherPool, "other-member.git"}}) {
      CreateObjectPoolRequest create;
      *create.mutable_object_pool()->mutable_repository() = Repo(storage, pool);
      *create.mutable_origin() = Repo(storage, member);
      auto created = node.CreateObjectPool(Context(), create);
      ASSERT_TRUE(created) << created.error().Message();
      // Creating a pool from a member does not by itself stand in for this step: the link is what
      // each node is asked for when it answers for the member.
      LinkRepositoryToObjectPoolRequest link;
      *link.mutable_object_pool()->mutable_repository() = Repo(storage, pool);
      *link.mutable_repository() = Repo(storage, member);
      auto linked = node.LinkRepositoryToObjectPool(Context(), link);
      ASSERT_TRUE(linked) << linked.error().Message();
    }
  }
  auto pools = NewObjectPoolServiceClient(Router());
  struct Case {
    std::string member;
    std::string pool;  // empty: none
  };
  const std::vector<Case> cases = {
      {"member.git", kPoolPath},
      {"other-member.git", otherPool},
      {"plain.git", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    GetObjectPoolRequest req;
    *req.mutable_repository() = Repo(kVirtualStorage, c.member);
    auto resp = pools.GetObjectPool(Context(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    if (c.pool.empty()) {
      EXPECT_FALSE(resp->has_object_pool());
      continue;
    }
    // Comparing the serialized form covers every field, so a node's storage name or anything extra
    // carried over from its answer would fail the test.
    Repository want = Repo(kVirtualStorage, c.pool);
    EXPECT_EQ(resp->object_pool().repository().SerializeAsString(), want.SerializeAsString())
        << resp->object_pool().repository().DebugString();
  }
}

// A backup goes to one up-to-date replica under its replica path, or, for a
// repository the database does not hold, to a healthy node under the
// client's path. The nodes here write no backups: their refusal comes back
// as they gave it, and their logs tell which was asked.
TEST_F(RepositoryHandlersTest, BackupRepository) {
  const std::string replica = storages::DeriveReplicaPath(1);
  OnDisk(replica);
  Record(1, "repo.git", replica);
  // Only the second server holds the latest generation.
  ASSERT_FALSE(rs_->IncrementGeneration(Context(), 1, "ostrel-2", {}));
  auto repos = NewRepositoryServiceClient(Router());
  // onNode is the path the node should see in its request; candidates holds the indexes of the
  // servers that may be asked.
  struct Case {
    std::string path;
    std::string onNode;
    std::vector<size_t> candidates;
  };
  // The recorded repository must go to index 1, the one server with the latest generation. The
  // untracked one may go to any server, under its own path.
  const std::vector<Case> cases = {
      {"repo.git", replica, {1}},
      {"untracked.git", "untracked.git", {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    BackupRepositoryRequest req;
    *req.mutable_repository() = Repo(kVirtualStorage, c.path);
    req.set_backup_id("backup-1");
    auto resp = repos.BackupRepository(Context(), req);
    // Failure is expected, and its text has to lack any router prefix: the handler returns a
    // node's error untouched.
    ASSERT_FALSE(resp);
    const status::Status st = status::Convert(resp.error());
    EXPECT_EQ(st.code(), codes::FailedPrecondition);
    EXPECT_EQ(st.message(), "backup repository: server-side backups are not configured");
    // A node writes a call's line once the call has ended.
    std::vector<size_t> asked;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (asked.empty() && std::chrono::steady_clock::now() < deadline) {
      // A pass looks at every server before the loop condition is checked again, so if two already
      // show the call, both are listed.
      for (size_t i = 0; i < nodes_->size(); ++i) {
        // All three have to match. The storage shows that "default" was rewritten to the node's
        // own name, the path that the replica path was used where there is one.
        const std::vector<std::string> needles = {"\"grpc.method\":\"BackupRepository\"",
                                                  "\"grpc.request.repoPath\":\"" + c.onNode + "\"",
                                                  "\"grpc.request.repoStorage\":\"" + kStorages[i] + "\""};
        if (!(*nodes_)[i].logLines(needles).empty()) {
          asked.push_back(i);
        }
      }
      if (asked.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Exactly one server may have been asked; a backup is not sent to all replicas as a removal
    // is.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_THAT(c.candidates, ::testing::Contains(asked.front()));
  }
}

}  // namespace
}  // namespace ostrel::kestrane
