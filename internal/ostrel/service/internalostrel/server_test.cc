// The internal storage service of a running `ostrel` process, called
// through its client over the server's socket, with a fake platform and a
// pool metadata file; and `ostrel pool` against that server.
#include "internal/ostrel/service/internalostrel/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/cli/common/pool.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/storage/relational/relational.h"
#include "internal/sqlite/sqlite.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "internal/testhelper/program.h"
#include "internal/testhelper/rpc.h"
#include "internal/wendex/wendex.h"
#include "internal/wendex/wendextest/fake.h"
#include "internal.ostrel.h"

namespace ostrel::service::internalostrel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The final name is 64 characters long, and its first four also form the two directory levels
// above it. The "@" sorts before the letters, which puts the pool first in the ordered
// expectations below.
const std::string kPool = "@pools/ab/cd/abcd" + std::string(60, 'e') + ".git";
const std::string kBroken = "@pools/ab/cd/abcd" + std::string(60, 'b') + ".git";
const std::string kMembersQuery = "/api/v1/internal/ostrel/object_pool_members?";

// Goes through the status form of the error, where the code the server sent can be read.
codes::Code codeOf(const Error& err) { return status::Convert(err).code(); }

// A server with a pool metadata file (or none) over a storage that holds a
// pool with two members, a pool without HEAD with two members and a plain
// repository.
class InternalServiceTest : public ::testing::Test {
 protected:
  // Has to run first in a test: until then server_ and client_ are null, and path() and rel() go
  // through server_. It returns void because the ASSERT macros need that; a failed one leaves this
  // method but not the test that called it.
  void start(bool withStore) {
    // The configuration is fixed when the process starts, so the choice for or against a store is
    // made here. Left empty, it gives the service no pool metadata store.
    std::string extra;
    if (withStore) extra = Sprintf("[pool_metadata]\ndatabase_path = \"%s\"\n", dir_.Join("pools.sqlite"));
    server_ = std::make_unique<testhelper::OstrelProcess>(testhelper::OstrelOptions{
        .binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR, .wendex_url = platform_.URL(), .extra_config = extra});
    client_ = std::make_unique<InternalOstrelClient>(server_->conn());

    // The repositories come after the server because their paths are built from the storage
    // directory it reports.
    for (const std::string& rel : {kPool, std::string("a/m1.git"), std::string("a/m2.git"), std::string("b1.git"),
                                   std::string("b2.git"), std::string("plain.git")}) {
      ASSERT_FALSE(testhelper::InitBareRepo(path(rel))) << rel;
    }
    // With objects and refs but no HEAD, this directory fails the pool validation, and the walk
    // does not list it as a repository either.
    fs::create_directories(path(kBroken + "/objects"));
    fs::create_directories(path(kBroken + "/refs"));
    // Relative entries, resolved against each member's objects directory.
    dir_.Write(rel("a/m1.git/objects/info/alternates"), "../../../" + kPool + "/objects\n");
    // This entry is spelled out from the storage path instead of climbing with "..", so both ways
    // of writing an alternate lead to the same pool.
    dir_.Write(rel("a/m2.git/objects/info/alternates"), path(kPool) + "/objects\n");
    // Two steps up from b1.git/objects reach the storage root; a/m1.git lies one directory deeper
    // and needs three.
    dir_.Write(rel("b1.git/objects/info/alternates"), "../../" + kBroken + "/objects\n");
    dir_.Write(rel("b2.git/objects/info/alternates"), "../../" + kBroken + "/objects\n");
  }
  std::string path(const std::string& rel) const { return filepath::Join(server_->storage(), rel); }
  // A storage path relative to dir_, for its Write.
  std::string rel(const std::string& storageRel) const {
    // If the storage lies outside dir_, the result climbs out of it with "..".
    return fs::relative(path(storageRel), dir_.path()).string();
  }

  // "<member> <storage> <pool>" of each recorded broken pool, in order.
  std::vector<std::string> brokenPools() {
    // Reads the table straight from the file, since the service has no call that lists broken
    // pools. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    std::vector<std::string> rows;
    auto db = sqlite::DB::Open(dir_.Join("pools.sqlite"), "");
    EXPECT_TRUE(db.has_value()) << db.error().Message();
    if (!db) return rows;
    auto conn = (*db)->Acquire(ctx_);
    EXPECT_TRUE(conn.has_value());
    // Without the ORDER BY the rows could come in any order, and the tests compare them in
    // sequence.
    auto stmt = (*conn)->Prepare("SELECT pool_member, storage, pool FROM broken_pools ORDER BY pool_member");
    EXPECT_TRUE(stmt.has_value()) << stmt.error().Message();
    if (!stmt) return rows;
    for (auto row = stmt->Step(); row && *row; row = stmt->Step()) {
      rows.push_back(stmt->Text(0) + " " + stmt->Text(1) + " " + stmt->Text(2));
    }
    return rows;
  }

  // Collects the paths of one WalkRepos call and checks the times on the way. The end of the
  // stream is no error; another failure is put in err if the caller passed one, and the paths
  // received before it are still returned.
  std::vector<std::string> walk(const std::string& storage, Error* err = nullptr) {
    WalkReposRequest req;
    req.set_storage_name(storage);
    std::vector<std::string> out;
    auto stream = client_->WalkRepos(ctx_, req);
    EXPECT_TRUE(stream.has_value());
    for (;;) {
      auto resp = stream->Recv();
      if (!resp) {
        if (!Is(resp.error(), ErrEOF) && err != nullptr) *err = resp.error();
        break;
      }
      struct stat st;
      // Seconds and nanoseconds are compared with a fresh stat, so the repository directories must
      // not change between the walk and this check.
      EXPECT_EQ(::stat(path(resp->relative_path()).c_str(), &st), 0);
      EXPECT_EQ(resp->modification_time().seconds(), st.st_mtim.tv_sec) << resp->relative_path();
      EXPECT_EQ(resp->modification_time().nanos(), st.st_mtim.tv_nsec) << resp->relative_path();
      out.push_back(resp->relative_path());
    }
    return out;
  }

  // Members are destroyed in reverse order: the client goes before the server whose connection it
  // uses, and the server before the platform it calls and the directory with its database file.
  testhelper::TempDir dir_;
  wendextest::FakeAPI platform_;
  std::unique_ptr<testhelper::OstrelProcess> server_;
  std::unique_ptr<InternalOstrelClient> client_;
  Context ctx_;
};

// Covers the order of the walk as well as its content, since ElementsAre compares position by
// position.
TEST_F(InternalServiceTest, WalkReposListsRepositoriesWithTheirTimes) {
  start(false);
  // A real repository, so it is its place under "+ostrel" that keeps it out of the listing, not a
  // missing file.
  fs::create_directories(path("+ostrel/tmp/hidden.git"));
  ASSERT_FALSE(testhelper::InitBareRepo(path("+ostrel/tmp/hidden.git")));
  EXPECT_THAT(walk("default"), ElementsAre(kPool, "a/m1.git", "a/m2.git", "b1.git", "b2.git", "plain.git"));

  Error err;
  // An unknown storage gives no paths at all, and the error arrives on the first receive.
  EXPECT_THAT(walk("nowhere", &err), ::testing::IsEmpty());
  EXPECT_EQ(codeOf(err), codes::NotFound) << status::Convert(err).message();
}

// Runs the command end to end: it scans the storage, asks for the upstreams and stores the result,
// and the test then checks what was kept.
TEST_F(InternalServiceTest, PoolCommandStoresEveryPoolAndItsUpstream) {
  start(true);
  // Drops the four characters of ".git", as the service does before it asks the platform. Both the
  // query and the key in the answer need this form; under another key the service would find no
  // pool to match.
  const std::string normalized = kPool.substr(0, kPool.size() - 4);
  platform_.Set(kMembersQuery + wendex::ObjectPoolMembersQuery({normalized}, "default", true),
                {.body = Sprintf(R"({"%s":[{"relative_path":"a/m1.git","public":true}]})", normalized)});

  // The command gets the running server's own configuration file, which leads it to that server.
  const testhelper::ProgramRun run =
      testhelper::RunProgram(OSTREL_BINARY, {.args = {"pool", "--config", server_->configPath()}});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Four repositories have alternates, but b1.git and b2.git point to the broken pool and are not
  // counted.
  EXPECT_THAT(run.out, HasSubstr("found 2 pool members"));

  // What the store holds, read back through the service and the file.
  ListPoolMetadataRequest list;
  list.set_storage_name("default");
  auto stream = client_->ListPoolMetadata(ctx_, list);
  ASSERT_TRUE(stream.has_value());
  std::vector<std::string> pools;
  // The loop ends on the first receive without a message, which is also how a normal end of stream
  // shows.
  for (auto resp = stream->Recv(); resp; resp = stream->Recv()) pools.push_back(resp->pool_disk_path());
  EXPECT_THAT(pools, ElementsAre(kPool));

  // Opens the same file a second time, beside the server, because the listing call returns neither
  // members nor upstreams.
  auto store = relational::NewSQLitePoolStore(dir_.Join("pools.sqlite"));
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  auto pool = (*store)->GetPoolByDiskPath(ctx_, "default", kPool);
  ASSERT_TRUE(pool.has_value() && pool->has_value());
  EXPECT_THAT((*pool)->Members, UnorderedElementsAre("a/m1.git", "a/m2.git"));
  EXPECT_EQ((*pool)->Upstream, "a/m1.git");
  // The pool without HEAD: recorded broken once for each of its members.
  EXPECT_THAT(brokenPools(), ElementsAre("b1.git default " + kBroken, "b2.git default " + kBroken));
  // A failed record would not fail the command, only leave this warning, so the log has to be
  // checked too.
  EXPECT_THAT(server_->log(), ::testing::Not(HasSubstr("failed to record broken pool")));
}

// Uses one server for two things: first what a scan returns and records, then how
// StorePoolMetadata treats the storage name.
TEST_F(InternalServiceTest, ScanFindsMembersOfValidPoolsOnly) {
  start(true);
  auto members = ::ostrel::common::ScanPoolMetadata(ctx_, *client_, "default");
  ASSERT_TRUE(members.has_value()) << members.error().Message();
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& m : *members) found.emplace_back(m.MemberDiskPath, m.PoolDiskPath);
  EXPECT_THAT(found, ElementsAre(Pair("a/m1.git", kPool), Pair("a/m2.git", kPool)));
  EXPECT_THAT(brokenPools(), ElementsAre("b1.git default " + kBroken, "b2.git default " + kBroken));

  // A second scan records the same again, once per member.
  ASSERT_TRUE(::ostrel::common::ScanPoolMetadata(ctx_, *client_, "default").has_value());
  // The service forgets its broken pools after each call and records them anew, so the count stays
  // at two only if the store does not add a second row for the same member.
  EXPECT_EQ(brokenPools().size(), 2u);

  // Storing: the first message names the storage; later names are ignored.
  const auto store = [&](const std::vector<StorePoolMetadataRequest>& reqs) -> Error {
    auto stream = client_->StorePoolMetadata(ctx_);
    if (!stream) return stream.error();
    // Results of Send are dropped because the server may refuse the first message and end the call
    // while more are being sent. The verdict comes from CloseAndRecv.
    for (const auto& req : reqs) (void)stream->Send(req);
    auto resp = stream->CloseAndRecv();
    return resp ? Error() : resp.error();
  };
  const auto message = [](std::string storage, std::string member, std::string pool, bool upstream) {
    StorePoolMetadataRequest req;
    req.set_storage_name(std::move(storage));
    req.set_relative_path(std::move(member));
    req.set_pool_disk_path(std::move(pool));
    req.set_is_upstream(upstream);
    return req;
  };
  // The second message names a storage, but that comes too late: the call is refused on the first
  // one.
  const Error refused = store({message("", "x.git", "q.git", false), message("default", "y.git", "q.git", true)});
  EXPECT_EQ(codeOf(refused), codes::InvalidArgument);
  EXPECT_EQ(status::Convert(refused).message(), "storage_name is required");
  // The reverse order is accepted, and both messages land in one pool under "default".
  ASSERT_FALSE(store({message("default", "x.git", "q.git", false), message("", "y.git", "q.git", true)}));
  auto pools = relational::NewSQLitePoolStore(dir_.Join("pools.sqlite"));
  ASSERT_TRUE(pools.has_value()) << pools.error().Message();
  auto q = (*pools)->GetPoolByDiskPath(ctx_, "default", "q.git");
  ASSERT_TRUE(q.has_value() && q->has_value());
  // Members keep the order of their messages, and y.git is the upstream because its message alone
  // had the flag set.
  EXPECT_THAT((*q)->Members, ElementsAre("x.git", "y.git"));
  EXPECT_EQ((*q)->Upstream, "y.git");
}

// The platform's pool query as the service asks it, recorded; answers by
// the normalised pool path.
class RecordingPlatform final : public wendex::Client {
 public:
  // The interface requires this method and the other fixed answers; the pool tests rely on
  // ObjectPoolMembers alone.
  Result<std::pair<bool, std::string>> Allowed(const Context&, const wendex::AllowedParams&) const override {
    return std::pair{true, std::string()};
  }
  Result<wendex::CheckInfo> Check(const Context&) const override { return wendex::CheckInfo(); }
  Result<std::optional<wendex::ObjectPoolMembersMap>> ObjectPoolMembers(const Context&,
                                                                        const std::vector<std::string>& disk_paths,
                                                                        std::string_view storage,
                                                                        bool upstream_only) const override {
    // The method is const in the interface, so the record and the mutex that guards it are
    // mutable.
    std::lock_guard lock(mu);
    requests.push_back({disk_paths, std::string(storage), upstream_only});
    wendex::ObjectPoolMembersMap out;
    for (const std::string& path : disk_paths) {
      // A path without an entry is left out of the answer, which differs from an entry with an
      // empty member list; the service must cope with both.
      if (auto it = answers.find(path); it != answers.end()) out[path] = it->second;
    }
    return out;
  }
  Result<std::pair<bool, std::vector<wendex::PostReceiveMessage>>> PostReceive(
      const Context&, std::string_view, std::string_view, std::string_view, std::string_view,
      const std::vector<std::string>&) const override {
    return std::pair{true, std::vector<wendex::PostReceiveMessage>{}};
  }
  Result<bool> PreReceive(const Context&, std::string_view) const override { return true; }

  // One query as it arrived, so a test can check how paths were split and which storage and flag
  // went with them.
  struct Request {
    std::vector<std::string> paths;
    std::string storage;
    bool upstreamOnly;
  };
  // Filled by the test before the server starts and only read afterwards, by path without ".git".
  std::map<std::string, std::vector<wendex::ObjectPoolMember>> answers;
  mutable std::mutex mu;
  mutable std::vector<Request> requests;
};

// The service alone in this process over a Unix socket, with a platform
// that records its queries: the fake HTTP platform cannot take a query of
// 500 paths in one request line.
TEST(ListPoolUpstreamsTest, BatchesAndKeepsTheGivenNames) {
  auto platform = std::make_shared<RecordingPlatform>();
  // One case for each outcome: "p" has a single public member and is kept, while a private member,
  // two members and no members must each give no upstream.
  platform->answers = {
      {"p", {{.RelativePath = "up.git", .Public = true}}},
      {"pools/0000", {{.RelativePath = "private.git", .Public = false}}},
      {"pools/0001", {{.RelativePath = "a.git", .Public = true}, {.RelativePath = "b.git", .Public = true}}},
      {"pools/0002", {}},
  };
  // Only the platform client is set, as ListPoolUpstreams uses no other dependency.
  service::Dependencies deps;
  deps.WendexClient = platform;
  // Declared before the socket server and the client, so it outlives both.
  rpc::Server server;
  RegisterInternalOstrelServer(server, NewServer(deps));
  testhelper::UnixServer serving(server);
  InternalOstrelClient client(serving.Dial());

  // 1,001 distinct paths once normalised: "p.git" and "p" are one.
  std::vector<std::string> given = {"p.git", "p"};
  // Adds 1,000 paths to the two spellings of "p", so 1,002 are given. After the merge that is
  // 1,001, one more than two full batches hold.
  for (int i = 0; i < 1000; i++) given.push_back(Sprintf("pools/%04d.git", i));
  auto upstreams = ::ostrel::common::ListPoolUpstreams(Context(), client, "default", given);
  ASSERT_TRUE(upstreams.has_value()) << upstreams.error().Message();
  // The key is "p.git" because that spelling came first, though the platform was asked about "p".
  EXPECT_THAT(*upstreams, ElementsAre(Pair("p.git", "up.git")));

  ASSERT_EQ(platform->requests.size(), 3u);
  // The first batch holds "p" and pools/0000 to 0498, the second 0499 to 0998, and the third just
  // 0999.
  EXPECT_EQ(platform->requests[0].paths.size(), 500u);
  EXPECT_EQ(platform->requests[1].paths.size(), 500u);
  EXPECT_EQ(platform->requests[2].paths.size(), 1u);
  EXPECT_EQ(platform->requests[0].paths[0], "p");
  EXPECT_EQ(platform->requests[0].paths[1], "pools/0000");
  EXPECT_EQ(platform->requests[2].paths[0], "pools/0999");
  for (const auto& r : platform->requests) {
    EXPECT_EQ(r.storage, "default");
    EXPECT_TRUE(r.upstreamOnly);
  }

  // A message without paths: no query, one empty answer.
  platform->requests.clear();
  {
    auto stream = client.ListPoolUpstreams(Context());
    ASSERT_TRUE(stream.has_value());
    ListPoolUpstreamsRequest req;
    req.set_storage_name("default");
    ASSERT_FALSE(stream->Send(req));
    // The service answers only after the client has closed its side; without this the Recv below
    // would wait.
    ASSERT_FALSE(stream->CloseSend());
    auto resp = stream->Recv();
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_TRUE(resp->upstreams().empty());
    EXPECT_TRUE(platform->requests.empty());
  }
  // No message at all, and a first message without a storage.
  for (bool sendOne : {false, true}) {
    auto stream = client.ListPoolUpstreams(Context());
    ASSERT_TRUE(stream.has_value());
    if (sendOne) {
      ListPoolUpstreamsRequest req;
      req.add_pool_disk_paths("p");
      ASSERT_FALSE(stream->Send(req));
    }
    ASSERT_FALSE(stream->CloseSend());
    auto resp = stream->Recv();
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(codeOf(resp.error()), codes::InvalidArgument);
    // With nothing sent, the first receive already meets the end of the stream, and that EOF
    // becomes part of the error instead of an empty answer.
    EXPECT_EQ(status::Convert(resp.error()).message(),
              sendOne ? "storage name is required" : "receive request: EOF");
  }
}

// Shows that the store is needed for storing and listing but not for scanning.
TEST_F(InternalServiceTest, WithoutAStoreTheStoreRPCsRefuseAndTheScanWorks) {
  start(false);
  auto members = ::ostrel::common::ScanPoolMetadata(ctx_, *client_, "default");
  ASSERT_TRUE(members.has_value()) << members.error().Message();
  // Still the two members of the valid pool; those of the broken one are passed over without a
  // record.
  EXPECT_EQ(members->size(), 2u);

  Error stored = ::ostrel::common::StorePoolMetadata(ctx_, *client_, "default", *members);
  EXPECT_EQ(codeOf(stored), codes::FailedPrecondition) << stored.Message();
  // Looks for a part of the text, so words put around it on the way to the caller do not matter.
  EXPECT_THAT(stored.Message(), HasSubstr("pool metadata store not configured"));

  ListPoolMetadataRequest list;
  list.set_storage_name("default");
  auto stream = client_->ListPoolMetadata(ctx_, list);
  ASSERT_TRUE(stream.has_value());
  auto first = stream->Recv();
  // The refusal shows up at the first receive, not when the stream is opened.
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(codeOf(first.error()), codes::FailedPrecondition);
}

}  // namespace
}  // namespace ostrel::service::internalostrel
