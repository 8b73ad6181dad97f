// The server-side adapter against recording stand-in servers, one per
// storage: what it sends and how it reads the answers. A real server
// cannot be made to skip a repository on demand, and its backup ID service
// is not built yet.
#include "internal/backup/server_side.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/middleware/statushandler/statushandler.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/codes.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/rpc.h"
#include "backup.ostrel.h"
#include "repository.ostrel.h"

namespace ostrel::backup {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct recording {
  std::mutex mu;
  std::vector<BackupRepositoryRequest> backups;
  std::vector<RestoreRepositoryRequest> restores;
  std::vector<::ostrel::WriteBackupIDRequest> writes;
  std::vector<ReadLatestBackupIDRequest> reads;
  // It stays in force until a test replaces it, so a test that goes on after a failure has to
  // clear or overwrite it.
  Error answer;        // of every call; none: success
  std::string latest;  // the ID ReadLatestBackupID answers
};

// Records each request before looking at answer, so a call that is made to fail still shows up in
// the lists.
class repositoryStandIn final : public RepositoryServiceServer {
 public:
  explicit repositoryStandIn(std::shared_ptr<recording> r) : r_(std::move(r)) {}
  Result<BackupRepositoryResponse> BackupRepository(const Context&, const BackupRepositoryRequest& request) override {
    std::lock_guard lock(r_->mu);
    r_->backups.push_back(request);
    if (r_->answer) return std::unexpected(r_->answer);
    return BackupRepositoryResponse();
  }
  Result<RestoreRepositoryResponse> RestoreRepository(const Context&, const RestoreRepositoryRequest& request) override {
    std::lock_guard lock(r_->mu);
    r_->restores.push_back(request);
    if (r_->answer) return std::unexpected(r_->answer);
    return RestoreRepositoryResponse();
  }

 private:
  std::shared_ptr<recording> r_;
};

class backupStandIn final : public BackupServiceServer {
 public:
  explicit backupStandIn(std::shared_ptr<recording> r) : r_(std::move(r)) {}
  Result<WriteBackupIDResponse> WriteBackupID(const Context&, const ::ostrel::WriteBackupIDRequest& request) override {
    std::lock_guard lock(r_->mu);
    r_->writes.push_back(request);
    if (r_->answer) return std::unexpected(r_->answer);
    return WriteBackupIDResponse();
  }
  Result<ReadLatestBackupIDResponse> ReadLatestBackupID(const Context&,
                                                        const ReadLatestBackupIDRequest& request) override {
    std::lock_guard lock(r_->mu);
    r_->reads.push_back(request);
    if (r_->answer) return std::unexpected(r_->answer);
    ReadLatestBackupIDResponse resp;
    // The same ID is returned whatever storage and prefix were asked for; tests check those in the
    // recorded request instead.
    resp.set_backup_id(r_->latest);
    return resp;
  }

 private:
  std::shared_ptr<recording> r_;
};

// One stand-in server.
struct standIn {
  // The member initialisers below run before this body, so rec and server already exist here. Both
  // services are registered before the server starts to listen.
  standIn() {
    RegisterRepositoryServiceServer(server, std::make_shared<repositoryStandIn>(rec));
    RegisterBackupServiceServer(server, std::make_shared<backupStandIn>(rec));
    serving = std::make_unique<testhelper::UnixServer>(server);
  }
  // Declared before the other members and held by shared_ptr, because the two services keep their
  // own references to it.
  std::shared_ptr<recording> rec = std::make_shared<recording>();
  rpc::Server server{rpc::ServerOptions{.unary_interceptors = {statushandler::Unary()},
                                        .stream_interceptors = {statushandler::Stream()}}};
  // Declared last and so destroyed first: the listener goes away while the server it was given
  // still exists.
  std::unique_ptr<testhelper::UnixServer> serving;
};

class ServerSideAdapterTest : public ::testing::Test {
 protected:
  // A context whose "ostrel-servers" names these servers, as the tool's
  // OSTREL_SERVERS does.
  static Context withServers(const std::string& json) {
    // The JSON travels base64-encoded under kOstrelServersKey as incoming metadata. The text is
    // not checked here, which lets a test pass "null" to get metadata that names no server.
    return storages::ContextWithVerifiedToken(
        metadata::NewIncomingContext(Context(), metadata::MD::Pairs({storages::kOstrelServersKey, base64::Encode(json)})));
  }
  // Names b before a in the JSON, so a test in which a is asked first shows that the order comes
  // from the storage names and not from the text. Only a has a token.
  Context both() const {
    return withServers(R"({"b":{"address":")" + b_.serving->address() + R"("},"a":{"address":")" +
                       a_.serving->address() + R"(","token":"t"}})");
  }
  static ::ostrel::Repository repo(const std::string& storage, const std::string& rel) {
    ::ostrel::Repository r;
    r.set_storage_name(storage);
    r.set_relative_path(rel);
    return r;
  }

  // The order matters: adapter_ is built from pool_, so pool_ must come first. Destruction runs
  // backwards, adapter and pool before the servers they are connected to.
  standIn a_, b_;
  std::shared_ptr<client::Pool> pool_ = client::NewPool();
  ServerSideAdapter adapter_{pool_};
};

// Checks that each field of the request arrives unchanged, at the server of the repository's
// storage and at no other.
TEST_F(ServerSideAdapterTest, CreateSendsTheRequestToTheStoragesServer) {
  const CreateRequest request{.Repository = repo("a", "r.git"),
                              .VanityRepository = repo("a", "vanity.git"),
                              .Incremental = true,
                              .BackupID = "id2",
                              .LatestBackupID = "id1",
                              .PathPrefix = "daily"};
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success.
  ASSERT_FALSE(adapter_.Create(both(), request));
  // Stops the test if nothing arrived; the next line would otherwise index an empty vector.
  ASSERT_EQ(a_.rec->backups.size(), 1u);
  const BackupRepositoryRequest& sent = a_.rec->backups[0];
  EXPECT_EQ(sent.repository().relative_path(), "r.git");
  EXPECT_EQ(sent.vanity_repository().relative_path(), "vanity.git");
  EXPECT_TRUE(sent.incremental());
  EXPECT_EQ(sent.backup_id(), "id2");
  EXPECT_EQ(sent.latest_backup_id(), "id1");
  EXPECT_EQ(sent.path_prefix(), "daily");
  EXPECT_TRUE(b_.rec->backups.empty());

  // The request's own server wins over the metadata's.
  CreateRequest own = request;
  // The repository still names storage a, but the address is that of b. After both calls each
  // server has one backup: a from the first call, b from this one.
  own.Server = {b_.serving->address(), "own-token"};
  ASSERT_FALSE(adapter_.Create(both(), own));
  EXPECT_EQ(b_.rec->backups.size(), 1u);
  EXPECT_EQ(a_.rec->backups.size(), 1u);
}

// Runs a table of failing calls through Create or Restore and checks the text, whether the error
// counts as a skip, and the code.
TEST_F(ServerSideAdapterTest, FailuresAndSkips) {
  // Has no detail of its own. The cases add the detail of one RPC or the other, so that this
  // detail alone decides whether the same failure is a skip.
  const structerr::Error skipped = structerr::NewFailedPrecondition("backup repository: manager: repository skipped");
  struct Case {
    std::string name;
    Context ctx;
    // Empty means that the server comes from the metadata in ctx.
    storages::ServerInfo server;
    // Given to server a. It is empty in the cases that fail before any RPC is sent.
    Error answer;
    // Selects the call: true for Restore, false for Create.
    bool restore;
    bool isSkip;
    codes::Code code;
    std::string text;
  };
  // A skip keeps the server's text only; other failures of a restore keep
  // its code (Unknown: not checked).
  const std::vector<Case> cases = {
      {"no server anywhere", Context(), {}, {}, false, false, codes::Unknown,
       "server-side create: set context server info: empty metadata"},
      {"storage not named", withServers(R"({"c":{"address":"unix:/nowhere"}})"), {}, {}, true, false, codes::Unknown,
       "server-side restore: set context server info: storage name not found"},
      {"token without address", both(), {"", "secret"}, {}, false, false, codes::Unknown,
       "server-side create: address is empty"},
      {"create of a missing repository", both(), {}, structerr::NewNotFound("repository not found"), false, true,
       codes::Unknown, "server-side create: repository skipped: "},
      {"create skipped", both(), {}, skipped.WithDetail(BackupRepositoryResponse::SkippedError()), false, true,
       codes::Unknown, "server-side create: repository skipped: "},
      {"create failed", both(), {}, structerr::NewInternal("bucket unreachable"), false, false, codes::Internal,
       "server-side create: "},
      {"restore of a missing backup fails", both(), {}, structerr::NewNotFound("no backup"), true, false,
       codes::NotFound, "server-side restore: no backup"},
      {"restore skipped", both(), {}, skipped.WithDetail(RestoreRepositoryResponse::SkippedError()), true, true,
       codes::Unknown, "server-side restore: repository skipped: "},
      // The detail of the other RPC is no skip.
      {"restore with a create's detail", both(), {}, skipped.WithDetail(BackupRepositoryResponse::SkippedError()),
       true, false, codes::FailedPrecondition, "server-side restore: backup repository: manager: repository skipped"},
  };
  for (const Case& c : cases) {
    // Set anew for each case, so an answer cannot leak into the next one. Server a is enough,
    // since all cases use a repository in storage a.
    a_.rec->answer = c.answer;
    const Error err = c.restore ? adapter_.Restore(c.ctx, {.Server = c.server, .Repository = repo("a", "r.git")})
                                : adapter_.Create(c.ctx, {.Server = c.server, .Repository = repo("a", "r.git")});
    ASSERT_TRUE(err) << c.name;
    // Only the beginning is compared: for a skip the server's own text follows the expected part.
    EXPECT_THAT(err.Message(), StartsWith(c.text)) << c.name;
    // Checked in both directions. The last case has "repository skipped" in its text and still
    // must not match, because Is compares errors and not their messages.
    EXPECT_EQ(Is(err, ErrSkipped), c.isSkip) << c.name << ": " << err.Message();
    if (c.code != codes::Unknown) {
      EXPECT_EQ(structerr::GRPCCode(err), c.code) << c.name;
    }
    // "secret" is the token of the case without an address; a token must not end up in an error
    // message.
    EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("secret"))) << c.name;
  }
}

// Sends the same restore twice, first without and then with a reference backend, and compares what
// arrived.
TEST_F(ServerSideAdapterTest, RestoreSendsTheRequest) {
  RestoreRequest request{.Repository = repo("a", "r.git"),
                         .VanityRepository = repo("a", "vanity.git"),
                         .AlwaysCreate = true,
                         .BackupID = "id1",
                         .UseLatest = true,
                         .PathPrefix = "daily"};
  ASSERT_FALSE(adapter_.Restore(both(), request));
  // The dereference relies on "reftable" being a known backend name.
  request.ReferenceBackend = *git::ReferenceBackendByName("reftable");
  ASSERT_FALSE(adapter_.Restore(both(), request));
  ASSERT_EQ(a_.rec->restores.size(), 2u);
  // The reference stays valid because no further call appends to the vector after this point.
  const RestoreRepositoryRequest& sent = a_.rec->restores[0];
  EXPECT_EQ(sent.vanity_repository().relative_path(), "vanity.git");
  EXPECT_TRUE(sent.always_create());
  EXPECT_EQ(sent.backup_id(), "id1");
  EXPECT_TRUE(sent.use_latest());
  EXPECT_EQ(sent.path_prefix(), "daily");
  // The first call left the backend unset, which reaches the server as UNSPECIFIED and not as some
  // default picked by the adapter.
  EXPECT_EQ(sent.reference_backend(), REFERENCE_BACKEND_UNSPECIFIED);
  EXPECT_EQ(a_.rec->restores[1].reference_backend(), REFERENCE_BACKEND_REFTABLE);
}

// One long sequence in which answer, latest and the recorded lists carry over from step to step,
// so its steps cannot be reordered freely.
TEST_F(ServerSideAdapterTest, BackupIDs) {
  // The marker goes to the storage's server, with the storage named.
  ASSERT_FALSE(adapter_.WriteBackupID(both(), {.StorageName = "b", .BackupID = "id1", .PathPrefix = "daily"}));
  ASSERT_EQ(b_.rec->writes.size(), 1u);
  EXPECT_EQ(b_.rec->writes[0].storage_name(), "b");
  EXPECT_EQ(b_.rec->writes[0].backup_id(), "id1");
  EXPECT_EQ(b_.rec->writes[0].path_prefix(), "daily");
  b_.rec->answer = structerr::NewInvalidArgument("bad ID");
  Error err = adapter_.WriteBackupID(both(), {.StorageName = "b", .BackupID = "x"});
  // The server's text follows the prefix directly, and the code on the next line survives the
  // wrapping.
  EXPECT_EQ(err.Message(), "server-side write backup id: bad ID");
  EXPECT_EQ(structerr::GRPCCode(err), codes::InvalidArgument);
  // Needed for the later steps: answer also governs reads, and b has to answer one with "id8"
  // further down.
  b_.rec->answer = Error();

  // Storages in name order: a answers, b is not asked.
  a_.rec->latest = "id7";
  auto id = adapter_.ReadLatestBackupID(both(), "daily");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "id7");
  ASSERT_EQ(a_.rec->reads.size(), 1u);
  EXPECT_EQ(a_.rec->reads[0].storage_name(), "a");
  EXPECT_EQ(a_.rec->reads[0].path_prefix(), "daily");
  // An ID from a ends the walk, so b has seen no read so far.
  EXPECT_TRUE(b_.rec->reads.empty());

  // a without a marker ends the search.
  a_.rec->answer = structerr::NewNotFound("no marker");
  id = adapter_.ReadLatestBackupID(both(), "daily");
  ASSERT_FALSE(id);
  // Compared for equality and not with Is, because the adapter hands out ErrDoesntExist itself,
  // without prefix or storage name.
  EXPECT_EQ(id.error(), ErrDoesntExist);
  EXPECT_TRUE(b_.rec->reads.empty());

  // a failing otherwise: b is asked.
  a_.rec->answer = structerr::NewUnavailable("down");
  b_.rec->latest = "id8";
  id = adapter_.ReadLatestBackupID(both(), "daily");
  ASSERT_TRUE(id) << id.error().Message();
  // The failure of a leaves no trace in a successful result.
  EXPECT_EQ(*id, "id8");

  // Every server unreachable: one error listing each storage in order.
  id = adapter_.ReadLatestBackupID(withServers(R"({"b":{"address":"unix:/nowhere/b"},"a":{"address":"unix:/nowhere/a"}})"), "");
  ASSERT_FALSE(id);
  const std::string text = id.error().Message();
  // The storage name is quoted by %q. The JSON lists b first, yet a leads the message, since
  // failures are collected in storage name order.
  EXPECT_THAT(text, StartsWith("server-side read latest backup id: storage \"a\": "));
  // The joined failures are separated by a newline, one line for each storage.
  EXPECT_THAT(text, HasSubstr("\nstorage \"b\": "));

  // Without any metadata the extraction itself fails, which is a different error from metadata
  // that names no server, tested next.
  id = adapter_.ReadLatestBackupID(Context(), "");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "server-side read latest backup id: extract ostrel servers: empty metadata");
  id = adapter_.ReadLatestBackupID(withServers("null"), "");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "server-side read latest backup id: no ostrel servers found in context");
}

}  // namespace
}  // namespace ostrel::backup
