/*
 * Checks the request record in three stages: built by hand and read back, filled from a context
 * and a request message, and carried by the interceptors through a served call. For the last
 * stage, two small services copy what Extract and the context's logger show into members under a
 * mutex, and the test reads the copies once the call has ended. Expected tags are mostly compared
 * as whole maps, so an unexpected tag fails a test just as a missing one does. Counter checks
 * compare the value before and after a call, so they do not depend on what earlier calls counted.
 */
#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "cleanup.ostrel.h"
#include "corvik/correlation/correlation.h"
#include "corvik/correlation/grpc/grpc.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/log/logger.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/metrics.h"
#include "internal/testhelper/rpc.h"
#include "objectpool.pb.h"
#include "partition.pb.h"
#include "repository.ostrel.h"

namespace ostrel::requestinfohandler {
namespace {

using ::testing::Contains;
using ::testing::Key;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

using Tags = std::map<std::string, std::string>;

// The list alternates keys and values, and a repeated key becomes one key with two values. An
// empty list still gives a context that has incoming metadata, unlike a plain Context(). The
// difference shows in the tables below: only with metadata do the operation, scope and deadline
// tags appear.
Context Incoming(const Context& ctx, std::initializer_list<std::string_view> kv) {
  return metadata::NewIncomingContext(ctx, metadata::MD::Pairs(kv));
}

// One leading slash goes first, then the first remaining slash splits. So "/a/b/c" becomes "a/b/c"
// and gives "a" and "b/c". "//m" becomes "/m", whose slash is at index 0, which leaves an empty
// service and not "unknown". "/" becomes empty, has nothing to split at and gives "unknown" twice.
TEST(RequestInfoTest, ExtractServiceAndMethodName) {
  struct Case {
    std::string full_method, service, method;
  } cases[] = {
      {"/ostrel.RefService/FindDefaultBranchName", "ostrel.RefService", "FindDefaultBranchName"},
      {"ostrel.RefService/FindTag", "ostrel.RefService", "FindTag"},
      {"/a/b/c", "a", "b/c"},
      {"/", "unknown", "unknown"},
      {"//m", "", "m"},
      {"NoSlash", "unknown", "unknown"},
      {"", "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestInfo(c.full_method).ExtractServiceAndMethodName(), std::pair(c.service, c.method))
        << c.full_method;
  }
}

TEST(RequestInfoTest, DefaultsLeaveUnknownTagsOut) {
  RequestInfo info("/ostrel.RepositoryService/RepositoryExists", "server_stream");
  EXPECT_EQ(info.ClientName(), "unknown");
  // The method type and full name come from the constructor. Every other text field is still empty
  // or "unknown", and without a repository no repository tag is added.
  EXPECT_THAT(info.Tags(), UnorderedElementsAre(Pair("grpc.meta.method_type", "server_stream"),
                                                Pair("grpc.request.fullMethod",
                                                     "/ostrel.RepositoryService/RepositoryExists")));

  // A known repository is tagged whole, its empty fields included.
  info.Repository.emplace();
  info.Repository->set_storage_name("default");
  info.Repository->set_relative_path("a/b.git");
  const auto tags = info.Tags();
  EXPECT_EQ(tags.at("grpc.request.repoStorage"), "default");
  EXPECT_EQ(tags.at("grpc.request.repoPath"), "a/b.git");
  // Since at() throws for a missing key, these two checks prove that the tag is present as well as
  // empty.
  EXPECT_EQ(tags.at("grpc.request.wxRepository"), "");
  EXPECT_EQ(tags.at("grpc.request.wxProjectPath"), "");
}

TEST(RequestInfoTest, ContextCarriesTheSharedRecord) {
  EXPECT_EQ(Extract(Context()), nullptr);

  auto info = std::make_shared<RequestInfo>("/ostrel.BlobService/GetBlob");
  const Context ctx = ContextWithRequestInfo(Context(), info);
  // Comparing addresses shows that the context holds this very record. A copy would miss the
  // repository that is set on info further down.
  ASSERT_EQ(Extract(ctx), info.get());

  // What the interceptor adds after storing the record is seen through the
  // context, also from contexts derived from it.
  info->Repository.emplace().set_relative_path("r.git");
  const auto [child, cancel] = WithCancel(ctx);
  // A fatal check, because the next line dereferences the pointer.
  ASSERT_NE(Extract(child), nullptr);
  EXPECT_EQ(Extract(child)->Repository->relative_path(), "r.git");
  cancel();
}

TEST(RequestInfoTest, FromTheCallersMetadata) {
  // New is given no key to check the token against, so the "v2" expected below can come only from
  // the token's form.
  const std::string token = auth::V2Token("secret", 1);
  // Shared by the two cases that need a deadline. It must neither expire nor be cancelled before
  // the loop has gone through the table, so cancel() comes last.
  const auto [with_deadline, cancel] = WithTimeout(Context(), 60 * kSecond);
  struct Case {
    std::string name;
    Context ctx;
    std::string method = "/ostrel.RepositoryService/RepositoryExists";
    Tags want;
  } cases[] = {
      {"everything",
       correlation::ContextWithCorrelation(
           Incoming(with_deadline, {"client_name", "rails", "call_site", "site", "deadline_type", "regular",
                                    "remote_ip", "1.2.3.4", "user_id", "7", "username", "jane", "caller_id", "c1",
                                    "authorization", "Bearer " + token}),
           "corr"),
       "/ostrel.RepositoryService/RepositoryExists",
       {{"grpc.meta.client_name", "rails"},
        {"grpc.meta.call_site", "site"},
        {"grpc.meta.deadline_type", "regular"},
        {"grpc.meta.auth_version", "v2"},
        {"grpc.meta.method_type", "unary"},
        {"grpc.meta.method_operation", "accessor"},
        {"grpc.meta.method_scope", "repository"},
        {"grpc.request.fullMethod", "/ostrel.RepositoryService/RepositoryExists"},
        {"remote_ip", "1.2.3.4"},
        {"user_id", "7"},
        {"username", "jane"},
        {"caller_id", "c1"},
        {"correlation_id", "corr"}}},
      // A key sent twice, or empty, does not count; the correlation
      // interceptor's client name wins over the metadata.
      {"client name twice", Incoming(Context(), {"client_name", "a", "client_name", "b", "call_site", ""}),
       "/ostrel.RepositoryService/RepositoryExists",
       {{"grpc.meta.deadline_type", "none"},
        {"grpc.meta.method_type", "unary"},
        {"grpc.meta.method_operation", "accessor"},
        {"grpc.meta.method_scope", "repository"},
        {"grpc.request.fullMethod", "/ostrel.RepositoryService/RepositoryExists"}}},
      {"client name from correlation",
       correlation::ContextWithClientName(Incoming(Context(), {"client_name", "meta"}), "corvik"),
       "/ostrel.ObjectPoolService/CreateObjectPool",
       {{"grpc.meta.client_name", "corvik"},
        {"grpc.meta.deadline_type", "none"},
        {"grpc.meta.method_type", "unary"},
        {"grpc.meta.method_operation", "mutator"},
        {"grpc.meta.method_scope", "repository"},
        {"grpc.request.fullMethod", "/ostrel.ObjectPoolService/CreateObjectPool"}}},
      // With a deadline but without its kind, the kind stays unknown;
      // without a deadline it is "none" whatever the caller says.
      {"deadline without kind", Incoming(with_deadline, {}), "/ostrel.PartitionService/ListPartitions",
       {{"grpc.meta.method_type", "unary"},
        {"grpc.meta.method_operation", "accessor"},
        {"grpc.meta.method_scope", "storage"},
        {"grpc.request.fullMethod", "/ostrel.PartitionService/ListPartitions"}}},
      {"unknown method, no deadline", Incoming(Context(), {"deadline_type", "regular", "authorization", "Bearer x"}),
       "/x.Y/Z",
       {{"grpc.meta.deadline_type", "none"},
        {"grpc.meta.method_type", "unary"},
        {"grpc.request.fullMethod", "/x.Y/Z"}}},
      {"no metadata at all", Context(), "/ostrel.RepositoryService/RepositoryExists",
       {{"grpc.meta.method_type", "unary"},
        {"grpc.request.fullMethod", "/ostrel.RepositoryService/RepositoryExists"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New alone is under test here. No request is looked at, so none of the expected maps has a
    // repository, pool or partition tag.
    EXPECT_EQ(RequestInfo::New(c.ctx, c.method, "unary").Tags(), c.want);
  }
  cancel();
}

TEST(RequestInfoTest, FromTheRequest) {
  // Builds the record and then completes it from the request, in the order a call does. The
  // metadata is present but empty, so no caller facts such as a user or an address get into the
  // result.
  auto tags_of = [](const std::string& method, const google::protobuf::Message& req) {
    RequestInfo info = RequestInfo::New(Incoming(Context(), {}), method, "unary");
    info.ExtractRequestInfo(req);
    Tags tags = info.Tags();
    // Only what the request adds.
    for (auto it = tags.begin(); it != tags.end();) {
      // The two name tests together form the condition of the conditional expression. erase()
      // returns the iterator after the removed entry, while incrementing an erased iterator would
      // be undefined, so each pass takes just one of the two steps.
      it = it->first.starts_with("grpc.meta.") || it->first == "grpc.request.fullMethod" ? tags.erase(it) : ++it;
    }
    return tags;
  };

  // Target and source are filled differently to show that they are kept apart. Each is tagged
  // whole once it is present: the source has only a path, yet its storage, wxRepository and
  // wxProjectPath tags appear with empty values.
  FetchSourceBranchRequest fetch;
  fetch.mutable_repository()->set_storage_name("default");
  fetch.mutable_repository()->set_relative_path("a.git");
  fetch.mutable_repository()->set_wx_project_path("group/a");
  fetch.mutable_source_repository()->set_relative_path("b.git");
  EXPECT_EQ(tags_of("/ostrel.RepositoryService/FetchSourceBranch", fetch),
            (Tags{{"grpc.request.repoStorage", "default"},
                  {"grpc.request.repoPath", "a.git"},
                  {"grpc.request.wxRepository", ""},
                  {"grpc.request.wxProjectPath", "group/a"},
                  {"grpc.request.source.storage", ""},
                  {"grpc.request.source.relativePath", "b.git"},
                  {"grpc.request.source.wxRepository", ""},
                  {"grpc.request.source.wxProjectPath", ""}}));

  // The pool's own repository is also the target of this method, so one message yields both groups
  // of tags. "@pools/x.git" appears as pool.relativePath and as repoPath, and "origin" as
  // pool.sourceProjectPath and as wxProjectPath.
  CreateObjectPoolRequest pool;
  pool.mutable_object_pool()->mutable_repository()->set_relative_path("@pools/x.git");
  pool.mutable_object_pool()->mutable_repository()->set_wx_project_path("origin");
  EXPECT_EQ(tags_of("/ostrel.ObjectPoolService/CreateObjectPool", pool),
            (Tags{{"grpc.request.pool.storage", ""},
                  {"grpc.request.pool.relativePath", "@pools/x.git"},
                  {"grpc.request.pool.sourceProjectPath", "origin"},
                  {"grpc.request.repoStorage", ""},
                  {"grpc.request.repoPath", "@pools/x.git"},
                  {"grpc.request.wxRepository", ""},
                  {"grpc.request.wxProjectPath", "origin"}}));
  // A pool without a repository is no pool to tag; there is no target.
  EXPECT_EQ(tags_of("/ostrel.ObjectPoolService/CreateObjectPool", [] {
              CreateObjectPoolRequest r;
              // Calling the mutable accessor marks the pool as present while its repository stays
              // unset, which differs from a request with no pool at all.
              r.mutable_object_pool();
              return r;
            }()),
            Tags{});

  // A partition-scoped request gives its storage and partition but no repository tags. The ID
  // travels as a string and comes back as the same digits.
  BackupPartitionRequest partition;
  partition.set_storage_name("default");
  partition.set_partition_id("42");
  EXPECT_EQ(tags_of("/ostrel.PartitionService/BackupPartition", partition),
            (Tags{{"grpc.request.StorageName", "default"}, {"grpc.request.partition_id", "42"}}));
  // Zero counts as no partition: its tag disappears while the storage tag stays.
  partition.set_partition_id("0");
  EXPECT_EQ(tags_of("/ostrel.PartitionService/BackupPartition", partition),
            (Tags{{"grpc.request.StorageName", "default"}}));

  // Storage scope takes nothing; an unknown method nothing but the
  // accessors' pool and source.
  ListPartitionsRequest list;
  // The storage name is set on purpose. Without it, an empty result would not show that storage
  // scope ignores the field.
  list.set_storage_name("default");
  EXPECT_EQ(tags_of("/ostrel.PartitionService/ListPartitions", list), Tags{});
  // The same kind of message has a target under its own method name. Under "/x.Y/Z", which the
  // registry does not know, the filled repository field is not picked up.
  RepositoryExistsRequest exists;
  exists.mutable_repository()->set_relative_path("a.git");
  EXPECT_EQ(tags_of("/x.Y/Z", exists), Tags{});
  // An unset target repository stays unknown and the request unchanged.
  RepositoryExistsRequest empty;
  EXPECT_EQ(tags_of("/ostrel.RepositoryService/RepositoryExists", empty), Tags{});
  EXPECT_FALSE(empty.has_repository());
}

// Services that record what their calls see.
class RepositoryService final : public RepositoryServiceServer {
 public:
  // Extract is dereferenced unchecked, so this service works only behind the interceptor that
  // stores the record. Each call overwrites the copies, which therefore describe the latest one.
  Result<RepositoryExistsResponse> RepositoryExists(const Context& ctx, const RepositoryExistsRequest& req) override {
    std::lock_guard lock(mu);
    tags = Extract(ctx)->Tags();
    logged = log::FromContext(ctx).Data();
    // The copies are taken before this branch, so a failing call leaves them too. Any other path,
    // including that of an unset repository, which reads as empty, succeeds.
    if (req.repository().relative_path() == "missing") {
      return std::unexpected(structerr::NewNotFound("repository not found"));
    }
    return RepositoryExistsResponse();
  }
  // Guards tags and logged. The handler holds it for its whole body, and a test takes it before
  // reading either.
  std::mutex mu;
  Tags tags;
  log::Fields logged;
};

class CleanupService final : public CleanupServiceServer {
 public:
  // Takes the tags on both sides of the first Recv, the point at which the record is completed. If
  // that receive fails, the handler returns its error and leaves after and logged as they were.
  Error RewriteHistory(rpc::ServerReader<RewriteHistoryRequest, RewriteHistoryResponse>& stream) override {
    std::lock_guard lock(mu);
    before = Extract(stream.context())->Tags();
    if (auto first = stream.Recv(); !first) return first.error();
    after = Extract(stream.context())->Tags();
    logged = log::FromContext(stream.context()).Data();
    // Returned even after a good message, so that the call ends with a code that can only come
    // from here and that the counter must show.
    return structerr::NewFailedPrecondition("refused");
  }
  std::mutex mu;
  Tags before, after;
  log::Fields logged;
};

class RequestInfoServer {
 public:
  // The interceptors run in the listed order. Correlation comes first, so that its ID is in the
  // context when the record is built. The logger comes next, so that the request information
  // interceptor has one to add its tags to. Moving that interceptor forward would lose the ID or
  // the logged tags.
  RequestInfoServer()
      : server_(rpc::ServerOptions{
            .unary_interceptors = {grpccorrelation::UnaryServerCorrelationInterceptor(),
                                   [](const Context& ctx, const google::protobuf::Message& req,
                                      const rpc::MethodInfo&, const rpc::UnaryHandler& next) {
                                     return next(log::Logger().ToContext(ctx), req);
                                   },
                                   UnaryInterceptor()},
            .stream_interceptors = {grpccorrelation::StreamServerCorrelationInterceptor(),
                                    [](rpc::ServerStream& stream, const rpc::MethodInfo&,
                                       const rpc::StreamHandler& next) {
                                      // A handler reads its context from the stream, so a changed
                                      // context needs a wrapper around the stream. The wrapper
                                      // lives on this frame and stays valid until next returns.
                                      rpc::WrappedServerStream wrapped(stream,
                                                                       log::Logger().ToContext(stream.context()));
                                      return next(wrapped);
                                    },
                                    StreamInterceptor()}}) {
    RegisterRepositoryServiceServer(server_, repository);
    RegisterCleanupServiceServer(server_, cleanup);
    // Serving starts only after both services are registered, which is why this member is a
    // pointer filled here and not in the initializer list.
    serving_ = std::make_unique<testhelper::UnixServer>(server_);
  }

  std::shared_ptr<rpc::ClientConn> Dial() { return serving_->Dial(); }

  // Public so that tests can read the copies after a call. Both services are declared ahead of
  // server_ and are thus created before the constructor body registers them.
  std::shared_ptr<RepositoryService> repository = std::make_shared<RepositoryService>();
  std::shared_ptr<CleanupService> cleanup = std::make_shared<CleanupService>();

 private:
  rpc::Server server_;
  // Declared after server_, so it is destroyed first and never outlives the server it was built
  // on.
  std::unique_ptr<testhelper::UnixServer> serving_;
};

// The labels may name just some of those the metric has: the tests below pass nine, two and one.
double Requests(const std::map<std::string, std::string>& labels) {
  return testhelper::MetricValue("ostrel_service_client_requests_total", labels);
}

TEST(RequestInfoInterceptorTest, UnaryCalls) {
  RequestInfoServer server;
  RepositoryServiceClient client(server.Dial());
  // The client name is used by this test alone, which keeps its series apart from other calls. The
  // call sends no token, call site or deadline, hence "unknown", "unknown" and "none". "NotFound"
  // is what the service answers for the path "missing".
  const std::map<std::string, std::string> labels{{"client_name", "unary-test"},
                                                  {"grpc_service", "ostrel.RepositoryService"},
                                                  {"grpc_method", "RepositoryExists"},
                                                  {"call_site", "unknown"},
                                                  {"auth_version", "unknown"},
                                                  {"grpc_code", "NotFound"},
                                                  {"deadline_type", "none"},
                                                  {"method_operation", "accessor"},
                                                  {"method_scope", "repository"}};
  const double before = Requests(labels);

  RepositoryExistsRequest req;
  req.mutable_repository()->set_storage_name("default");
  req.mutable_repository()->set_relative_path("missing");
  auto resp = client.RepositoryExists(metadata::AppendToOutgoingContext(Context(), {"client_name", "unary-test"}), req);
  ASSERT_FALSE(resp);

  std::lock_guard lock(server.repository->mu);
  EXPECT_EQ(server.repository->tags.at("grpc.request.repoPath"), "missing");
  EXPECT_EQ(server.repository->tags.at("grpc.meta.client_name"), "unary-test");
  // The correlation interceptor made an ID; the record has it.
  EXPECT_THAT(server.repository->tags, Contains(Key("correlation_id")));
  // Records written through the call's context carry the tags.
  for (const auto& [key, value] : server.repository->tags) {
    // Logged fields hold Value objects and not plain strings, so each tag is wrapped before it is
    // compared.
    EXPECT_THAT(server.repository->logged, Contains(Pair(key, Value(value))));
  }
  EXPECT_EQ(Requests(labels), before + 1);
}

TEST(RequestInfoInterceptorTest, StreamsCompleteTheRecordOnTheFirstReceive) {
  RequestInfoServer server;
  CleanupServiceClient client(server.Dial());
  const std::map<std::string, std::string> labels{{"grpc_method", "RewriteHistory"}, {"grpc_code", "FailedPrecondition"}};
  const double before = Requests(labels);

  auto stream = client.RewriteHistory(Context());
  ASSERT_TRUE(stream);
  RewriteHistoryRequest req;
  req.mutable_repository()->set_relative_path("a.git");
  // Send returns an Error, which tests false when there is none, so this asserts success.
  ASSERT_FALSE(stream->Send(req));
  // Ends the sending side and waits for the single answer. The handler's refusal arrives here and
  // not at Send.
  auto resp = stream->CloseAndRecv();
  ASSERT_FALSE(resp);
  EXPECT_EQ(status::Code(resp.error()), codes::FailedPrecondition);

  std::lock_guard lock(server.cleanup->mu);
  EXPECT_THAT(server.cleanup->before, Not(Contains(Key("grpc.request.repoPath"))));
  // The method type belongs to the method and not to the message, so it is known before anything
  // is received.
  EXPECT_EQ(server.cleanup->before.at("grpc.meta.method_type"), "client_stream");
  EXPECT_EQ(server.cleanup->after.at("grpc.request.repoPath"), "a.git");
  // The logger is completed along with the record: it was read after the receive and has the path
  // too.
  EXPECT_THAT(server.cleanup->logged, Contains(Pair("grpc.request.repoPath", Value("a.git"))));
  EXPECT_EQ(Requests(labels), before + 1);
}

// A caller could otherwise create label values of any length. Of the 300 characters sent, the
// metric keeps 128.
TEST(RequestInfoInterceptorTest, CallerChosenLabelValuesAreBounded) {
  RequestInfoServer server;
  RepositoryServiceClient client(server.Dial());
  const std::string long_name(300, 'n');
  const double before = Requests({{"client_name", std::string(128, 'n')}});
  // The request has no repository, so its path reads as empty, not "missing", and the call
  // succeeds.
  auto resp = client.RepositoryExists(metadata::AppendToOutgoingContext(Context(), {"client_name", long_name}),
                                      RepositoryExistsRequest());
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(Requests({{"client_name", std::string(128, 'n')}}), before + 1);
  // The log keeps the whole name.
  std::lock_guard lock(server.repository->mu);
  EXPECT_EQ(server.repository->tags.at("grpc.meta.client_name"), long_name);
}

}  // namespace
}  // namespace ostrel::requestinfohandler
