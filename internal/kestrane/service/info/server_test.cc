// The router's information service: a running router before three real
// servers, the virtual storage "two" of two of them and "one" of the third,
// and a real database, called over the router's socket. Replica states are
// made in the router's records directly; the replicas are real
// repositories on the servers. Last, the service as a router without a
// database builds it, under a legacy election.
#include "internal/kestrane/service/info/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <auth/auth.h>
#include "internal/cli/kestrane/serve.h"
#include "internal/grpc/status/status.h"
#include "internal/kestrane/datastore/memory_repository_store.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/rpc.h"

namespace ostrel::kestrane::service::info {
namespace {

using ::testing::HasSubstr;

// Has to be the same on both sides: the fixture's servers start with it, and the test without a
// database attaches it to each connection it dials itself.
constexpr char kToken[] = "node-secret";

// Tests compare the status code and the message apart, since several failures share a code and
// differ only in their text.
codes::Code codeOf(const Error& err) { return status::Convert(err).code(); }
std::string messageOf(const Error& err) { return status::Convert(err).message(); }

// Runs the packed Git; the test fails on an error.
void Git(const std::vector<std::string>& args) { (void)testhelper::GitOutput(args); }

// Every response of a Dataloss call, or its error.
Result<std::vector<DatalossResponse>> Dataloss(const KestraneInfoServiceClient& client, const std::string& vs,
                                               bool partially) {
  DatalossRequest req;
  req.set_virtual_storage(vs);
  req.set_include_partially_replicated(partially);
  auto stream = client.Dataloss(Context(), req);
  if (!stream) return std::unexpected(stream.error());
  std::vector<DatalossResponse> out;
  // ErrEOF is the normal end of the stream and returns what was gathered, possibly nothing. On
  // another error the responses received so far are dropped, so a caller gets either the whole
  // answer or the error.
  for (;;) {
    auto resp = stream->Recv();
    if (!resp) {
      if (Is(resp.error(), ErrEOF)) return out;
      return std::unexpected(resp.error());
    }
    out.push_back(std::move(*resp));
  }
}

// Calls go through client_ over the router's socket, while rs_ and Exec write to the same database
// behind the router's back. That is how a test sets up a state no call would produce, and how it
// reads back what a call has stored.
class InfoServiceTest : public ::testing::Test {
 protected:
  // The order matters: the configuration needs the addresses of running nodes and the settings of
  // the database, and the client needs the address of the started router.
  void SetUp() override {
    nodes_ = std::make_unique<kestranetest::OstrelNodes>(kestranetest::OstrelNodesOptions{.count = 3, .token = kToken});
    // All three nodes are first listed under "two" and then dealt out by index: 0 and 1 stay in
    // "two", 2 goes to "one". "ostrel-3" is therefore a real storage that "two" does not know,
    // which SetAuthoritativeStorage relies on.
    const config::VirtualStorage all = nodes_->VirtualStorage("two");
    config::VirtualStorage two{.name = "two", .nodes = {all.nodes[0], all.nodes[1]}};
    config::VirtualStorage one{.name = "one", .nodes = {all.nodes[2]}};
    db_ = database_.Open();
    // Repeats by name the split made above. The two must agree, or the records the tests write
    // would name storages the router does not have under that virtual storage.
    rs_ = datastore::NewPostgresRepositoryStore(db_, {{"two", {"ostrel-1", "ostrel-2"}}, {"one", {"ostrel-3"}}});

    config::Config cfg;
    cfg.virtual_storages = {two, one};
    cfg.db = database_.Config();
    cfg.socket_path = dir_.Join("kestrane.sock");
    // Nor the verifier, which would drop the records of replicas made by hand.
    cfg.background_verification.verification_interval = Duration{};
    auto router = cli::kestrane::Router::Start(Context::Background(), cfg, capture_->Logger(), /*background=*/false);
    ASSERT_TRUE(router) << router.error().Message();
    router_ = std::move(*router);
    auto conn = rpc::ClientConn::Dial(router_->Addresses().front());
    ASSERT_TRUE(conn) << conn.error().Message();
    client_ = std::make_unique<KestraneInfoServiceClient>(*conn);
  }
  void TearDown() override {
    // The client goes first, while its router still runs, and the tests' own database handle is
    // closed last.
    client_.reset();
    // TearDown also runs when an assertion in SetUp has failed, and router_ is still null if
    // starting it was what failed.
    if (router_) router_->Stop();
    db_->Close();
  }

  void Exec(const std::string& query, const wxsql::Args& args = {}) {
    auto res = db_->ExecContext(Context(), query, args);
    // A fatal assertion returns from this helper only. The calling test goes on after a failed
    // query, so later failures in the same test may be mere consequences of this one.
    ASSERT_TRUE(res.has_value()) << query << ": " << res.error().Message();
  }

  // A repository recorded at generation 0 on vs with primary and the other
  // storages as up-to-date secondaries, all assigned.
  void Record(int64_t id, const std::string& vs, const std::string& path, const std::string& replicaPath,
              const std::string& primary, const std::vector<std::string>& secondaries) {
    // The call returns an Error, which is true when it holds a failure, hence ASSERT_FALSE for
    // success. As in Exec, a failure ends this helper and not the test.
    ASSERT_FALSE(rs_->CreateRepository(Context(), id, vs, path, replicaPath, primary, secondaries, {}, true, true));
  }
  // The same repository of one commit at replicaPath on each of the nodes
  // (indexes).
  void Create(const std::string& replicaPath, const std::vector<size_t>& on) {
    // The counter gives each call a work tree of its own, work-1, then work-2, so a test can
    // create several repositories without committing into an earlier one.
    const std::string work = dir_.Join("work-" + std::to_string(++works_));
    Git({"init", "--quiet", "-b", "main", work});
    dir_.Write("work-" + std::to_string(works_) + "/a.txt", "a\n");
    Git({"-C", work, "add", "a.txt"});
    // The identity is given on the command line because Git refuses to commit without one, and the
    // machine running the tests may have none configured.
    Git({"-C", work, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "--quiet", "-m", "a"});
    // Each node gets a clone of the same work tree, so the replicas start with identical
    // references and objects. Tests that compare checksums depend on this.
    for (size_t i : on) Git({"clone", "--quiet", "--bare", work, (*nodes_)[i].storage() + "/" + replicaPath});
  }

  // Members are destroyed in reverse order, so the directory holding the router's socket and the
  // work trees outlives the members below.
  testhelper::TempDir dir_;
  kestranetest::Database database_;
  std::unique_ptr<kestranetest::OstrelNodes> nodes_;
  std::shared_ptr<wxsql::DB> db_;
  std::shared_ptr<datastore::PostgresRepositoryStore> rs_;
  std::shared_ptr<testhelper::LogCapture> capture_ = testhelper::LogCapture::New();
  std::unique_ptr<cli::kestrane::Router> router_;
  std::unique_ptr<KestraneInfoServiceClient> client_;
  int works_ = 0;
};

// The lists of repositories without a valid primary: PushedStatesTest of
// the router's subcommands, over states that pushes through the router
// leave.
TEST_F(InfoServiceTest, DatalossWithNothingToReportOrAnUnknownVirtualStorage) {
  // The only storage is the primary and stands at the repository's generation 0, so the repository
  // is neither unavailable nor partially replicated. Both values of the flag must give an empty
  // answer.
  Record(4, "one", "fine.git", "@r/4", "ostrel-3", {});

  // Nothing to report sends nothing.
  Result<std::vector<DatalossResponse>> resps;
  for (bool partially : {false, true}) {
    resps = Dataloss(*client_, "one", partially);
    ASSERT_TRUE(resps) << resps.error().Message();
    EXPECT_TRUE(resps->empty());
  }

  // An unknown virtual storage is an error and not an empty answer. Its code here is Internal,
  // whereas SetAuthoritativeStorage reports the same message as InvalidArgument.
  resps = Dataloss(*client_, "nope", false);
  ASSERT_FALSE(resps);
  EXPECT_EQ(codeOf(resps.error()), codes::Internal);
  EXPECT_EQ(messageOf(resps.error()), "unknown virtual storage: \"nope\"");
}

// Enough unavailable repositories for several responses: each stays within
// 1,048,575 bytes of items and is sent only when the next item would not
// fit.
TEST_F(InfoServiceTest, DatalossCutsLargeAnswers) {
  // IDs run from 100 to 9099. Each path has 5 + 300 + 4 = 309 bytes, so the paths alone take 9000
  // * 309 = 2,781,000 bytes. That is more than two full responses of 1,048,575 bytes can hold, so
  // at least three are needed.
  constexpr int kFirst = 100, kCount = 9000;
  const std::string path = "'many/' || lpad(i::text, 300, '0') || '.git'";
  // The repositories are at generation 1 and their only replicas, inserted next, at generation 0.
  // No storage holds the latest state, so they are reported even without the partially replicated
  // ones.
  Exec("INSERT INTO repositories (repository_id, virtual_storage, relative_path, replica_path, generation) "
       "SELECT i, 'one', " + path + ", 'r' || i, 1 FROM generate_series($1::bigint, $2::bigint) i",
       {int64_t{kFirst}, int64_t{kFirst + kCount - 1}});
  Exec("INSERT INTO storage_repositories (repository_id, virtual_storage, relative_path, storage, generation) "
       "SELECT i, 'one', " + path + ", 'ostrel-3', 0 FROM generate_series($1::bigint, $2::bigint) i",
       {int64_t{kFirst}, int64_t{kFirst + kCount - 1}});

  auto resps = Dataloss(*client_, "one", false);
  ASSERT_TRUE(resps) << resps.error().Message();
  ASSERT_GE(resps->size(), 3u);
  int seen = 0;
  for (size_t r = 0; r < resps->size(); ++r) {
    size_t bytes = 0;
    for (const auto& repo : (*resps)[r].repositories()) {
      // Counts the encoded item itself, without the field tag and length prefix that the
      // surrounding response adds to it.
      bytes += repo.ByteSizeLong();
      // The counter runs on across responses, so this also checks the order over the cuts. The
      // first item has ID 100 and 297 zeros before it; the padding makes text order and numeric
      // order the same.
      const std::string n = std::to_string(kFirst + seen);
      EXPECT_EQ(repo.relative_path(), "many/" + std::string(300 - n.size(), '0') + n + ".git");
      ++seen;
    }
    EXPECT_LE(bytes, 1'048'575u) << r;
    if (r + 1 < resps->size()) {
      // The lower bound: with the next response's first item added, this one would have gone over
      // the limit, so it was not cut too early. The last response has no successor and may be of
      // any size.
      EXPECT_GT(bytes + (*resps)[r + 1].repositories(0).ByteSizeLong(), 1'048'575u) << r;
    }
  }
  // Together with the path check above this shows that no item is lost or sent twice where a
  // response is cut.
  EXPECT_EQ(seen, kCount);
}

// Looks up one record by ID and by path and expects the same full answer, then checks how a
// missing repository and an empty request fail.
TEST_F(InfoServiceTest, GetRepositoryMetadata) {
  Record(7, "two", "meta.git", "@r/7", "ostrel-1", {"ostrel-2"});
  // Only the second replica gets a time, so the answer must show both a set and an unset
  // verified_at. The fraction .25 is exact in binary floating point and must come back as exactly
  // 250,000,000 nanoseconds.
  Exec("UPDATE storage_repositories SET verified_at = to_timestamp(1700000000.25) "
       "WHERE repository_id = 7 AND storage = 'ostrel-2'");

  GetRepositoryMetadataRequest byID, byPath;
  byID.set_repository_id(7);
  byPath.mutable_path()->set_virtual_storage("two");
  byPath.mutable_path()->set_relative_path("meta.git");
  for (const auto& req : {byID, byPath}) {
    auto resp = client_->GetRepositoryMetadata(Context(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->repository_id(), 7);
    EXPECT_EQ(resp->virtual_storage(), "two");
    EXPECT_EQ(resp->relative_path(), "meta.git");
    EXPECT_EQ(resp->replica_path(), "@r/7");
    EXPECT_EQ(resp->primary(), "ostrel-1");
    EXPECT_EQ(resp->generation(), 0);
    ASSERT_EQ(resp->replicas_size(), 2);
    const auto& first = resp->replicas(0);
    EXPECT_EQ(first.storage(), "ostrel-1");
    EXPECT_TRUE(first.assigned() && first.healthy() && first.valid_primary());
    // Record leaves the verification time unset, and the field must then be absent rather than
    // present with a zero time.
    EXPECT_FALSE(first.has_verified_at());
    const auto& second = resp->replicas(1);
    EXPECT_EQ(second.storage(), "ostrel-2");
    ASSERT_TRUE(second.has_verified_at());
    EXPECT_EQ(second.verified_at().seconds(), 1700000000);
    EXPECT_EQ(second.verified_at().nanos(), 250'000'000);
  }

  GetRepositoryMetadataRequest missing;
  missing.set_repository_id(999);
  // The empty request sets neither an ID nor a path. It fails as Internal before any repository is
  // named, while an ID without a record is NotFound.
  const struct {
    std::string name;
    GetRepositoryMetadataRequest req;
    codes::Code code;
    std::string message;
  } failures[] = {
      {"missing", missing, codes::NotFound, "repository not found"},
      {"no query", {}, codes::Internal, "unknown query type: <nil>"},
  };
  for (const auto& c : failures) {
    auto resp = client_->GetRepositoryMetadata(Context(), c.req);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(codeOf(resp.error()), c.code) << c.name;
    EXPECT_EQ(messageOf(resp.error()), c.message) << c.name;
  }
}

TEST_F(InfoServiceTest, RepositoryReplicasAsksEveryAssignedNode) {
  // The replicas lie at the replica path; the answer names the path
  // clients know.
  Record(1, "two", "repo.git", "@r/1.git", "ostrel-1", {"ostrel-2"});
  // The indexes follow the storage names: 0 and 1 are ostrel-1 and ostrel-2, and 2 below is
  // ostrel-3. They have to match the storages given to Record, or a node would be asked for a
  // repository it does not hold.
  Create("@r/1.git", {0, 1});
  Record(2, "one", "single.git", "@r/2.git", "ostrel-3", {});
  Create("@r/2.git", {2});

  RepositoryReplicasRequest req;
  req.mutable_repository()->set_storage_name("two");
  req.mutable_repository()->set_relative_path("repo.git");
  auto resp = client_->RepositoryReplicas(Context(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->primary().repository().storage_name(), "ostrel-1");
  EXPECT_EQ(resp->primary().repository().relative_path(), "repo.git");
  // The primary is answered in a field of its own and is not repeated among the replicas, so two
  // assigned storages give one entry here.
  ASSERT_EQ(resp->replicas_size(), 1);
  EXPECT_EQ(resp->replicas(0).repository().storage_name(), "ostrel-2");
  EXPECT_EQ(resp->replicas(0).repository().relative_path(), "repo.git");
  // Checked before the comparison, because two empty checksums would be equal as well.
  EXPECT_FALSE(resp->primary().checksum().empty());
  EXPECT_EQ(resp->replicas(0).checksum(), resp->primary().checksum());

  // A reference only ostrel-2 has.
  const std::string replica = (*nodes_)[1].storage() + "/@r/1.git";
  // The new branch points at the commit main already has, so no object is added. The checksum must
  // differ because of the reference alone.
  Git({"-C", replica, "update-ref", "refs/heads/extra", "refs/heads/main"});
  resp = client_->RepositoryReplicas(Context(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_NE(resp->replicas(0).checksum(), resp->primary().checksum());

  req.mutable_repository()->set_storage_name("one");
  req.mutable_repository()->set_relative_path("single.git");
  resp = client_->RepositoryReplicas(Context(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->primary().repository().storage_name(), "ostrel-3");
  // With the primary as its only storage, a repository has an empty list of replicas, which is not
  // an error.
  EXPECT_EQ(resp->replicas_size(), 0);

  // The storage name is still "one" from the request before. The path is resolved to a repository
  // ID first, and the failure of that step is what the message reports.
  req.mutable_repository()->set_relative_path("missing.git");
  resp = client_->RepositoryReplicas(Context(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(codeOf(resp.error()), codes::Internal);
  EXPECT_EQ(messageOf(resp.error()), "get repository id: repository not found");
}

TEST_F(InfoServiceTest, SetAuthoritativeStorage) {
  Record(1, "two", "repo.git", "@r/1", "ostrel-1", {"ostrel-2"});
  // Moves ostrel-1 ahead to generation 3 while ostrel-2 stays at 0, so the storage made
  // authoritative further down is an outdated one.
  ASSERT_FALSE(rs_->SetGeneration(Context(), 1, "ostrel-1", "repo.git", 3));

  // Each row has one wrong field and is otherwise valid, so its message can come only from that
  // field. The second row names a storage that exists, but under "one".
  const struct {
    std::string name, vs, storage, path;
    std::string message;
  } failures[] = {
      {"unknown virtual storage", "nope", "ostrel-1", "repo.git", "unknown virtual storage: \"nope\""},
      {"storage of another virtual storage", "two", "ostrel-3", "repo.git",
       "unknown authoritative storage: \"ostrel-3\""},
      {"unknown repository", "two", "ostrel-2", "missing.git", "repository does not exist on virtual storage"},
  };
  for (const auto& c : failures) {
    SetAuthoritativeStorageRequest req;
    req.set_virtual_storage(c.vs);
    req.set_authoritative_storage(c.storage);
    req.set_relative_path(c.path);
    auto resp = client_->SetAuthoritativeStorage(Context(), req);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(codeOf(resp.error()), codes::InvalidArgument) << c.name;
    EXPECT_EQ(messageOf(resp.error()), c.message) << c.name;
  }

  // The outdated replica becomes the only up-to-date one.
  SetAuthoritativeStorageRequest req;
  req.set_virtual_storage("two");
  req.set_authoritative_storage("ostrel-2");
  req.set_relative_path("repo.git");
  auto resp = client_->SetAuthoritativeStorage(Context(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  auto md = rs_->GetRepositoryMetadata(Context(), 1);
  ASSERT_TRUE(md) << md.error().Message();
  // One above the highest generation so far, 3 + 1 = 4. ostrel-2 jumps from 0 to 4 and ostrel-1
  // keeps its 3, which now makes it the outdated one. The refused calls above must not have raised
  // the number.
  EXPECT_EQ(md->Generation, 4);
  ASSERT_EQ(md->Replicas.size(), 2u);
  EXPECT_EQ(md->Replicas[0].Generation, 3);
  EXPECT_EQ(md->Replicas[1].Storage, "ostrel-2");
  EXPECT_EQ(md->Replicas[1].Generation, 4);
}

TEST_F(InfoServiceTest, SetReplicationFactor) {
  Record(1, "two", "repo.git", "@r/1", "ostrel-1", {"ostrel-2"});
  // "two" has two storages, so 1 and 2 are the valid factors. The rows try both sides of that
  // range, and then a valid factor on names that do not exist.
  const struct {
    std::string name, vs, path;
    int factor;
    std::string message;
  } failures[] = {
      {"zero", "two", "repo.git", 0, "set replication factor: attempted to set replication factor 0 but minimum is 1"},
      {"above the storages", "two", "repo.git", 4,
       "set replication factor: attempted to set replication factor 4 but virtual storage only contains 2 storages"},
      {"unknown virtual storage", "nope", "repo.git", 1, "set replication factor: virtual storage \"nope\" not found"},
      {"unknown repository", "two", "missing.git", 1,
       "set replication factor: repository \"two\"/\"missing.git\" not found"},
  };
  for (const auto& c : failures) {
    SetReplicationFactorRequest req;
    req.set_virtual_storage(c.vs);
    req.set_relative_path(c.path);
    req.set_replication_factor(c.factor);
    auto resp = client_->SetReplicationFactor(Context(), req);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(codeOf(resp.error()), codes::InvalidArgument) << c.name;
    EXPECT_EQ(messageOf(resp.error()), c.message) << c.name;
  }

  // The primary stays assigned.
  for (const auto& [factor, want] : std::vector<std::pair<int, std::vector<std::string>>>{
           {1, {"ostrel-1"}}, {2, {"ostrel-1", "ostrel-2"}}}) {
    // The order of the factors matters. Record assigned both storages, so 1 has to take ostrel-2
    // away and 2 has to bring it back; a call that changed nothing would fail at the first step.
    SetReplicationFactorRequest req;
    req.set_virtual_storage("two");
    req.set_relative_path("repo.git");
    req.set_replication_factor(factor);
    auto resp = client_->SetReplicationFactor(Context(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(std::vector<std::string>(resp->storages().begin(), resp->storages().end()), want) << factor;
  }
}

// The records hold five replicas: two repositories on both storages of "two" and one on "one".
// Repository 1 has 2 of them, "two" has 2 * 2 = 4, and ostrel-2 has 2, one from each repository.
// The replica on "one" is in none of these counts.
TEST_F(InfoServiceTest, MarkUnverifiedCountsTheReplicasItMarked) {
  Record(1, "two", "a.git", "@r/1", "ostrel-1", {"ostrel-2"});
  Record(2, "two", "b.git", "@r/2", "ostrel-1", {"ostrel-2"});
  Record(3, "one", "c.git", "@r/3", "ostrel-3", {});
  // Runs before each case, since only verified replicas are counted: Record leaves them
  // unverified, and the case before has cleared some of them.
  const auto verifyAll = [&] { Exec("UPDATE storage_repositories SET verified_at = NOW()"); };

  MarkUnverifiedRequest byRepository, byVirtualStorage, byStorage;
  byRepository.set_repository_id(1);
  byVirtualStorage.set_virtual_storage("two");
  byStorage.mutable_storage()->set_virtual_storage("two");
  byStorage.mutable_storage()->set_storage("ostrel-2");
  const struct {
    std::string name;
    MarkUnverifiedRequest req;
    int64_t want;
  } cases[] = {{"repository", byRepository, 2}, {"virtual storage", byVirtualStorage, 4}, {"storage", byStorage, 2}};
  for (const auto& c : cases) {
    verifyAll();
    auto resp = client_->MarkUnverified(Context(), c.req);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().Message();
    EXPECT_EQ(resp->replicas_marked(), c.want) << c.name;
    // Replicas already unverified are not counted again.
    resp = client_->MarkUnverified(Context(), c.req);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().Message();
    EXPECT_EQ(resp->replicas_marked(), 0) << c.name;
  }

  // A request without a selector is refused; it does not mean every replica.
  auto resp = client_->MarkUnverified(Context(), {});
  ASSERT_FALSE(resp);
  EXPECT_EQ(codeOf(resp.error()), codes::Internal);
  EXPECT_EQ(messageOf(resp.error()), "unknown selector: <nil>");
}

// The primary of every repository is the virtual storage's first node, as
// under an election without a database.
class FirstNodePrimary final : public PrimaryGetter {
 public:
  explicit FirstNodePrimary(std::string storage) : storage_(std::move(storage)) {}
  // Ignores its arguments and cannot fail, so even a repository that exists nowhere gets a
  // primary. A missing repository is therefore noticed only when a node is asked.
  Result<std::string> GetPrimary(const Context&, const std::string&, int64_t) const override { return storage_; }

 private:
  std::string storage_;
};

// A router without a database under the "local" election: the in-memory
// store keeps no records, every configured storage is assigned, and the
// replicas lie at the path clients know.
TEST(InfoServiceWithoutDatabaseTest, AnswersWhatNeedsNoRecords) {
  // No router is started here. The service is put on a plain server with each of its collaborators
  // passed in by hand.
  kestranetest::OstrelNodes nodes({.count = 2, .token = kToken});
  config::Config cfg;
  cfg.virtual_storages = {nodes.VirtualStorage("vs")};
  cfg.memory_queue_enabled = true;
  cfg.failover.election_strategy = std::string(config::ElectionStrategyLocal);
  nodes::Connections conns;
  for (const config::Node& node : cfg.virtual_storages[0].nodes) {
    // Built anew for each node because Dial takes the options by move. The nodes were started with
    // the token, so each connection has to carry it.
    rpc::DialOptions opts;
    opts.per_rpc_credentials.push_back(auth::RPCCredentialsV2(kToken));
    auto conn = rpc::ClientConn::Dial(node.address, std::move(opts));
    ASSERT_TRUE(conn) << conn.error().Message();
    conns["vs"][node.storage] = *conn;
  }
  rpc::Server server;
  // Registered before the server starts to serve. The connections are keyed by the same virtual
  // storage and storage names as the configuration, and the primary given here has to be one of
  // those storages.
  RegisterKestraneInfoServiceServer(
      server, NewServer(cfg, log::Logger(), std::make_shared<datastore::MockRepositoryStore>(),
                        nodes::NewDisabledAssignmentStore(cfg.virtual_storages), conns,
                        std::make_shared<FirstNodePrimary>("ostrel-1")));
  testhelper::UnixServer serving(server);
  KestraneInfoServiceClient client(serving.Dial());

  GetRepositoryMetadataRequest metadata;
  metadata.set_repository_id(1);
  auto md = client.GetRepositoryMetadata(Context(), metadata);
  ASSERT_FALSE(md);
  // The store's own code comes through with a prefix added to its message, and the same holds for
  // MarkUnverified below.
  EXPECT_EQ(codeOf(md.error()), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(md.error()), "get metadata: repository store keeps no records in memory");

  MarkUnverifiedRequest mark;
  mark.set_virtual_storage("vs");
  auto marked = client.MarkUnverified(Context(), mark);
  ASSERT_FALSE(marked);
  EXPECT_EQ(codeOf(marked.error()), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(marked.error()), "schedule verification: repository store keeps no records in memory");

  // Factor 1 would be in range for two storages, so the refusal comes from the disabled
  // assignments and not from the value.
  SetReplicationFactorRequest factor;
  factor.set_virtual_storage("vs");
  factor.set_relative_path("repo.git");
  factor.set_replication_factor(1);
  auto set = client.SetReplicationFactor(Context(), factor);
  ASSERT_FALSE(set);
  EXPECT_EQ(codeOf(set.error()), codes::Internal);
  EXPECT_EQ(messageOf(set.error()), "set replication factor: assignments are disabled");

  // No store records data loss.
  auto loss = Dataloss(client, "vs", true);
  ASSERT_TRUE(loss) << loss.error().Message();
  EXPECT_TRUE(loss->empty());

  // The replicas are read at the relative path, on every configured
  // storage; the nodes confine it.
  testhelper::TempDir dir;
  const std::string work = dir.Join("work");
  Git({"init", "--quiet", "-b", "main", work});
  dir.Write("work/a.txt", "a\n");
  Git({"-C", work, "add", "a.txt"});
  Git({"-C", work, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "--quiet", "-m", "a"});
  // Cloned to the relative path itself, since no record maps it to a separate replica path as in
  // the tests with a database.
  for (size_t i = 0; i < nodes.size(); ++i) Git({"clone", "--quiet", "--bare", work, nodes[i].storage() + "/repo.git"});
  RepositoryReplicasRequest replicas;
  replicas.mutable_repository()->set_storage_name("vs");
  replicas.mutable_repository()->set_relative_path("repo.git");
  auto resp = client.RepositoryReplicas(Context(), replicas);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->primary().repository().storage_name(), "ostrel-1");
  // Both configured storages count as assigned. ostrel-1 is the primary, which leaves one replica.
  ASSERT_EQ(resp->replicas_size(), 1);
  EXPECT_EQ(resp->replicas(0).checksum(), resp->primary().checksum());
  EXPECT_FALSE(resp->primary().checksum().empty());

  // The path would climb out of the storage directory. With no record to look up, it reaches the
  // nodes as it is, and their InvalidArgument must come back to the caller.
  replicas.mutable_repository()->set_relative_path("../x");
  resp = client.RepositoryReplicas(Context(), replicas);
  ASSERT_FALSE(resp);
  EXPECT_EQ(codeOf(resp.error()), codes::InvalidArgument);
}

}  // namespace
}  // namespace ostrel::kestrane::service::info
