#include "internal/grpc/middleware/mvcc/migration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "cleanup.ostrel.h"
#include "internal/base/os.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/mvcc/migration/migrationtest/migrationtest.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/rpc.h"
#include "repository.ostrel.h"
#include "server.ostrel.h"

namespace ostrel::middleware::mvcc {
namespace {

namespace migrationtest = ::ostrel::migration::migrationtest;

using namespace std::chrono_literals;

// Records what the interceptors ask of the handler, and the handler's
// block functions of the last registration.
class recordingRegister final : public migration::migrationRegister {
 public:
  void CancelMigration(const storages::Repository& repo) override { add("cancel " + repo.GetRelativePath()); }
  void RegisterMigration(const Context&, std::shared_ptr<migration::Repository> repo, migration::BlockFunc b,
                         migration::UnblockFunc u) override {
    add("register " + repo->GetRelativePath());
    std::lock_guard lock(mu);
    block = std::move(b);
    unblock = std::move(u);
  }
  void add(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
    cv.notify_all();
  }
  // The events so far, once there are at least n (a client stream is
  // answered before its handler and the interceptors around it return).
  std::vector<std::string> take(size_t n = 0) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n; });
    return std::exchange(events, {});
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  migration::BlockFunc block;
  migration::UnblockFunc unblock;
};

// Handlers that record their runs with the number of locked repositories,
// and wait while told to.
class Repository final : public RepositoryServiceServer {
 public:
  Repository(recordingRegister& events, repositoryLocks& locks) : events_(events), locks_(locks) {}

  Result<RepositoryExistsResponse> RepositoryExists(const Context& ctx, const RepositoryExistsRequest& req) override {
    run("exists " + req.repository().relative_path());
    return RepositoryExistsResponse();
  }
  Result<WriteRefResponse> WriteRef(const Context&, const WriteRefRequest& req) override {
    run("write " + req.repository().relative_path());
    if (req.ref() == "fail") return std::unexpected(status::Errorf(codes::Internal, "failed"));
    return WriteRefResponse();
  }
  Result<RemoveRepositoryResponse> RemoveRepository(const Context&, const RemoveRepositoryRequest& req) override {
    run("remove " + req.repository().relative_path());
    return RemoveRepositoryResponse();
  }

  // While held, handlers report that they entered and wait.
  std::atomic<bool> hold{false};
  Chan<bool> entered{16};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

 private:
  void run(const std::string& what) {
    events_.add(what + " (" + std::to_string(locks_.size()) + " locked)");
    if (hold) {
      entered.Send(true);
      released.wait();
    }
  }
  recordingRegister& events_;
  repositoryLocks& locks_;
};

class Cleanup final : public CleanupServiceServer {
 public:
  explicit Cleanup(recordingRegister& events) : events_(events) {}
  Error RewriteHistory(rpc::ServerReader<RewriteHistoryRequest, RewriteHistoryResponse>& stream) override {
    Result<RewriteHistoryRequest> first = stream.Recv();
    if (!first) {
      events_.add("rewrite without request: " + first.error().Message());
      return first.error();
    }
    events_.add("rewrite " + first->repository().relative_path());
    return stream.SendAndClose(RewriteHistoryResponse());
  }

 private:
  recordingRegister& events_;
};

class Server final : public ServerServiceServer {
 public:
  Result<ServerInfoResponse> ServerInfo(const Context&, const ServerInfoRequest&) override {
    return ServerInfoResponse();
  }
};

class MigrationInterceptorTest : public ::testing::Test {
 protected:
  MigrationInterceptorTest() {
    auto [unary, stream] = newMigrationInterceptors(
        [this](const ::ostrel::Repository& m) { return env_.Handle(m.relative_path(), m.storage_name()); },
        protoregistry::OstrelProtoPreregistered(), register_, locks_);
    rpc::ServerOptions opts;
    opts.unary_interceptors = {unary};
    opts.stream_interceptors = {stream};
    server_ = std::make_unique<rpc::Server>(std::move(opts));
    RegisterRepositoryServiceServer(*server_, repository_);
    RegisterCleanupServiceServer(*server_, std::make_shared<Cleanup>(*register_));
    RegisterServerServiceServer(*server_, std::make_shared<Server>());
    serving_ = std::make_unique<testhelper::UnixServer>(*server_);
    conn_ = serving_->Dial();
  }

  static ::ostrel::Repository Repo(const std::string& rel) {
    ::ostrel::Repository repo;
    repo.set_storage_name("default");
    repo.set_relative_path(rel);
    return repo;
  }
  static Context flagged(bool on) {
    return featureflag::OutgoingCtxWithFeatureFlag(Context(), featureflag::MVCCMigration, on);
  }
  Error exists(const std::string& rel, const Context& ctx = flagged(true)) {
    RepositoryExistsRequest req;
    *req.mutable_repository() = Repo(rel);
    Result<RepositoryExistsResponse> resp = RepositoryServiceClient(conn_).RepositoryExists(ctx, req);
    return resp ? Error() : resp.error();
  }
  Error writeRef(const std::string& rel, const std::string& ref = "refs/heads/x", const Context& ctx = flagged(true)) {
    WriteRefRequest req;
    *req.mutable_repository() = Repo(rel);
    req.set_ref(ref);
    Result<WriteRefResponse> resp = RepositoryServiceClient(conn_).WriteRef(ctx, req);
    return resp ? Error() : resp.error();
  }

  migrationtest::Env env_;
  std::shared_ptr<recordingRegister> register_ = std::make_shared<recordingRegister>();
  std::shared_ptr<repositoryLocks> locks_ = std::make_shared<repositoryLocks>();
  std::shared_ptr<Repository> repository_ = std::make_shared<Repository>(*register_, *locks_);
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<testhelper::UnixServer> serving_;
  std::shared_ptr<rpc::ClientConn> conn_;
};

TEST_F(MigrationInterceptorTest, RegistrationFollowsTheOperation) {
  using Events = std::vector<std::string>;
  // Flag off: the lock is still taken, nothing is registered or cancelled.
  ASSERT_FALSE(exists("repo.git", flagged(false)));
  ASSERT_FALSE(writeRef("repo.git", "refs/heads/x", flagged(false)));
  EXPECT_EQ(register_->take(), (Events{"exists repo.git (1 locked)", "write repo.git (1 locked)"}));

  // Readers register before they run; writers cancel, and register again
  // only after they succeeded.
  ASSERT_FALSE(exists("repo.git"));
  ASSERT_FALSE(writeRef("repo.git"));
  EXPECT_EQ(status::Code(writeRef("repo.git", "fail")), codes::Internal);
  EXPECT_EQ(register_->take(), (Events{"register repo.git", "exists repo.git (1 locked)", "cancel repo.git",
                                       "write repo.git (1 locked)", "register repo.git", "cancel repo.git",
                                       "write repo.git (1 locked)"}));

  RemoveRepositoryRequest remove;
  *remove.mutable_repository() = Repo("repo.git");
  ASSERT_TRUE(RepositoryServiceClient(conn_).RemoveRepository(flagged(true), remove));
  EXPECT_EQ(register_->take(), (Events{"cancel repo.git", "remove repo.git (1 locked)"}));

  // Streams: the first message names the repository.
  auto rewrite = CleanupServiceClient(conn_).RewriteHistory(flagged(true));
  ASSERT_TRUE(rewrite);
  RewriteHistoryRequest first;
  *first.mutable_repository() = Repo("stream.git");
  ASSERT_FALSE(rewrite->Send(first));
  ASSERT_TRUE(rewrite->CloseAndRecv());
  EXPECT_EQ(register_->take(3), (Events{"cancel stream.git", "rewrite stream.git", "register stream.git"}));
  auto empty = CleanupServiceClient(conn_).RewriteHistory(flagged(true));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->CloseAndRecv());
  EXPECT_EQ(register_->take(), (Events{"rewrite without request: EOF"}));

  // No target repository, or one the router placed: nothing at all.
  ASSERT_TRUE(ServerServiceClient(conn_).ServerInfo(flagged(true), ServerInfoRequest()));
  ASSERT_FALSE(exists("@cluster/repositories/1.git"));
  EXPECT_EQ(register_->take(), (Events{"exists @cluster/repositories/1.git (0 locked)"}));
  EXPECT_EQ(locks_->size(), 0u);
}

// Any number of RPCs share a repository; the migration waits until none
// holds it, and RPCs that arrive meanwhile wait until it unblocks.
TEST_F(MigrationInterceptorTest, RPCsAndAMigrationExcludeEachOther) {
  repository_->hold = true;
  auto first = std::async(std::launch::async, [&] { return exists("repo.git"); });
  auto second = std::async(std::launch::async, [&] { return exists("repo.git"); });
  ASSERT_TRUE(repository_->entered.Recv());
  ASSERT_TRUE(repository_->entered.Recv());

  auto [ctx, cancel] = WithCancel(Context());
  auto blocked = std::async(std::launch::async, [&, ctx = ctx] { return register_->block(ctx); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  repository_->release.set_value();
  ASSERT_FALSE(first.get());
  ASSERT_FALSE(second.get());
  ASSERT_FALSE(blocked.get());

  // A third RPC waits for unblock.
  repository_->hold = false;
  auto third = std::async(std::launch::async, [&] { return writeRef("repo.git", "refs/heads/x", flagged(false)); });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(register_->unblock());
  ASSERT_FALSE(third.get());

  // An RPC whose deadline passes while it waits never runs.
  ASSERT_FALSE(register_->block(ctx));
  register_->take();
  auto [deadline_ctx, cancel_deadline] = WithTimeout(flagged(false), 100 * kMillisecond);
  EXPECT_EQ(status::Code(exists("repo.git", deadline_ctx)), codes::DeadlineExceeded);
  // The server's side of the call ends by the same deadline.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(register_->take(), std::vector<std::string>());
  EXPECT_FALSE(register_->unblock());
  cancel();
  EXPECT_EQ(locks_->size(), 0u);
}

// Every spelling of a repository's path that the locator resolves to it
// meets its lock: a write through an alias waits out the blocked section,
// and a migration cannot block while an alias's RPC runs.
TEST_F(MigrationInterceptorTest, AliasesMeetTheRepositorysLock) {
  ASSERT_FALSE(exists("a/b.git"));
  register_->take();
  const std::vector<std::string> aliases = {"a//b.git", "a/./b.git", "x/../a/b.git", "/a/b.git"};

  // A migration cannot block while an RPC on an alias runs.
  repository_->hold = true;
  std::vector<std::future<Error>> readers;
  for (const std::string& alias : aliases) {
    readers.push_back(std::async(std::launch::async, [&, alias] { return exists(alias, flagged(false)); }));
  }
  for (size_t i = 0; i < aliases.size(); i++) ASSERT_TRUE(repository_->entered.Recv());
  auto [short_ctx, cancel_short] = WithTimeout(Context(), 100 * kMillisecond);
  EXPECT_EQ(register_->block(short_ctx), migration::ErrBlockTimeout);
  repository_->release.set_value();
  for (auto& reader : readers) ASSERT_FALSE(reader.get());
  repository_->hold = false;
  register_->take(aliases.size());

  // A write through an alias does not run while the migration blocks.
  for (const std::string& alias : aliases) {
    SCOPED_TRACE(alias);
    auto [ctx, cancel] = WithCancel(Context());
    ASSERT_FALSE(register_->block(ctx));
    auto [deadline_ctx, cancel_deadline] = WithTimeout(flagged(false), 100 * kMillisecond);
    EXPECT_EQ(status::Code(writeRef(alias, "refs/heads/x", deadline_ctx)), codes::DeadlineExceeded);
    register_->add("unblocking");
    EXPECT_FALSE(register_->unblock());
    ASSERT_FALSE(writeRef(alias, "refs/heads/x", flagged(false)));
    const std::vector<std::string> events = register_->take(2);
    const auto unblocking = std::find(events.begin(), events.end(), "unblocking");
    ASSERT_NE(unblocking, events.end());
    EXPECT_EQ(std::find_if(events.begin(), unblocking,
                           [&](const std::string& e) { return e.starts_with("write " + alias + " "); }),
              unblocking);
  }
  // The server's side of the calls that gave up ends by their deadline.
  for (int i = 0; i < 1000 && locks_->size() != 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(locks_->size(), 0u);
}

TEST(LockForMigrationTest, GivesUpWhileTheRepositoryIsInUse) {
  ::ostrel::mvcc::weightedSemaphore sem(INT64_MAX);
  ASSERT_FALSE(sem.Acquire(Context(), 1));
  EXPECT_EQ(lockForMigration(Context(), sem, 50 * kMillisecond), migration::ErrBlockTimeout);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(Is(lockForMigration(ctx, sem, 5 * kSecond), ErrCanceled));

  // It gets the repository at a poll after the last user left.
  std::thread user([&] {
    std::this_thread::sleep_for(30ms);
    sem.Release(1);
  });
  EXPECT_FALSE(lockForMigration(Context(), sem, 5 * kSecond));
  user.join();
  EXPECT_FALSE(sem.TryAcquire(1));
}

// With the real handler and migrator: a reading RPC registers its
// repository; the migration converts it while the RPC goes on, and
// switches it only once the RPC has ended.
TEST(MigrationInterceptorEndToEndTest, MigrationWaitsForTheRPCsOfItsRepository) {
  migrationtest::Env env;
  const migrationtest::RefMap refs = env.CreateRepository("repo.git");
  std::shared_ptr<testhelper::LogCapture> logs = testhelper::LogCapture::New();
  std::shared_ptr<migration::Handler> handler =
      migration::NewHandler(logs->Logger(), migration::NewMetrics(), nullptr);
  handler->Run(Context(), nullptr);
  auto [unary, stream] = NewMigrationInterceptors(
      [&env](const ::ostrel::Repository& m) { return env.Handle(m.relative_path(), m.storage_name()); },
      protoregistry::OstrelProtoPreregistered(), handler);

  // The RPC stays until the migration has staged its store and waits to
  // block; the repository must still be on "files" then.
  class Reader final : public RepositoryServiceServer {
   public:
    explicit Reader(migrationtest::Env& env) : env_(env) {}
    Result<RepositoryExistsResponse> RepositoryExists(const Context&, const RepositoryExistsRequest&) override {
      const std::string path = env_.Path("repo.git");
      for (int i = 0; i < 500 && !staged(path); i++) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(200ms);
      sawStaged = staged(path);
      configDuringRPC = env_.ConfigValue("repo.git", "extensions.refstorage");
      return RepositoryExistsResponse();
    }
    static bool staged(const std::string& path) {
      for (const std::string& name : os::ReadDirNames(path).value_or(std::vector<std::string>{})) {
        if (name.starts_with("ref_migration.")) return true;
      }
      return false;
    }
    bool sawStaged = false;
    std::string configDuringRPC = "unset";

   private:
    migrationtest::Env& env_;
  };
  auto reader = std::make_shared<Reader>(env);
  rpc::ServerOptions opts;
  opts.unary_interceptors = {unary};
  opts.stream_interceptors = {stream};
  rpc::Server server(std::move(opts));
  RegisterRepositoryServiceServer(server, reader);
  testhelper::UnixServer serving(server);

  RepositoryExistsRequest req;
  req.mutable_repository()->set_storage_name("default");
  req.mutable_repository()->set_relative_path("repo.git");
  // The worker may not wait on its queue yet; the next RPC registers again.
  for (int i = 0; i < 50 && logs->WithMessage("MVCC migration successful for repository").empty(); i++) {
    ASSERT_TRUE(RepositoryServiceClient(serving.Dial())
                    .RepositoryExists(featureflag::OutgoingCtxWithFeatureFlag(Context(), featureflag::MVCCMigration,
                                                                              true),
                                      req));
    if (reader->sawStaged) break;
  }
  ASSERT_TRUE(reader->sawStaged);
  EXPECT_EQ(reader->configDuringRPC, "");
  ASSERT_EQ(logs->WaitFor("MVCC migration successful for repository").size(), 1u) << logs->Text();
  handler->Close();
  EXPECT_EQ(env.ConfigValue("repo.git", "extensions.refstorage"), "mvcc");
  EXPECT_EQ(env.References("repo.git"), refs);
  EXPECT_EQ(env.Fsck("repo.git"), "");
}

}  // namespace
}  // namespace ostrel::middleware::mvcc
