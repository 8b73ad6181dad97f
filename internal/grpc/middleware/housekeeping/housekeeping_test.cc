/*
 * Drives the middleware through a real server and client, with stub services behind it and a
 * fakeManager that records the operations of each run. A test starts the server with chosen
 * intervals, sends calls, waits with idle until no run is left and then takes the recorded runs.
 * With an interval of 0 a single counted write is enough for a run, so the number of runs shows
 * whether a call counted. The hold switches keep a run or a maintenance call open while the test
 * tries other calls against the same repository.
 */
#include "internal/grpc/middleware/housekeeping/housekeeping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "backup.ostrel.h"
#include "cleanup.ostrel.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/status/status.h"
#include "internal/transaction/txinfo/txinfo.h"
#include "internal/ostrel/mvcc/migration/migrationtest/migrationtest.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/rpc.h"
#include "repository.ostrel.h"

namespace ostrel::middleware::housekeeping {

// Middleware names this struct as a friend, so it has to stand in this namespace; inside the
// unnamed one below it would be a different type without access.
struct middlewareTestAccess {
  // Waits until no background run is under way.
  static void idle(Middleware& m) {
    std::unique_lock lock(m.mu);
    // A unary write raises runs before its answer goes out, so once the client has the answer a
    // run cannot be missed here. The limit of 10 seconds turns a stuck run into a failure instead
    // of a hang.
    ASSERT_TRUE(m.runsDone.wait_for(lock, std::chrono::seconds(10), [&] { return m.runs == 0; }));
  }
};

namespace {

namespace hk = ::ostrel::housekeeping;
namespace migrationtest = ::ostrel::migration::migrationtest;
using namespace std::chrono_literals;
using Ops = std::set<OperationType>;

// Records the runs; holds them while told to.
class fakeManager final : public manager::Manager {
 public:
  struct run {
    std::string storage, relativePath;
    Ops ops;
    // The write count of the test when the run started.
    int write = 0;
    bool gc = false;
  };

  Error OptimizeRepository(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                           std::vector<manager::OptimizeRepositoryOption> opts) override {
    manager::OptimizeRepositoryConfig cfg;
    for (const auto& opt : opts) opt(cfg);
    // The enabled operations can be read only from the strategy, so it is built here from an empty
    // RepositoryInfo and cast to the selective type that the middleware creates.
    auto strategy = std::dynamic_pointer_cast<hk::SelectiveOptimizationStrategy>(cfg.StrategyConstructor({}));
    {
      std::lock_guard lock(mu);
      runs.push_back({repo.GetStorageName(), repo.GetRelativePath(), strategy->EnabledOps(), writes.load()});
      flagsSeen = featureflag::FromContext(ctx);
      const auto* md = metadata::FromIncomingContext(ctx);
      transactionSeen = md != nullptr && !md->Get(txinfo::kTransactionKey).empty();
    }
    if (hold) {
      entered.Send(true);
      // Until released, or the run is cancelled.
      while (!released && !ctx.Done()) std::this_thread::sleep_for(1ms);
      // True only if the run's context was cancelled by the time the hold ended; a plain release
      // leaves it false.
      cancelledWhileHeld = ctx.Done();
    }
    return optimizeErr;
  }
  Error CleanStaleData(const Context&, gitcmd::RepositoryExecutor&, const hk::CleanStaleDataConfig&) override {
    return nullptr;
  }
  Error OffloadRepository(const Context&, gitcmd::RepositoryExecutor&, const manager::OffloadingConfig&) override {
    return manager::ErrNoStorageNode;
  }
  Error RehydrateRepository(const Context&, gitcmd::RepositoryExecutor&, const std::string&) override {
    return manager::ErrNoStorageNode;
  }
  Error RunMVCCGarbageCollection(const Context&, gitcmd::RepositoryExecutor&, const hk::MVCCConfig& cfg) override {
    std::lock_guard lock(mu);
    // Relies on OptimizeRepository having recorded the run first, which is the order the
    // middleware uses. Taking the runs in between would leave no last element.
    runs.back().gc = true;
    gcConfig = cfg;
    return gcErr;
  }

  std::vector<run> take() {
    std::lock_guard lock(mu);
    // Leaves the list empty, so the next take returns only later runs.
    return std::exchange(runs, {});
  }

  std::mutex mu;
  std::vector<run> runs;
  std::map<featureflag::FeatureFlag, bool> flagsSeen;
  bool transactionSeen = false;
  hk::MVCCConfig gcConfig;
  // Raised by Write before it sends the request, so a run records the number of the write that
  // triggered it. It is atomic because runs read it on their own threads.
  std::atomic<int> writes{0};
  std::atomic<bool> hold{false}, released{false}, cancelledWhileHeld{false};
  Chan<bool> entered{16};
  Error optimizeErr, gcErr;
};

// Writes answer with the status their ref names ("code:<n>"); maintenance
// calls wait while told to.
class Repository final : public RepositoryServiceServer {
 public:
  Result<WriteRefResponse> WriteRef(const Context&, const WriteRefRequest& req) override {
    if (req.ref() == "plain error") return std::unexpected(NewError("no status"));
    // The number after the five characters of "code:" is the status code: "code:9" answers
    // FailedPrecondition, "code:13" Internal.
    if (req.ref().starts_with("code:")) {
      return std::unexpected(status::Errorf(static_cast<codes::Code>(std::stoi(req.ref().substr(5))), "failed"));
    }
    return WriteRefResponse();
  }
  Result<RemoveRepositoryResponse> RemoveRepository(const Context&, const RemoveRepositoryRequest&) override {
    return RemoveRepositoryResponse();
  }
  Result<RepositoryExistsResponse> RepositoryExists(const Context&, const RepositoryExistsRequest&) override {
    return RepositoryExistsResponse();
  }
  Result<OptimizeRepositoryResponse> OptimizeRepository(const Context&, const OptimizeRepositoryRequest&) override {
    if (hold) {
      entered.Send(true);
      // A shared future can be waited on by several handler threads, and once the promise is set
      // later calls pass straight through. The promise can be set only once.
      released.wait();
    }
    return OptimizeRepositoryResponse();
  }
  Result<PruneUnreachableObjectsResponse> PruneUnreachableObjects(const Context&,
                                                                  const PruneUnreachableObjectsRequest&) override {
    return PruneUnreachableObjectsResponse();
  }

  std::atomic<bool> hold{false};
  Chan<bool> entered{4};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

class Cleanup final : public CleanupServiceServer {
 public:
  Error RewriteHistory(rpc::ServerReader<RewriteHistoryRequest, RewriteHistoryResponse>& stream) override {
    Result<RewriteHistoryRequest> first = stream.Recv();
    if (!first) return first.error();
    // Redactions serve as the switch for a failing call.
    if (!first->redactions().empty()) return status::Errorf(codes::Internal, "failed");
    return stream.SendAndClose(RewriteHistoryResponse());
  }
};

class Backup final : public BackupServiceServer {
 public:
  Result<WriteBackupIDResponse> WriteBackupID(const Context&, const WriteBackupIDRequest&) override {
    return WriteBackupIDResponse();
  }
};

::ostrel::Repository repo(const std::string& rel, const std::string& storage = "default") {
  ::ostrel::Repository r;
  r.set_storage_name(storage);
  r.set_relative_path(rel);
  return r;
}

template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

class HousekeepingMiddlewareTest : public ::testing::Test {
 public:
  // The server's thresholds unless told otherwise.
  void Start(std::map<OperationType, int64_t> thresholds = {{"repack_refs", 10}, {"collect_mvcc_garbage", 100}},
             int64_t default_interval = 20) {
    middleware_ = NewHousekeepingMiddleware(
        logs_->Logger(), protoregistry::OstrelProtoPreregistered(), manager_, thresholds, default_interval,
        [this](const ::ostrel::Repository& m) { return env_.Handle(m.relative_path(), m.storage_name()); });
    rpc::ServerOptions opts;
    opts.unary_interceptors = {middleware_->UnaryServerInterceptor()};
    opts.stream_interceptors = {middleware_->StreamServerInterceptor()};
    server_ = std::make_unique<rpc::Server>(std::move(opts));
    RegisterRepositoryServiceServer(*server_, repository_);
    RegisterCleanupServiceServer(*server_, std::make_shared<Cleanup>());
    RegisterBackupServiceServer(*server_, std::make_shared<Backup>());
    serving_ = std::make_unique<testhelper::UnixServer>(*server_);
    conn_ = serving_->Dial();
  }
  void TearDown() override {
    // Runs use manager_ and env_, so they are ended while the fixture is still whole. The pointer
    // is null when the test has destroyed the middleware itself.
    if (middleware_) middleware_->Stop();
  }

  // A write; waits until the run it scheduled, if any, has ended.
  Error Write(const ::ostrel::Repository& target, const std::string& ref = "refs/heads/main", bool wait = true) {
    manager_->writes++;
    WriteRefRequest req;
    *req.mutable_repository() = target;
    req.set_ref(ref);
    Result<WriteRefResponse> resp = RepositoryServiceClient(conn_).WriteRef(Context(), req);
    // Must be skipped while the manager holds its runs: the wait would then last its full 10
    // seconds and fail the test.
    if (wait) middlewareTestAccess::idle(*middleware_);
    return resp ? Error() : resp.error();
  }
  Error Optimize(const ::ostrel::Repository& target) {
    OptimizeRepositoryRequest req;
    *req.mutable_repository() = target;
    Result<OptimizeRepositoryResponse> resp = RepositoryServiceClient(conn_).OptimizeRepository(Context(), req);
    return resp ? Error() : resp.error();
  }
  // A history rewrite; a successful one schedules a run (in these tests),
  // which it waits for: a client stream is answered before its handler and
  // the interceptors around it return.
  Error Rewrite(const ::ostrel::Repository& target, bool fail = false) {
    // Waiting for idle alone is not enough here: the answer can arrive before the interceptor has
    // scheduled anything, when the run count is still 0. The number of "ended" log lines is
    // therefore noted first and watched for a change.
    const size_t ended = logs_->WithMessage("ended scheduled housekeeping").size();
    auto stream = CleanupServiceClient(conn_).RewriteHistory(Context());
    if (!stream) return stream.error();
    RewriteHistoryRequest req;
    *req.mutable_repository() = target;
    if (fail) req.add_redactions("x");
    if (Error err = stream->Send(req)) return err;
    Result<RewriteHistoryResponse> resp = stream->CloseAndRecv();
    // Gives up after 1000 rounds of 10 ms, about 10 seconds. A failed rewrite schedules nothing,
    // so the loop is skipped for it.
    for (int i = 0; resp && i < 1000 && logs_->WithMessage("ended scheduled housekeeping").size() == ended; i++) {
      std::this_thread::sleep_for(10ms);
    }
    // The "ended" line is logged shortly before the run leaves the count, so this wait covers the
    // rest.
    middlewareTestAccess::idle(*middleware_);
    return resp ? Error() : resp.error();
  }

  // Members are destroyed from the last to the first: connection and servers go before the
  // middleware, and the middleware before the manager and this environment, which its runs use.
  migrationtest::Env env_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  std::shared_ptr<fakeManager> manager_ = std::make_shared<fakeManager>();
  std::shared_ptr<Repository> repository_ = std::make_shared<Repository>();
  std::shared_ptr<Middleware> middleware_;
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<testhelper::UnixServer> serving_;
  std::shared_ptr<rpc::ClientConn> conn_;
};

TEST_F(HousekeepingMiddlewareTest, TriggersAfterTheConfiguredNumberOfWrites) {
  Start();
  const Ops defaults{"prune_objects", "repack_objects", "write_commit_graph"};
  std::vector<std::pair<int, Ops>> runs;
  // Each write waits for its run, so no write meets an active repository. "repack_refs" comes due
  // at 11, 22, 33 and so on up to 99, the three default operations at 21, 42, 63 and 84, and
  // garbage collection alone at 101: 14 runs in all.
  for (int i = 1; i <= 101; i++) {
    ASSERT_FALSE(Write(repo("repo.git")));
    for (const fakeManager::run& r : manager_->take()) {
      EXPECT_EQ(r.write, i);
      EXPECT_EQ(r.gc, r.ops.contains("collect_mvcc_garbage"));
      runs.emplace_back(i, r.ops);
    }
  }
  // "repack_refs" on the 11th write after it last ran, the others on the
  // 21st, garbage collection first on the 101st.
  ASSERT_GE(runs.size(), 4u);
  EXPECT_EQ(runs[0], std::pair(11, Ops{"repack_refs"}));
  EXPECT_EQ(runs[1], std::pair(21, defaults));
  EXPECT_EQ(runs[2], std::pair(22, Ops{"repack_refs"}));
  EXPECT_EQ(runs.back().first, 101);
  EXPECT_TRUE(runs.back().second.contains("collect_mvcc_garbage"));
  for (size_t i = 0; i + 1 < runs.size(); i++) EXPECT_FALSE(runs[i].second.contains("collect_mvcc_garbage"));
  const hk::MVCCConfig& gc = manager_->gcConfig;
  EXPECT_EQ(gc.ManifestsToKeep, 50u);
  EXPECT_EQ(gc.ManifestMinAge, 24 * kHour);
  EXPECT_EQ(gc.ArtifactMinAge, 24 * kHour);
  EXPECT_EQ(gc.MaxLockDuration, 10 * kSecond);
  EXPECT_EQ(gc.MaxAcquireWait, kSecond);

  // The same path on another storage is another repository.
  for (int i = 1; i <= 11; i++) ASSERT_FALSE(Write(repo("repo.git", "other")));
  // Eleven writes give a single run although the other storage has already seen 101, because the
  // storage name is part of the key.
  const std::vector<fakeManager::run> other = manager_->take();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].storage, "other");
  EXPECT_EQ(other[0].ops, Ops{"repack_refs"});

  // A successful history rewrite makes everything due at once.
  ASSERT_FALSE(Rewrite(repo("fresh.git")));
  const std::vector<fakeManager::run> forced = manager_->take();
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ(forced[0].ops.size(), 5u);
  const auto begun = logs_->WithMessage("beginning scheduled housekeeping");
  EXPECT_EQ(begun.back()["forced"], true);
  // The log keeps the order in which the middleware lists its operations, unlike Ops, which is a
  // sorted set.
  EXPECT_EQ(begun.back()["operations"],
            nlohmann::json({"repack_refs", "repack_objects", "prune_objects", "write_commit_graph",
                            "collect_mvcc_garbage"}));
}

// With an interval of 0 the first counted write is due (1 - 0 > 0) and so is the one after it (2 -
// 1 > 0). The cases can therefore share one repository, and each has to yield exactly one run or
// none.
TEST_F(HousekeepingMiddlewareTest, WhichCallsCount) {
  // Every counted write schedules a run.
  Start({}, 0);
  const struct {
    std::string name;
    std::function<Error(HousekeepingMiddlewareTest&)> call;
    bool counted;
  } cases[] = {
      {"success", [](HousekeepingMiddlewareTest& t) -> Error { return t.Write(repo("r.git")); }, true},
      {"InvalidArgument", [](HousekeepingMiddlewareTest& t) -> Error { return t.Write(repo("r.git"), "code:3"); }, true},
      {"Internal", [](HousekeepingMiddlewareTest& t) -> Error { return t.Write(repo("r.git"), "code:13"); }, true},
      {"error without status", [](HousekeepingMiddlewareTest& t) -> Error { return t.Write(repo("r.git"), "plain error"); }, true},
      {"FailedPrecondition", [](HousekeepingMiddlewareTest& t) -> Error { return t.Write(repo("r.git"), "code:9"); }, false},
      {"ResourceExhausted", [](HousekeepingMiddlewareTest& t) -> Error { return t.Write(repo("r.git"), "code:8"); }, false},
      {"PermissionDenied", [](HousekeepingMiddlewareTest& t) -> Error { return t.Write(repo("r.git"), "code:7"); }, false},
      {"RemoveRepository",
       [](HousekeepingMiddlewareTest& t) -> Error {
         RemoveRepositoryRequest req;
         *req.mutable_repository() = repo("r.git");
         return errorOf(RepositoryServiceClient(t.conn_).RemoveRepository(Context(), req));
       },
       false},
      {"accessor",
       [](HousekeepingMiddlewareTest& t) -> Error {
         RepositoryExistsRequest req;
         *req.mutable_repository() = repo("r.git");
         return errorOf(RepositoryServiceClient(t.conn_).RepositoryExists(Context(), req));
       },
       false},
      {"storage scope",
       [](HousekeepingMiddlewareTest& t) -> Error {
         WriteBackupIDRequest req;
         req.set_storage_name("default");
         return errorOf(BackupServiceClient(t.conn_).WriteBackupID(Context(), req));
       },
       false},
      {"failing stream", [](HousekeepingMiddlewareTest& t) -> Error { return t.Rewrite(repo("r.git"), true); }, false},
      {"stream", [](HousekeepingMiddlewareTest& t) -> Error { return t.Rewrite(repo("r.git")); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)c.call(*this);
    // Some cases call the client directly and do not wait themselves; without this a run scheduled
    // by mistake could be recorded late and blamed on the next case.
    middlewareTestAccess::idle(*middleware_);
    EXPECT_EQ(manager_->take().size(), c.counted ? 1u : 0u);
  }
}

TEST_F(HousekeepingMiddlewareTest, RunsAndMaintenanceCallsExcludeEachOther) {
  Start({}, 0);
  manager_->hold = true;
  ASSERT_FALSE(Write(repo("r.git"), "refs/heads/main", false));
  // Returns once the run is inside the manager, so the calls below certainly meet an active
  // repository.
  ASSERT_TRUE(manager_->entered.Recv());
  // While the run is under way: writes count but schedule nothing, and
  // maintenance calls are refused.
  ASSERT_FALSE(Write(repo("r.git"), "refs/heads/main", false));
  EXPECT_EQ(status::Code(Optimize(repo("r.git"))), codes::AlreadyExists);
  EXPECT_FALSE(Optimize(repo("other.git")));
  manager_->released = true;
  middlewareTestAccess::idle(*middleware_);
  // Two writes, one run: the second write was counted but found the repository active.
  EXPECT_EQ(manager_->take().size(), 1u);

  // A maintenance call keeps runs and other maintenance calls away.
  manager_->hold = false;
  repository_->hold = true;
  // The call blocks in its handler until released, so it needs a thread of its own.
  auto optimizing = std::async(std::launch::async, [&] { return Optimize(repo("r.git")); });
  ASSERT_TRUE(repository_->entered.Recv());
  EXPECT_EQ(status::Code(Optimize(repo("r.git"))), codes::AlreadyExists);
  PruneUnreachableObjectsRequest prune;
  *prune.mutable_repository() = repo("r.git");
  EXPECT_EQ(status::Code(RepositoryServiceClient(conn_).PruneUnreachableObjects(Context(), prune).error()),
            codes::AlreadyExists);
  ASSERT_FALSE(Write(repo("r.git")));
  EXPECT_EQ(manager_->take().size(), 0u);
  // Has to come before get below, which would otherwise wait forever for the held call.
  repository_->release.set_value();
  ASSERT_FALSE(optimizing.get());

  // The due work runs with the next write.
  ASSERT_FALSE(Write(repo("r.git")));
  // This is the fourth counted write to the repository, and the last run was scheduled at the
  // first: 4 - 1 = 3 is above the interval of 0. The writes made during the run and the
  // maintenance call lead to one run now, not to one each.
  EXPECT_EQ(manager_->take().size(), 1u);
}

// Every spelling of the path that the locator resolves to the repository
// meets its run.
TEST_F(HousekeepingMiddlewareTest, AliasesOfARepositoryMeetItsRun) {
  Start({}, 0);
  manager_->hold = true;
  ASSERT_FALSE(Write(repo("a/r.git"), "refs/heads/main", false));
  ASSERT_TRUE(manager_->entered.Recv());
  // A refused call does not clear the mark, so the same held run answers for one spelling after
  // another.
  for (const std::string alias : {"a//r.git", "a/./r.git", "x/../a/r.git", "/a/r.git"}) {
    EXPECT_EQ(status::Code(Optimize(repo(alias))), codes::AlreadyExists) << alias;
  }
  manager_->released = true;
  middlewareTestAccess::idle(*middleware_);
  EXPECT_EQ(manager_->take().size(), 1u);
}

TEST_F(HousekeepingMiddlewareTest, RunsOutliveTheirCallUntilStop) {
  Start({}, 0);
  manager_->hold = true;
  // Both steps fail, which shows that garbage collection is still tried after a failed
  // optimisation and that each failure has its own log line.
  manager_->optimizeErr = NewError("repack failed");
  manager_->gcErr = NewError("gc failed");
  WriteRefRequest req;
  *req.mutable_repository() = repo("r.git");
  const Context ctx = featureflag::OutgoingCtxWithFeatureFlag(Context(), featureflag::GitMaster, true);
  ASSERT_TRUE(RepositoryServiceClient(conn_).WriteRef(ctx, req));
  ASSERT_TRUE(manager_->entered.Recv());
  // The call has ended; its run goes on, with the call's values.
  std::this_thread::sleep_for(50ms);
  // The flag would be true by now if the end of the call had cancelled the run, as the hold loop
  // checks the context about every millisecond.
  EXPECT_FALSE(manager_->cancelledWhileHeld);
  {
    std::lock_guard lock(manager_->mu);
    EXPECT_EQ(manager_->flagsSeen, (std::map<featureflag::FeatureFlag, bool>{{featureflag::GitMaster, true}}));
  }

  middleware_->Stop();
  // Nothing set released in this test, so only the cancellation by Stop can have ended the hold.
  // Stop waits for the run, so the log lines below are complete.
  EXPECT_TRUE(manager_->cancelledWhileHeld);
  EXPECT_EQ(logs_->WithMessage("ended scheduled housekeeping").size(), 1u);
  const auto failed = logs_->WithMessage("failed scheduled housekeeping");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "repack failed");
  ASSERT_EQ(logs_->WithMessage("failed collecting MVCC garbage").size(), 1u);
}

// The write's router transaction ends with the write: a run it schedules
// works outside it (a vote in it would fail), keeping the call's other
// values.
TEST_F(HousekeepingMiddlewareTest, RunsLeaveTheWritesTransaction) {
  Start({}, 0);
  WriteRefRequest req;
  *req.mutable_repository() = repo("r.git");
  Context ctx = featureflag::OutgoingCtxWithFeatureFlag(Context(), featureflag::GitMaster, true);
  // Sent under the same key that the middleware removes from the run's metadata; the flag travels
  // in metadata too and has to survive the removal.
  ctx = metadata::AppendToOutgoingContext(
      ctx, {txinfo::kTransactionKey, txinfo::Serialize(txinfo::Transaction{0, 7, "node", true})});
  ASSERT_TRUE(RepositoryServiceClient(conn_).WriteRef(ctx, req));
  middlewareTestAccess::idle(*middleware_);
  std::lock_guard lock(manager_->mu);
  ASSERT_EQ(manager_->runs.size(), 1u);
  EXPECT_FALSE(manager_->transactionSeen);
  EXPECT_EQ(manager_->flagsSeen, (std::map<featureflag::FeatureFlag, bool>{{featureflag::GitMaster, true}}));
}

// A run does not keep the middleware alive past its last owner: destroying
// it cancels the run and waits for it, as Stop does.
TEST_F(HousekeepingMiddlewareTest, DestroyingTheMiddlewareEndsItsRuns) {
  Start({}, 0);
  manager_->hold = true;
  ASSERT_FALSE(Write(repo("r.git"), "refs/heads/main", false));
  ASSERT_TRUE(manager_->entered.Recv());
  // The server's interceptors hold the middleware too.
  conn_.reset();
  // The interceptors held by the server share ownership of the middleware, so both have to go
  // before the fixture's pointer can be the last one.
  serving_.reset();
  server_.reset();
  const std::weak_ptr<Middleware> weak = middleware_;
  // The last owner goes here, so the destructor runs on this thread and blocks until the held run
  // has seen its cancellation and ended. Had the run owned the middleware, the weak pointer would
  // still be alive on the next line.
  middleware_.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(manager_->cancelledWhileHeld);
  EXPECT_EQ(logs_->WithMessage("ended scheduled housekeeping").size(), 1u);
}

}  // namespace
}  // namespace ostrel::middleware::housekeeping
