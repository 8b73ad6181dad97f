/*
 * Runs the two cache invalidation interceptors in a served rpc server, over a disk cache in a
 * temporary storage. Repository handlers note the repository's generation file and pending leases
 * through a shared Observer while they run, and the tests read the same files again once a call
 * has ended. Comparing the two views shows whether a lease covered the handler and was closed
 * afterwards. Panic recovery is chained inside the invalidator, so a throwing handler reaches it
 * as an ordinary error.
 */
#include "internal/grpc/middleware/cache/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/os.h"
#include "internal/grpc/health/health.h"
#include "internal/grpc/middleware/panichandler/panichandler.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/config/locator.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/metrics.h"
#include "internal/testhelper/rpc.h"
#include "repository.ostrel.h"
#include "rpctest.ostrel.h"
#include "server.ostrel.h"
#include "ssh.ostrel.h"

namespace ostrel::cache {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What a handler saw of a repository's cache state while it ran.
struct Seen {
  bool latest = false;  // the generation file existed
  size_t leases = 0;    // pending lease files
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Handlers record from server threads while the test body takes the records, so the list is
// guarded by a mutex. The state itself is read from disk, not from the cache object.
class Observer {
 public:
  explicit Observer(std::string state_root) : state_root_(std::move(state_root)) {}

  // Works without the lock, since it touches only the constant root and the files. A missing or
  // unreadable "pending" directory gives 0 leases, just as an empty one does.
  Seen Look(const std::string& relative_path) const {
    Seen seen;
    seen.latest = static_cast<bool>(os::ReadFile(state_root_ + "/" + relative_path + "/latest"));
    if (auto pending = os::ReadDirNames(state_root_ + "/" + relative_path + "/pending")) seen.leases = pending->size();
    return seen;
  }

  // The lock is held during the look as well, so records stand in the order in which the state was
  // read.
  void Record(const std::string& relative_path) {
    std::lock_guard lock(mu_);
    seen_.push_back(Look(relative_path));
  }

  // Empties the list, so each assertion covers only the handler runs since the previous Take.
  std::vector<Seen> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  const std::string state_root_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Each unary handler records before it decides its outcome, so a failed call leaves a record too.
class Repositories final : public RepositoryServiceServer {
 public:
  explicit Repositories(Observer& observer) : observer_(observer) {}

  Result<WriteRefResponse> WriteRef(const Context&, const WriteRefRequest& req) override {
    observer_.Record(req.repository().relative_path());
    if (req.ref() == "fail") return std::unexpected(status::Errorf(codes::FailedPrecondition, "refused"));
    // The panic handler turns this into an error return before the invalidator sees it, so the
    // lease is ended on the normal path after the handler.
    if (req.ref() == "crash") throw std::runtime_error("crashed");
    return WriteRefResponse();
  }
  Result<RepositoryExistsResponse> RepositoryExists(const Context&, const RepositoryExistsRequest& req) override {
    observer_.Record(req.repository().relative_path());
    return RepositoryExistsResponse();
  }
  Result<OptimizeRepositoryResponse> OptimizeRepository(const Context&, const OptimizeRepositoryRequest& req) override {
    observer_.Record(req.repository().relative_path());
    return OptimizeRepositoryResponse();
  }
  // Reads a single request and records nothing. The receive error is returned as it is, including
  // the end of stream when the client sent no request.
  Error CreateRepositoryFromBundle(
      rpc::ServerReader<CreateRepositoryFromBundleRequest, CreateRepositoryFromBundleResponse>& stream) override {
    auto req = stream.Recv();
    if (!req) return req.error();
    return stream.SendAndClose(CreateRepositoryFromBundleResponse());
  }

 private:
  Observer& observer_;
};

// Echoes chunks until the client closes; records the cache state on each.
class SSH final : public SSHServiceServer {
 public:
  explicit SSH(Observer& observer) : observer_(observer) {}

  // Only the first request has to name the repository. The path is kept across iterations, so
  // later requests without one are recorded under the same repository.
  Error SSHReceivePack(rpc::ServerReaderWriter<SSHReceivePackRequest, SSHReceivePackResponse>& stream) override {
    std::string path;
    for (;;) {
      auto req = stream.Recv();
      // A closed client side is the normal end and gives success. Other receive errors, such as
      // the refusal of a lease, become the status of the call.
      if (!req) return Is(req.error(), ErrEOF) ? Error() : req.error();
      if (req->has_repository()) path = req->repository().relative_path();
      observer_.Record(path);
      if (Error err = stream.Send(SSHReceivePackResponse())) return err;
    }
  }

 private:
  Observer& observer_;
};

// Belongs to an intercepted service, which the invalidator must neither count nor touch. It has no
// repository and so records nothing.
class Servers final : public ServerServiceServer {
 public:
  Result<ServerInfoResponse> ServerInfo(const Context&, const ServerInfoRequest&) override {
    return ServerInfoResponse();
  }
};

class Tests final : public rpctest::TestServiceServer {
 public:
  Result<rpctest::Response> Unary(const Context&, const rpctest::Request&) override { return rpctest::Response(); }
};

class InvalidatorTest : public ::testing::Test {
 protected:
  // The observer's root has to be the state directory that the disk cache derives from the
  // "default" storage, or the handlers would look at files the cache never writes.
  InvalidatorTest() : observer_(dir_.Join("storage/+ostrel/state")) {
    config::Cfg cfg;
    cfg.storage.push_back({"default", dir_.Mkdir("storage")});
    auto disk_cache = New(cfg, config::NewLocator(cfg), logs_->Logger());
    const log::Logger logger = logs_->Logger();

    rpc::ServerOptions opts;
    // The first interceptor is the outermost. With the two swapped, an exception would pass
    // through the invalidator before being turned into an error.
    opts.unary_interceptors = {UnaryInvalidator(disk_cache, protoregistry::OstrelProtoPreregistered(), logger),
                               panichandler::UnaryPanicHandler(logger)};
    opts.stream_interceptors = {StreamInvalidator(disk_cache, protoregistry::OstrelProtoPreregistered(), logger),
                                panichandler::StreamPanicHandler(logger)};
    server_ = std::make_unique<rpc::Server>(std::move(opts));
    RegisterRepositoryServiceServer(*server_, std::make_shared<Repositories>(observer_));
    RegisterSSHServiceServer(*server_, std::make_shared<SSH>(observer_));
    RegisterServerServiceServer(*server_, std::make_shared<Servers>());
    grpc::health::v1::RegisterHealthServer(*server_, std::make_shared<health::Server>());
    rpctest::RegisterTestServiceServer(*server_, std::make_shared<Tests>());
    serving_ = std::make_unique<testhelper::UnixServer>(*server_);
    conn_ = serving_->Dial();
  }

  static Repository Repo(const std::string& relative_path) {
    Repository repo;
    repo.set_storage_name("default");
    repo.set_relative_path(relative_path);
    return repo;
  }

  // The ref picks the handler's outcome: "fail" returns FailedPrecondition, "crash" throws, and
  // any other value succeeds, as the default does.
  Result<WriteRefResponse> WriteRef(const std::string& path, const std::string& ref = "refs/heads/main") {
    WriteRefRequest req;
    *req.mutable_repository() = Repo(path);
    req.set_ref(ref);
    return RepositoryServiceClient(conn_).WriteRef(Context(), req);
  }

  // A missing file and an empty one both give "". Use Look where the existence of the generation
  // matters.
  std::string Latest(const std::string& path) {
    return os::ReadFile(dir_.Join("storage/+ostrel/state/" + path + "/latest")).value_or("");
  }

  static double Count(const std::string& name, const std::map<std::string, std::string>& labels = {}) {
    return testhelper::MetricValue(name, labels);
  }
  static double Errors(const std::string& method) {
    return Count("ostrel_cacheinvalidator_error_total", {{"method", method}});
  }

  // Members are destroyed in reverse order: the connection first, then the serving side and the
  // server, and only then the observer that the handlers hold by reference. The directory has to
  // come first, since the observer's root is built from it.
  testhelper::TempDir dir_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  Observer observer_;
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<testhelper::UnixServer> serving_;
  std::shared_ptr<rpc::ClientConn> conn_;
};

TEST_F(InvalidatorTest, MutatorHoldsLeaseAcrossHandler) {
  // Seeding a generation makes its absence inside the handler meaningful: it was removed when the
  // lease began, rather than never written.
  dir_.Write("storage/+ostrel/state/repo.git/latest", "old-generation");
  const double mutators = Count("ostrel_cacheinvalidator_optype_total", {{"type", "mutator"}});

  ASSERT_TRUE(WriteRef("repo.git"));
  // Inside the handler: the old generation gone, one lease open.
  EXPECT_THAT(observer_.Take(), ElementsAre(Seen{false, 1}));
  // Afterwards: a new generation, no lease.
  EXPECT_EQ(observer_.Look("repo.git"), (Seen{true, 0}));
  const std::string after_success = Latest("repo.git");
  // The seeded text has 14 characters, so this length also shows that the content was replaced and
  // not put back.
  EXPECT_EQ(after_success.size(), 36);

  // A failing or crashing mutator still ends its lease.
  for (const char* ref : {"fail", "crash"}) {
    SCOPED_TRACE(ref);
    // Read anew in each round, so that the failing and the crashing call must each produce a
    // generation of their own.
    const std::string before = Latest("repo.git");
    EXPECT_FALSE(WriteRef("repo.git", ref));
    EXPECT_THAT(observer_.Take(), ElementsAre(Seen{false, 1}));
    EXPECT_EQ(observer_.Look("repo.git"), (Seen{true, 0}));
    EXPECT_NE(Latest("repo.git"), before);
  }
  // Three calls were made: one that succeeded, one that failed and one that crashed. The outcome
  // does not affect the count.
  EXPECT_EQ(Count("ostrel_cacheinvalidator_optype_total", {{"type", "mutator"}}), mutators + 3);
  EXPECT_EQ(Errors("/ostrel.RepositoryService/WriteRef"), 0);
}

// Covers the calls that run without a lease: accessor, maintenance, ignored services and a method
// missing from the registry. Counters are read first so that only differences are asserted.
TEST_F(InvalidatorTest, CallsWithoutLease) {
  dir_.Write("storage/+ostrel/state/repo.git/latest", "generation");
  RepositoryServiceClient repos(conn_);
  const auto optype = [](const char* type) { return Count("ostrel_cacheinvalidator_optype_total", {{"type", type}}); };
  const double rpcs = Count("ostrel_cacheinvalidator_rpc_total");
  const double accessors = optype("accessor"), maintenance = optype("maintenance"), unknown = optype("unknown");
  const double unknown_errors = Errors("/ostrel.rpctest.TestService/Unary");

  RepositoryExistsRequest exists;
  *exists.mutable_repository() = Repo("repo.git");
  ASSERT_TRUE(repos.RepositoryExists(Context(), exists));
  OptimizeRepositoryRequest optimize;
  *optimize.mutable_repository() = Repo("repo.git");
  ASSERT_TRUE(repos.OptimizeRepository(Context(), optimize));
  // Both handlers still saw the seeded generation and no pending lease.
  EXPECT_THAT(observer_.Take(), ElementsAre(Seen{true, 0}, Seen{true, 0}));
  EXPECT_EQ(Latest("repo.git"), "generation");
  EXPECT_EQ(optype("accessor"), accessors + 1);
  EXPECT_EQ(optype("maintenance"), maintenance + 1);

  // Ignored: neither counted nor touched.
  ASSERT_TRUE(ServerServiceClient(conn_).ServerInfo(Context(), ServerInfoRequest()));
  ASSERT_TRUE(grpc::health::v1::HealthClient(conn_).Check(Context(), grpc::health::v1::HealthCheckRequest()));
  // The two are RepositoryExists and OptimizeRepository; ServerInfo and the health check added
  // nothing.
  EXPECT_EQ(Count("ostrel_cacheinvalidator_rpc_total"), rpcs + 2);

  // A method the registry does not know runs, counted as unknown and as a
  // problem.
  ASSERT_TRUE(rpctest::TestServiceClient(conn_).Unary(Context(), rpctest::Request()));
  EXPECT_EQ(optype("unknown"), unknown + 1);
  EXPECT_EQ(Errors("/ostrel.rpctest.TestService/Unary"), unknown_errors + 1);
  EXPECT_EQ(Count("ostrel_cacheinvalidator_rpc_total"), rpcs + 3);
}

// When the state directory of a repository cannot be located, nothing can be cached for it. The
// problem is counted and the change still runs.
TEST_F(InvalidatorTest, RepositoryWithoutCacheStateRuns) {
  const double errors = Errors("/ostrel.RepositoryService/WriteRef");
  for (const std::string path : {"../outside.git", ""}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(WriteRef(path));
  }
  // One record for each path shows that both handlers were reached.
  EXPECT_EQ(observer_.Take().size(), 2);
  EXPECT_EQ(Errors("/ostrel.RepositoryService/WriteRef"), errors + 2);
  const auto logged = logs_->WithMessage("getRepoStatePath: relative path escapes root directory");
  // Both calls raise the error counter, but only one of them fails with this message.
  ASSERT_EQ(logged.size(), 1);
  EXPECT_EQ(logged[0]["level"], "error");
  EXPECT_EQ(logged[0]["full_method_name"], "/ostrel.RepositoryService/WriteRef");
}

TEST_F(InvalidatorTest, RefusedWhenLeaseCannotStart) {
  // The cache may hold responses of this repository, but no lease can be
  // opened ("pending" is a file): a change now would leave them servable.
  dir_.Write("storage/+ostrel/state/blocked.git/latest", "generation");
  dir_.Write("storage/+ostrel/state/blocked.git/pending", "");
  const double errors = Errors("/ostrel.RepositoryService/WriteRef");

  auto resp = WriteRef("blocked.git");
  ASSERT_FALSE(resp);
  EXPECT_EQ(status::Code(resp.error()), codes::Unavailable);
  EXPECT_THAT(status::Convert(resp.error()).message(),
              ::testing::StartsWith("disk cache invalidation: creating pending lease failed: "));
  // The refusal comes before the handler, so no change was made and no state recorded.
  EXPECT_THAT(observer_.Take(), IsEmpty());
  EXPECT_EQ(Errors("/ostrel.RepositoryService/WriteRef"), errors + 1);

  // A stream is refused at its first receive.
  auto stream = SSHServiceClient(conn_).SSHReceivePack(Context());
  ASSERT_TRUE(stream);
  SSHReceivePackRequest req;
  *req.mutable_repository() = Repo("blocked.git");
  // Error converts to true on failure, so this asserts that sending worked. The refusal arises
  // when the server receives the request, and the client learns of it from its own Recv.
  ASSERT_FALSE(stream->Send(req));
  auto answer = stream->Recv();
  ASSERT_FALSE(answer);
  EXPECT_EQ(status::Code(answer.error()), codes::Unavailable);
  // The stream handler did start, but its first Recv returned the refusal and it left before
  // recording.
  EXPECT_THAT(observer_.Take(), IsEmpty());
}

TEST_F(InvalidatorTest, StreamHoldsLeaseFromFirstRequestToEnd) {
  dir_.Write("storage/+ostrel/state/repo.git/latest", "old-generation");
  auto stream = SSHServiceClient(conn_).SSHReceivePack(Context());
  ASSERT_TRUE(stream);
  SSHReceivePackRequest first;
  *first.mutable_repository() = Repo("repo.git");
  // Only the first request carries the repository. Waiting for each answer ensures that the
  // handler has recorded that request before the next step.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(stream->Send(i == 0 ? first : SSHReceivePackRequest()));
    ASSERT_TRUE(stream->Recv());
  }
  // The lease stays open while the stream runs.
  EXPECT_EQ(observer_.Look("repo.git"), (Seen{false, 1}));
  ASSERT_FALSE(stream->CloseSend());
  // Receiving the end of stream first is needed before looking at the disk, because the lease is
  // ended only after the handler returns.
  auto end = stream->Recv();
  ASSERT_FALSE(end);
  ASSERT_TRUE(Is(end.error(), ErrEOF)) << end.error().Message();
  // One lease in every record, not 1, 2 and 3: later requests on the stream do not open further
  // leases.
  EXPECT_THAT(observer_.Take(), ElementsAre(Seen{false, 1}, Seen{false, 1}, Seen{false, 1}));
  EXPECT_EQ(observer_.Look("repo.git"), (Seen{true, 0}));
  EXPECT_EQ(Latest("repo.git").size(), 36);
}

// Without a first request no repository is named, so there is nothing to take a lease on. This
// counts as a problem of the method and is logged with the receive error.
TEST_F(InvalidatorTest, ClientStreamThatSendsNothingTakesNoLease) {
  const std::string method = "/ostrel.RepositoryService/CreateRepositoryFromBundle";
  const double errors = Errors(method);
  auto stream = RepositoryServiceClient(conn_).CreateRepositoryFromBundle(Context());
  ASSERT_TRUE(stream);
  auto resp = stream->CloseAndRecv();
  ASSERT_FALSE(resp);  // the handler returns its receive's end of stream
  EXPECT_EQ(Errors(method), errors + 1);
  EXPECT_EQ(logs_->WithMessage("EOF").size(), 1);
  // The read fails because the state directory does not exist: no lease was ever written.
  EXPECT_FALSE(os::ReadDirNames(dir_.Join("storage/+ostrel/state")));
}

}  // namespace
}  // namespace ostrel::cache
