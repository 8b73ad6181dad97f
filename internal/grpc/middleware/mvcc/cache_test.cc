/*
 * Runs the interceptors end to end with two servers on Unix sockets that share one
 * CacheInterceptor: an external one whose handlers run Git, and an internal one that plays the
 * server Git's hooks call. Handlers note what they find in their context under a name in records,
 * and the tests compare those notes, the published references and the errors a recording
 * interceptor caught. External handlers make the hook calls themselves through callHooks, so a
 * hook's view can be held against that of its RPC. A stream may be answered before its cache is
 * gone, so tests wait for the registry to empty before they end.
 */
#include "internal/grpc/middleware/mvcc/cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <latch>
#include <map>
#include <mutex>

#include "cleanup.ostrel.h"
#include "hook.ostrel.h"
#include "internal/git/gitcmd/execution_environment.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/hooks_payload.h"
#include "internal/git/gitcmd/options.h"
#include "internal/grpc/middleware/panichandler/panichandler.h"
#include "internal/grpc/status/status.h"
#include "internal/log/custom_fields.h"
#include "internal/ostrel/mvcc/migration/migrationtest/migrationtest.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/rpc.h"
#include "repository.ostrel.h"

namespace ostrel::middleware::mvcc {
namespace {

namespace migrationtest = ::ostrel::migration::migrationtest;

namespace mvcc = ::ostrel::mvcc;

// What a handler found in its context.
struct seen {
  // Kept to compare identity, not to be dereferenced: the cache may be gone by the time a test
  // reads this.
  const mvcc::Cache* cache = nullptr;
  bool readOnly = false;
  mvcc::CacheID id = 0;
  bool mvccMark = false;
  // Compares all four fields at once. A default seen() therefore stands for a context without
  // cache, ID or mark.
  friend bool operator==(const seen&, const seen&) = default;
};

seen inspect(const Context& ctx) {
  seen s;
  std::shared_ptr<mvcc::Cache> cache = mvcc::CacheFromContext(ctx);
  s.cache = cache.get();
  // Stays false when there is no cache, so a test for a writer's cache has to check the pointer as
  // well.
  s.readOnly = cache && cache->ReadOnly();
  s.id = mvcc::CacheIDFromContext(ctx);
  std::optional<git::ReferenceBackend> backend = gitcmd::ReferenceBackendFromContext(ctx);
  s.mvccMark = backend && *backend == git::ReferenceBackendMVCC;
  return s;
}

// What the handlers saw, by a name each chooses.
class records {
 public:
  // A later note under the same name replaces the earlier one, so a test has to read a hook's note
  // before the next call to that hook.
  void put(const std::string& name, seen s) {
    std::lock_guard lock(mu_);
    seen_[name] = s;
  }
  seen get(const std::string& name) {
    std::lock_guard lock(mu_);
    // Throws when nothing was noted under the name, so a handler that was never reached fails the
    // test instead of passing for an empty context.
    return seen_.at(name);
  }

 private:
  // Handlers write from server threads while the test reads from its own.
  std::mutex mu_;
  std::map<std::string, seen> seen_;
};

::ostrel::Repository repo(const std::string& rel) {
  ::ostrel::Repository r;
  r.set_storage_name("default");
  r.set_relative_path(rel);
  return r;
}

// The hook service of the internal server.
class Hooks final : public HookServiceServer {
 public:
  explicit Hooks(records& seen) : seen_(seen) {}
  Result<PackObjectsHookWithSidechannelResponse> PackObjectsHookWithSidechannel(
      const Context& ctx, const PackObjectsHookWithSidechannelRequest& req) override {
    seen_.put("pack-objects hook " + req.repository().relative_path(), inspect(ctx));
    return PackObjectsHookWithSidechannelResponse();
  }
  Error ReferenceTransactionHook(
      rpc::ServerReaderWriter<ReferenceTransactionHookRequest, ReferenceTransactionHookResponse>& stream) override {
    // The interceptor has already taken this message off the stream to find the repository; the
    // peeked stream replays it here.
    Result<ReferenceTransactionHookRequest> req = stream.Recv();
    if (!req) return req.error();
    seen_.put("transaction hook " + req->repository().relative_path(), inspect(stream.context()));
    return stream.Send(ReferenceTransactionHookResponse());
  }

 private:
  records& seen_;
};

class CacheInterceptorTest : public ::testing::Test {
 protected:
  // The external RPCs: they run Git through the command factory under the
  // context they get, and call the internal server as Git's hooks would.
  class Repository final : public RepositoryServiceServer {
   public:
    explicit Repository(CacheInterceptorTest& t) : t_(t) {}

    // The request steers the handler. Ref "crash" throws, refs starting with "refs/heads/race"
    // wait for a second writer, "refs/heads/hooked" and "refs/heads/hook-other" make hook calls,
    // and an old revision of "own conflict error" registers an error for a lost commit.
    Result<WriteRefResponse> WriteRef(const Context& ctx, const WriteRefRequest& req) override {
      const std::string rel = req.repository().relative_path();
      // Noted before anything can fail, so tests can also look at the context of a call that ends
      // in an error.
      t_.seen_.put("write " + rel + " " + req.ref(), inspect(ctx));
      if (req.ref() == "crash") throw std::runtime_error("crashed");
      // Git's own hooks are off, since callHooks below makes the hook calls in their place.
      if (Error err = t_.env_.Handle(rel)->ExecAndWait(
              ctx, gitcmd::Command{.Name = "update-ref", .Args = {req.ref(), req.revision()}},
              {gitcmd::WithDisabledHooks()})) {
        return std::unexpected(err);
      }
      // The old revision serves just as a switch here and isn't passed to Git.
      if (req.old_revision() == "own conflict error") {
        mvcc::CacheFromContext(ctx)->SetCommitConflictError(
            structerr::NewFailedPrecondition("reference changed concurrently"));
      }
      // Commit runs after the handler returns, so at this point both writers have changed their
      // own cache and neither has published. Letting them go together makes them compete from the
      // same starting version.
      if (req.ref().starts_with("refs/heads/race")) {
        t_.race_->arrive_and_wait();
      }
      if (req.ref() == "refs/heads/hooked") {
        if (Error err = t_.callHooks(ctx, req.repository())) return std::unexpected(err);
      }
      // Sends this RPC's payload with another repository's name. The registry refuses the pair,
      // and returning that error makes the RPC fail before its commit.
      if (req.ref() == "refs/heads/hook-other") {
        if (Error err = t_.callHooks(ctx, repo("other.git"))) return std::unexpected(err);
      }
      return WriteRefResponse();
    }
    Result<RepositoryExistsResponse> RepositoryExists(const Context& ctx, const RepositoryExistsRequest& req) override {
      t_.seen_.put("exists " + req.repository().relative_path(), inspect(ctx));
      if (Error err = t_.callHooks(ctx, req.repository())) return std::unexpected(err);
      return RepositoryExistsResponse();
    }
    Result<RemoveRepositoryResponse> RemoveRepository(const Context& ctx, const RemoveRepositoryRequest& req) override {
      // Just notes the context and removes nothing, so the test can go on using the repository.
      t_.seen_.put("remove " + req.repository().relative_path(), inspect(ctx));
      return RemoveRepositoryResponse();
    }

   private:
    CacheInterceptorTest& t_;
  };

  class Cleanup final : public CleanupServiceServer {
   public:
    explicit Cleanup(records& seen) : seen_(seen) {}
    Error RewriteHistory(rpc::ServerReader<RewriteHistoryRequest, RewriteHistoryResponse>& stream) override {
      Result<RewriteHistoryRequest> first = stream.Recv();
      // A stream without a message is noted under a name of its own before the receive error is
      // returned.
      seen_.put(first ? "rewrite " + first->repository().relative_path() : "rewrite without request",
                inspect(stream.context()));
      if (!first) return first.error();
      return stream.SendAndClose(RewriteHistoryResponse());
    }

   private:
    records& seen_;
  };

  void SetUp() override {
    // Both servers below use this one object. With one each, the internal server would look up
    // cache IDs in an empty registry.
    interceptor_ = NewCacheInterceptor(env_.caches, protoregistry::OstrelProtoPreregistered(), env_.locator,
                                       logs_->Logger());
    // The errors the cache interceptor returns, with their metadata, and
    // the request's custom fields.
    auto recorder = [this](Error* last) -> rpc::UnaryServerInterceptor {
      // The pointer names a member of the fixture, so it stays valid while the servers run.
      return [this, last](const Context& ctx, const google::protobuf::Message& req, const rpc::MethodInfo& info,
                          const rpc::UnaryHandler& next) {
        // Custom fields must be in the context before the cache interceptor runs, because
        // buildCache writes "mvcc.used" into them.
        const Context fields_ctx = log::InitContextCustomFields(ctx);
        Result<rpc::MessagePtr> resp = next(fields_ctx, req);
        std::lock_guard lock(mu_);
        *last = resp ? Error() : resp.error();
        // Hook calls leave the fields alone, so these stay the ones of the last external unary
        // call.
        if (last == &lastError_) lastFields_ = log::CustomFieldsFromContext(fields_ctx)->Fields();
        return resp;
      };
    };
    rpc::ServerOptions external;
    // The order matters. The panic handler is outermost, so a crash unwinds through the cache
    // interceptor first and then becomes an Internal error. The recorder sits between them and
    // sees the interceptor's errors before they cross the socket, but an exception passes it
    // unrecorded.
    external.unary_interceptors = {panichandler::UnaryPanicHandler(log::Logger()), recorder(&lastError_),
                                   interceptor_->UnaryInterceptor()};
    // Streams have no recorder, so lastError and lastFields_ describe unary calls.
    external.stream_interceptors = {panichandler::StreamPanicHandler(log::Logger()), interceptor_->StreamInterceptor()};
    external_ = std::make_unique<rpc::Server>(std::move(external));
    RegisterRepositoryServiceServer(*external_, std::make_shared<Repository>(*this));
    RegisterCleanupServiceServer(*external_, std::make_shared<Cleanup>(seen_));
    externalServing_ = std::make_unique<testhelper::UnixServer>(*external_);

    rpc::ServerOptions internal;
    internal.unary_interceptors = {recorder(&internalError_), interceptor_->InternalUnaryInterceptor()};
    internal.stream_interceptors = {interceptor_->InternalStreamInterceptor()};
    internal_ = std::make_unique<rpc::Server>(std::move(internal));
    RegisterHookServiceServer(*internal_, std::make_shared<Hooks>(seen_));
    internalServing_ = std::make_unique<testhelper::UnixServer>(*internal_);
    hooks_ = std::make_unique<HookServiceClient>(internalServing_->Dial());
  }

  // The hook calls Git makes while the RPC of ctx runs it, with the hooks
  // payload of that RPC in their environment.
  Error callHooks(const Context& ctx, const ::ostrel::Repository& target) {
    // The payload takes its cache ID from ctx, while the requests below name target, so the two
    // can be made to disagree.
    const std::vector<std::string> env = payloadEnv(ctx, target);
    PackObjectsHookWithSidechannelRequest pack;
    *pack.mutable_repository() = target;
    for (const std::string& e : env) pack.add_environment_variables(e);
    // The call starts from a fresh Context, so the hook can find the cache through its payload
    // alone.
    if (Result<PackObjectsHookWithSidechannelResponse> resp = hooks_->PackObjectsHookWithSidechannel(Context(), pack);
        !resp) {
      return resp.error();
    }
    auto stream = hooks_->ReferenceTransactionHook(Context());
    if (!stream) return stream.error();
    ReferenceTransactionHookRequest tx;
    *tx.mutable_repository() = target;
    for (const std::string& e : env) tx.add_environment_variables(e);
    if (Error err = stream->Send(tx)) return err;
    if (Error err = stream->CloseSend()) return err;
    // Waiting for the answer makes sure the hook's note is in place when this returns. An error
    // from the interceptor also arrives here.
    Result<ReferenceTransactionHookResponse> resp = stream->Recv();
    return resp ? Error() : resp.error();
  }

  // The environment of a hook of Git run by the RPC of ctx, or naming
  // cache id instead when it is set.
  std::vector<std::string> payloadEnv(const Context& ctx, const ::ostrel::Repository& target,
                                      mvcc::CacheID id = 0) {
    // A bare Context() carries no cache, which leaves the ID in the payload at 0.
    gitcmd::HooksPayload payload = gitcmd::NewHooksPayload(ctx, env_.cfg, storages::RepositoryMessage(target),
                                                           git::ObjectHashSHA1, std::nullopt, std::nullopt,
                                                           gitcmd::AllHooks, {});
    // Lets a test name a cache that has already ended, which no live context could supply.
    if (id != 0) payload.MVCCCacheID = id;
    return {"PATH=/bin", payload.Env().value()};
  }
  // Waits until the calls that answered before they ended have ended.
  void waitForCachesToEnd() {
    // Polls up to 500 times with 10 ms between, so it gives up after about 5 seconds and lets the
    // expectation fail.
    for (int i = 0; i < 500 && interceptor_->registeredCaches() > 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(interceptor_->registeredCaches(), 0u);
  }

  // The result holds the error as the client got it. The one the interceptor returned, with its
  // metadata, is in lastError.
  Result<WriteRefResponse> writeRef(const std::string& rel, const std::string& ref, const std::string& revision,
                                    const std::string& old = "") {
    WriteRefRequest req;
    *req.mutable_repository() = repo(rel);
    req.set_ref(ref);
    req.set_revision(revision);
    req.set_old_revision(old);
    return RepositoryServiceClient(externalServing_->Dial()).WriteRef(Context(), req);
  }
  Error lastError() {
    std::lock_guard lock(mu_);
    return lastError_;
  }
  Error internalError() {
    std::lock_guard lock(mu_);
    return internalError_;
  }

  // Members are destroyed in reverse order: the client and sockets first, then the servers, and
  // after them the records, the interceptor and the environment that running handlers use.
  migrationtest::Env env_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  std::shared_ptr<CacheInterceptor> interceptor_;
  records seen_;
  // Made anew for each round, as a std::latch can't be reset.
  std::unique_ptr<std::latch> race_;
  std::mutex mu_;
  Error lastError_, internalError_;
  log::Fields lastFields_;
  std::unique_ptr<rpc::Server> external_, internal_;
  std::unique_ptr<testhelper::UnixServer> externalServing_, internalServing_;
  std::unique_ptr<HookServiceClient> hooks_;
};

TEST_F(CacheInterceptorTest, WritersPublishTheirVersionAndHooksShareTheirCache) {
  const migrationtest::RefMap refs = env_.CreateMVCCRepository("mvcc.git");
  const std::string oid = refs.at("refs/heads/main");

  // The handler makes both hook calls before it returns, so they run while its cache is registered
  // and not yet committed.
  ASSERT_TRUE(writeRef("mvcc.git", "refs/heads/hooked", oid)) << lastError().Message();
  const seen writer = seen_.get("write mvcc.git refs/heads/hooked");
  EXPECT_NE(writer.cache, nullptr);
  EXPECT_FALSE(writer.readOnly);
  EXPECT_NE(writer.id, 0u);
  EXPECT_TRUE(writer.mvccMark);
  // The hooks the RPC's Git ran, on the internal server, worked on its cache.
  EXPECT_EQ(seen_.get("pack-objects hook mvcc.git"), writer);
  // Both servers live in this process, so equal pointers show that the hook got the very same
  // cache object and not another one for the same repository.
  EXPECT_EQ(seen_.get("transaction hook mvcc.git"), writer);
  // The handler's Git wrote into the cache, so finding the reference here shows that Commit
  // published it.
  EXPECT_EQ(env_.References("mvcc.git").at("refs/heads/hooked"), oid);
  EXPECT_EQ(lastFields_.at("mvcc.used"), Value(true));

  // Readers get a read-only cache, registered too, and commit nothing.
  RepositoryExistsRequest exists;
  *exists.mutable_repository() = repo("mvcc.git");
  ASSERT_TRUE(RepositoryServiceClient(externalServing_->Dial()).RepositoryExists(Context(), exists));
  const seen reader = seen_.get("exists mvcc.git");
  EXPECT_TRUE(reader.readOnly);
  // Reader and writer draw their IDs from one counter, so the later call has the larger one.
  EXPECT_GT(reader.id, writer.id);
  // The reader's hook call has replaced the writer's note under this name.
  EXPECT_EQ(seen_.get("pack-objects hook mvcc.git"), reader);

  // A hook whose RPC has ended finds no cache; nor does one that names the
  // live cache of its RPC for another repository.
  PackObjectsHookWithSidechannelRequest ended;
  *ended.mutable_repository() = repo("mvcc.git");
  // A unary call is answered after its guard has run, so reader.id is out of the registry by now
  // and no wait is needed.
  for (const std::string& e : payloadEnv(Context(), repo("mvcc.git"), reader.id)) ended.add_environment_variables(e);
  Result<PackObjectsHookWithSidechannelResponse> resp = hooks_->PackObjectsHookWithSidechannel(Context(), ended);
  ASSERT_FALSE(resp);
  EXPECT_EQ(status::Code(resp.error()), codes::FailedPrecondition);
  EXPECT_EQ(status::Convert(resp.error()).message(), "mvcc: cache of the spawning RPC not found");
  // Read from the internal server's recorder, which took the error with its metadata before it was
  // sent.
  auto metadata = structerr::ExtractMetadata(internalError());
  EXPECT_EQ(metadata.at("mvcc_cache_id"), Value(reader.id));
  EXPECT_EQ(metadata.at("relative_path"), Value("mvcc.git"));

  // The second repository exists and is "mvcc" too, so the refusal comes from the repository check
  // in the registry and not from a missing repository.
  env_.CreateMVCCRepository("other.git");
  Result<WriteRefResponse> other = writeRef("mvcc.git", "refs/heads/hook-other", oid);
  ASSERT_FALSE(other);
  EXPECT_EQ(status::Code(other.error()), codes::FailedPrecondition);
  metadata = structerr::ExtractMetadata(internalError());
  // This ID was live when the hook named it, so the mismatch lies in the path alone.
  EXPECT_EQ(metadata.at("mvcc_cache_id"), Value(seen_.get("write mvcc.git refs/heads/hook-other").id));
  EXPECT_EQ(metadata.at("storage_name"), Value("default"));
  EXPECT_EQ(metadata.at("relative_path"), Value("other.git"));
  // Git had already written the reference into the cache, but the failed handler kept it from
  // being committed.
  EXPECT_FALSE(env_.References("mvcc.git").contains("refs/heads/hook-other"));

  // A hook without a cache ID on an "mvcc" repository runs with the backend
  // mark and no cache; one with an undecodable payload too.
  for (const std::vector<std::string>& env :
       {payloadEnv(Context(), repo("mvcc.git")), std::vector<std::string>{"OSTREL_HOOKS_PAYLOAD=!!"}}) {
    PackObjectsHookWithSidechannelRequest req;
    *req.mutable_repository() = repo("mvcc.git");
    for (const std::string& e : env) req.add_environment_variables(e);
    ASSERT_TRUE(hooks_->PackObjectsHookWithSidechannel(Context(), req));
    // The other fields keep their defaults, so this expects the mark with a null cache and ID 0.
    EXPECT_EQ(seen_.get("pack-objects hook mvcc.git"), (seen{.mvccMark = true}));
  }
  // Of the two environments just the undecodable one is logged; a payload that decodes to ID 0
  // goes on without a message.
  EXPECT_EQ(logs_->WithMessage("mvcc hook interceptor: no hooks payload").size(), 1u);
  waitForCachesToEnd();
}

TEST_F(CacheInterceptorTest, RPCsThatGetNoCache) {
  env_.CreateMVCCRepository("mvcc.git");
  const migrationtest::RefMap refs = env_.CreateRepository("files.git");
  const std::string oid = refs.at("refs/heads/main");

  RemoveRepositoryRequest remove;
  *remove.mutable_repository() = repo("mvcc.git");
  ASSERT_TRUE(RepositoryServiceClient(externalServing_->Dial()).RemoveRepository(Context(), remove));
  // The repository is "mvcc", yet the context has no mark either: the bypass comes before the
  // backend check.
  EXPECT_EQ(seen_.get("remove mvcc.git"), seen());

  ASSERT_TRUE(writeRef("files.git", "refs/heads/new", oid));
  EXPECT_EQ(seen_.get("write files.git refs/heads/new"), seen());
  // The field is written once the backend is known to be "mvcc", so a write to another repository
  // leaves it out.
  EXPECT_FALSE(lastFields_.contains("mvcc.used"));

  EXPECT_FALSE(writeRef("missing.git", "refs/heads/new", oid));
  // The note exists, so the interceptor passed the call on and left the failure to the handler.
  EXPECT_EQ(seen_.get("write missing.git refs/heads/new"), seen());

  // A stream gets its cache from the first message; without one the
  // handler sees the failed receive.
  auto rewrite = CleanupServiceClient(externalServing_->Dial()).RewriteHistory(Context());
  ASSERT_TRUE(rewrite);
  RewriteHistoryRequest first;
  *first.mutable_repository() = repo("mvcc.git");
  // Send returns an Error, which is false on success.
  ASSERT_FALSE(rewrite->Send(first));
  ASSERT_TRUE(rewrite->CloseAndRecv());
  const seen stream = seen_.get("rewrite mvcc.git");
  EXPECT_NE(stream.cache, nullptr);
  // RewriteHistory isn't an accessor, so its cache is writable.
  EXPECT_FALSE(stream.readOnly);
  auto empty = CleanupServiceClient(externalServing_->Dial()).RewriteHistory(Context());
  ASSERT_TRUE(empty);
  // With no message sent, the handler returns its failed receive and the client gets an error.
  EXPECT_FALSE(empty->CloseAndRecv());
  EXPECT_EQ(seen_.get("rewrite without request"), seen());
  // A client stream is answered before its handler returns.
  waitForCachesToEnd();

  // A crashing handler's cache is unregistered and cleaned up all the same.
  EXPECT_EQ(status::Code(writeRef("mvcc.git", "crash", oid).error()), codes::Internal);
  waitForCachesToEnd();
  // A later writer on the same repository succeeds, so the crashed one left nothing behind that
  // blocks it.
  EXPECT_TRUE(writeRef("mvcc.git", "refs/heads/after-crash", oid)) << lastError().Message();
}

// Two writers on one repository: each works on its own cache; the one that
// loses the race for the manifest pointer is told to try again, with the
// error it registered when it did (unless it lost the narrow window between
// looking at the pointer and locking it, see below).
TEST_F(CacheInterceptorTest, ConcurrentWritersConflict) {
  const migrationtest::RefMap refs = env_.CreateMVCCRepository("mvcc.git");
  const std::string oid = refs.at("refs/heads/main");
  // The first round has no error of its own and expects the retry code; in the second the handler
  // registers one that should come back instead.
  for (const std::string own_error : {"", "own conflict error"}) {
    SCOPED_TRACE(own_error);
    race_ = std::make_unique<std::latch>(2);
    // The length keeps the rounds apart: an empty string gives "race-a0", and the 18 characters of
    // "own conflict error" give "race-a18". Both still match the prefix that makes the handler
    // wait.
    const std::string ref_a = "refs/heads/race-a" + std::to_string(own_error.size());
    const std::string ref_b = "refs/heads/race-b" + std::to_string(own_error.size());
    // Needs real threads. A deferred call would start at get() and wait at the latch for a partner
    // that hasn't begun.
    auto a = std::async(std::launch::async, [&] { return writeRef("mvcc.git", ref_a, oid, own_error); });
    auto b = std::async(std::launch::async, [&] { return writeRef("mvcc.git", ref_b, oid, own_error); });
    Result<WriteRefResponse> ra = a.get(), rb = b.get();
    // Exactly one may win. The references differ, but both writers replace the same manifest
    // pointer.
    ASSERT_NE(ra.has_value(), rb.has_value());
    const Error lost = ra ? rb.error() : ra.error();
    EXPECT_NE(seen_.get("write mvcc.git " + ref_a).id, seen_.get("write mvcc.git " + ref_b).id);
    if (status::Convert(lost).message() == "lock manifest pointer: file concurrently modified") {
      // The winner replaced the pointer after the loser looked at it and
      // before the loser took the lock: the store does not count that as a
      // conflict, so neither the retry code nor the handler's own error
      // applies.
      EXPECT_EQ(status::Code(lost), codes::Unknown);
    } else if (own_error.empty()) {
      EXPECT_EQ(status::Code(lost), codes::Aborted);
      // Searching backwards from position 0 can match at the start alone, so this tests for a
      // prefix.
      EXPECT_EQ(status::Convert(lost).message().rfind("mvcc: ", 0), 0u) << status::Convert(lost).message();
    } else {
      // The handler's error leads the message with no "mvcc: " before it, so mapCommitError passed
      // this one through unchanged and the client sees the handler's own code.
      EXPECT_EQ(status::Code(lost), codes::FailedPrecondition);
      EXPECT_EQ(status::Convert(lost).message().rfind("reference changed concurrently: ", 0), 0u)
          << status::Convert(lost).message();
    }
    // Only the winner's version was published.
    const migrationtest::RefMap now = env_.References("mvcc.git");
    // Ties each reference to its writer's result, so a loser whose reference was published all the
    // same would fail here.
    EXPECT_EQ(now.contains(ref_a), ra.has_value());
    EXPECT_EQ(now.contains(ref_b), rb.has_value());
  }
}

TEST(MapCommitErrorTest, PointerConflicts) {
  const Error conflict = mvcc::ConflictError({"a"}, {"b"});
  const Error mapped = mapCommitError(conflict);
  EXPECT_EQ(structerr::GRPCCode(mapped), codes::Aborted);
  EXPECT_EQ(mapped.Message(), "mvcc: " + conflict.Message());
  EXPECT_EQ(structerr::ExtractMetadata(mapped).at("mvcc_conflict_kind"), Value("cas_exhausted"));
  // The mapped error still matches the original conflict, so code further out can test for it
  // after the mapping.
  EXPECT_TRUE(Is(mapped, mvcc::ErrManifestPointerConflict));

  const Error other = NewError("disk full");
  // An error that is no pointer conflict keeps its identity and gains neither prefix nor metadata.
  EXPECT_EQ(mapCommitError(other), other);
  EXPECT_FALSE(mapCommitError(Error()));
  EXPECT_TRUE(isHookMethod("/ostrel.HookService/PreReceiveHook"));
  // Has the hook service's name as a prefix, and is told apart by the slash that must follow.
  EXPECT_FALSE(isHookMethod("/ostrel.HookServiceX/PreReceiveHook"));
}

}  // namespace
}  // namespace ostrel::middleware::mvcc
