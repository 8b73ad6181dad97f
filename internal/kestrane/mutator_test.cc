// The coordinator's mutator path over the per-repository router, a real
// database and the real transaction manager: what each node is told, how
// votes and node failures become the recorded outcome, and what the
// database holds afterwards. The nodes' streams are played by the test
// through the destinations' error handlers and the manager's votes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "corvik/correlation/correlation.h"
#include "internal/grpc/status/status.h"
#include "internal/kestrane/coordinator.h"
#include "internal/kestrane/datastore/assignment_store.h"
#include "internal/kestrane/datastore/write_lock.h"
#include "internal/kestrane/kestranetest/director.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/kestrane/per_repository_router.h"
#include "internal/ostrel/storage/metadata.h"
#include "internal/testhelper/log.h"
#include "internal/transaction/txinfo/txinfo.h"
#include "internal/transaction/voting/voting.h"
#include "objectpool.pb.h"
#include "ref.pb.h"
#include "repository.pb.h"
#include "ssh.pb.h"

namespace ostrel::kestrane {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Storages = std::vector<std::string>;
using transactions::VoteResult;

// Shared by the connections, the health checker, the repository store and the assignment store, so
// they agree on what "vs" contains. Existing and many expectations also name s1, s2 and s3
// directly, so a change here has to be carried there.
const Storages kStorages = {"s1", "s2", "s3"};
// Has to match the coordinator's log message exactly, since UntrackedRepositoryRecordsNothing
// finds and counts the entries by this text.
constexpr char kUntrackedWarning[] = "untracked repository: no generation recorded and no replication job queued";

using kestranetest::BytesPeeker;
using kestranetest::FixedPrimary;
using kestranetest::Repo;

// One row of replication_queue. Equality covers all six fields, but the printed form leaves out
// correlationID, so two jobs that differ only there look the same in a failure message.
struct Job {
  std::string target, source, change, relativePath, correlationID, state;
  bool operator==(const Job&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Job& j) {
    return os << j.target << "<-" << j.source << " " << j.change << " " << j.relativePath << " " << j.state;
  }
};

// What the legacy strategies' router answers for a write to a repository
// the database does not hold: ID 0 and the relative path as the replica
// path, s1 the primary with s2 beside it and s3 to repair.
class UntrackedRouter final : public Router {
 public:
  explicit UntrackedRouter(nodes::Connections conns) : conns_(std::move(conns)) {}
  Result<RepositoryMutatorRoute> RouteRepositoryMutator(const Context&, const std::string& virtualStorage,
                                                        const std::string& relativePath,
                                                        const std::string& additionalRelativePath) const override {
    // No repository ID is set below, so the route keeps its default. That is how the coordinator
    // recognises the write as untracked, even though the route has a primary, a secondary and a
    // replication target like any other.
    RepositoryMutatorRoute route;
    route.ReplicaPath = relativePath;
    route.AdditionalReplicaPath = additionalRelativePath;
    // The lookups use at(), so this router can only serve a virtual storage that has both s1 and
    // s2. "vs" does; "other" has only o1.
    route.Primary = RouterNode{"s1", conns_.at(virtualStorage).at("s1")};
    route.Secondaries = {RouterNode{"s2", conns_.at(virtualStorage).at("s2")}};
    route.ReplicationTargets = {"s3"};
    return route;
  }
  Result<RepositoryAccessorRoute> RouteRepositoryAccessor(const Context&, const std::string&, const std::string&,
                                                          bool) const override {
    // Only mutators of existing repositories are routed. The other routes return an error, so a
    // call classified differently fails in Direct instead of going on with an invented route.
    return std::unexpected(NewError("not routed here"));
  }
  Result<RepositoryMutatorRoute> RouteRepositoryCreation(const Context&, const std::string&, const std::string&,
                                                         const std::string&) const override {
    return std::unexpected(NewError("not routed here"));
  }
  Result<RepositoryMaintenanceRoute> RouteRepositoryMaintenance(const Context&, const std::string&,
                                                                const std::string&) const override {
    return std::unexpected(NewError("not routed here"));
  }
  Result<RouterNode> RouteStorageAccessor(const Context&, const std::string&) const override {
    return std::unexpected(NewError("not routed here"));
  }
  Result<StorageMutatorRoute> RouteStorageMutator(const Context&, const std::string&) const override {
    return std::unexpected(NewError("not routed here"));
  }

 private:
  nodes::Connections conns_;
};

// A test calls Direct to get the stream parameters, plays the nodes through ErrHandler and Vote,
// then runs RequestFinalizer, and only then reads generations, jobs and pending records. The
// finaliser is what turns votes and errors into database state, so reads made before it still show
// the state at routing.
class MutatorTest : public ::testing::Test {
 protected:
  MutatorTest()
      : db_(database_.Open()),
        rs_(datastore::NewPostgresRepositoryStore(db_, {{"vs", kStorages}, {"other", {"o1"}}})),
        queue_(std::make_shared<datastore::PostgresReplicationEventQueue>(db_)),
        pts_(datastore::NewPostgresPendingTransactionStore(db_, "router-1")) {
    // These calls also fill conns_, which Build hands to the router and StorageOf searches. They
    // come first in the body because the transaction manager and Build both take conf_.
    conf_.virtual_storages = {kestranetest::UnreachableNodes("vs", kStorages, "token", conns_),
                              kestranetest::UnreachableNodes("other", {"o1"}, "", conns_)};
    txMgr_ = std::make_shared<transactions::Manager>(log::Logger(), std::make_shared<datastore::NoopWriteLockManager>(),
                                                     conf_);
    Build();
  }
  // The body runs before any member is destroyed, so the connection is closed while database_
  // still exists.
  ~MutatorTest() override { db_->Close(); }

  // Makes a new router and coordinator from the present conf_, while the stores, the queue and the
  // transaction manager stay the same. A test that changes conf_ has to call it again, as
  // CreationsRecordTheRepository does.
  void Build() {
    std::map<std::string, Storages> healthy = {{"vs", kStorages}, {"other", {"o1"}}};
    auto ag = std::make_shared<datastore::AssignmentStore>(
        db_, datastore::ConfiguredStorages{{"vs", kStorages}, {"other", {"o1"}}});
    std::map<std::string, int> factors;
    // The factors are copied into this map, so a later change to default_replication_factor has no
    // effect on a router that is already built.
    for (const auto& vs : conf_.virtual_storages) factors[vs.name] = static_cast<int>(vs.default_replication_factor);
    auto router = NewPerRepositoryRouter(conns_, std::make_shared<FixedPrimary>(),
                                         std::make_shared<nodes::StaticHealthChecker>(healthy),
                                         nodes::NewLockedRandom(), rs_, ag, rs_, factors);
    coordinator_ = NewCoordinator(log::Logger(), queue_, rs_, pts_, router, txMgr_, conf_,
                                  protoregistry::OstrelProtoPreregistered());
  }

  // r.git: s1 and s2 up to date at generation 1, s3 behind.
  void Existing() {
    // Reserved as the router reserves IDs, so that later creations get
    // others.
    auto id = rs_->ReserveRepositoryID(ctx_, "vs", "r.git");
    // A failed assertion in this helper leaves only the helper, not the test that called it.
    ASSERT_TRUE(id);
    // The tests pass the literal ID 1 to Generation, so this must be the first ID reserved in the
    // fresh database.
    ASSERT_EQ(*id, 1);
    // Creation puts all three replicas at generation 0. The increment after it names only s1 and
    // s2 and takes them to 1, which leaves s3 one behind and makes it a replication target for the
    // next write.
    ASSERT_FALSE(rs_->CreateRepository(ctx_, 1, "vs", "r.git", "@cluster/r", "s1", {"s2", "s3"}, {}, true, false));
    ASSERT_FALSE(rs_->IncrementGeneration(ctx_, 1, "s1", {"s2"}));
  }

  Result<proxy::StreamParameters> Direct(const Context& ctx, const std::string& method,
                                         const google::protobuf::Message& req) {
    BytesPeeker peeker(req);
    return coordinator_->StreamDirector(ctx, method, peeker);
  }

  // Finds the storage by comparing connections, which works because each storage has its own.
  // Tests use it where the router may choose the primary or the order of the secondaries. An
  // unknown connection gives "", which matches no storage name.
  std::string StorageOf(const proxy::Destination& d) {
    for (const auto& [vs, byStorage] : conns_) {
      for (const auto& [storage, conn] : byStorage) {
        if (conn == d.Conn) return storage;
      }
    }
    return "";
  }

  // The transaction a destination's call takes part in, as its node reads it.
  txinfo::Transaction TxOf(const proxy::Destination& d) {
    const metadata::MD* md = metadata::FromOutgoingContext(d.Ctx);
    EXPECT_NE(md, nullptr);
    const auto values = md->Get(txinfo::kTransactionKey);
    // The function returns a value, so the fatal ASSERT macros cannot be used here. Execution goes
    // on after a failed EXPECT, which is why the empty list is handled below and a default
    // transaction is returned when parsing fails.
    EXPECT_EQ(values.size(), 1u);
    auto tx = txinfo::Deserialize(values.empty() ? "" : values.front());
    EXPECT_TRUE(tx) << tx.error().Message();
    return tx.value_or(txinfo::Transaction{});
  }

  // Every node votes its vote at once, in one phase; empty votes abstain.
  void Vote(uint64_t id, const std::map<std::string, std::string>& votes,
            VoteTransactionRequest::Phase phase = VoteTransactionRequest::COMMITTED_PHASE) {
    // Each node votes on its own thread because a voter can be held until the others have voted;
    // cast one after another, the first could wait for a vote not yet sent. The jthreads join when
    // the vector is destroyed, so Vote returns only after every call has come back.
    std::vector<std::jthread> voters;
    for (const auto& [node, data] : votes) {
      // The result of a vote is dropped, as the tests judge the outcome by what the finaliser
      // records. The path is r.git even for transactions on new.git or the forks; the ID is what
      // tells transactions apart.
      voters.emplace_back([this, id, node, data, phase] {
        (void)txMgr_->VoteTransaction(ctx_, id, "vs", "r.git", node, phase, voting::VoteFromData(data));
      });
    }
  }

  // The primary and every secondary but those in abstain vote alike.
  void VoteAgreeing(const proxy::StreamParameters& p, const std::set<std::string>& abstain = {}) {
    // A node in abstain gets no map entry and so casts no vote at all, which differs from voting
    // with empty data. The primary cannot be made to abstain this way, because it is entered
    // before the set is looked at.
    std::map<std::string, std::string> votes = {{StorageOf(p.Primary()), "a"}};
    for (const auto& d : p.Secondaries()) {
      if (!abstain.contains(StorageOf(d))) votes[StorageOf(d)] = "a";
    }
    // The primary and the secondaries of one call share a single transaction, so the primary's ID
    // serves for all of them.
    Vote(TxOf(p.Primary()).ID, votes);
  }

  // Generations start at 0 on creation, and a recorded update raises those of the primary and of
  // the secondaries that kept up with it. A replica left behind keeps its old number.
  int64_t Generation(int64_t id, const std::string& storage) { return *rs_->GetGeneration(ctx_, id, storage); }

  std::vector<Job> Jobs() {
    // Ordering by id gives the jobs in the order they were queued. COALESCE turns a missing
    // correlation ID into "", because a NULL could not be scanned into a plain string.
    auto rows = db_->QueryContext(ctx_,
                                  "SELECT job->>'target_node_storage', job->>'source_node_storage', job->>'change', "
                                  "job->>'relative_path', COALESCE(meta->>'correlation_id', ''), state "
                                  "FROM replication_queue ORDER BY id",
                                  {});
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<Job> out;
    while (rows && rows->Next()) {
      Job j;
      EXPECT_FALSE(rows->Scan(&j.target, &j.source, &j.change, &j.relativePath, &j.correlationID, &j.state));
      out.push_back(j);
    }
    return out;
  }

  int64_t PendingRecords() {
    // Starts at -1 so that a failed query cannot pass for the 0 or 1 the tests expect.
    int64_t n = -1;
    EXPECT_FALSE(db_->QueryRowContext(ctx_, "SELECT COUNT(*) FROM pending_transactions", {}).Scan(&n));
    return n;
  }

  // Members are initialised in this order whatever the constructor's list says: the database
  // before its connection, and the connection before the three stores that take it.
  kestranetest::Database database_;
  std::shared_ptr<wxsql::DB> db_;
  std::shared_ptr<datastore::PostgresRepositoryStore> rs_;
  std::shared_ptr<datastore::PostgresReplicationEventQueue> queue_;
  std::shared_ptr<datastore::PostgresPendingTransactionStore> pts_;
  std::shared_ptr<transactions::Manager> txMgr_;
  nodes::Connections conns_;
  config::Config conf_;
  std::shared_ptr<Coordinator> coordinator_;
  Context ctx_ = Context::Background();
};

WriteRefRequest WriteRef(const std::string& path = "r.git") {
  WriteRefRequest req;
  *req.mutable_repository() = Repo("vs", path);
  req.set_ref("refs/heads/main");
  req.set_revision("0000000000000000000000000000000000000001");
  return req;
}

TEST(EqualGrpcErrorTest, SameCodeAndMessage) {
  // Has no gRPC status, unlike the structerr errors below. The last case compares it with itself
  // and still wants false, so being the same error is not enough: both sides need a status to
  // compare.
  const Error plain = NewError("boom");
  struct Case {
    std::string name;
    Error a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"both succeeded", Error(), Error(), true},
      {"same status", structerr::NewNotFound("gone"), structerr::NewNotFound("gone"), true},
      {"other message", structerr::NewNotFound("gone"), structerr::NewNotFound("lost"), false},
      {"other code", structerr::NewNotFound("gone"), structerr::NewInternal("gone"), false},
      {"one failed", Error(), structerr::NewInternal("x"), false},
      {"plain error, itself", plain, plain, false},
  };
  for (const Case& c : cases) EXPECT_EQ(equalGrpcError(c.a, c.b), c.equal) << c.name;
}

// Outcomes of a 3/1/1 transaction from its votes and the nodes' errors.
TEST(OutcomeTest, FromVotesAndNodeErrors) {
  // s1 to s3 vote, while s4 is only a replication target and is outdated whenever anything has to
  // be repaired. The connections may be null because the outcome is worked out from storage names
  // alone.
  RepositoryMutatorRoute route;
  route.Primary.Storage = "s1";
  route.Secondaries = {RouterNode{"s2", nullptr}, RouterNode{"s3", nullptr}};
  route.ReplicationTargets = {"s4"};
  // Two separate errors with equal code and message, so the case where both nodes fail alike
  // depends on the content of the errors and not on their being one object.
  const Error failed = structerr::NewInternal("failed"), same = structerr::NewInternal("failed");

  struct Case {
    std::string name;
    // One map per round of votes, cast all at once; absent nodes abstain.
    std::vector<std::map<std::string, std::string>> rounds;
    std::map<std::string, Error> errors;
    std::vector<std::string> cancelled;
    // Written in the cases as primaryDirtied, updated, outdated. The lists are compared in order,
    // so s4, from the route's replication targets, comes before any secondary that has to be
    // repaired.
    mutatorOutcome want;
  };
  // With a threshold of 4, s1 and s2 agreeing make 3 + 1 = 4 and commit, so a differing s3 is just
  // outdated. When s2 and s3 agree against s1, the sides have 2 and 3 and neither wins; the
  // primary still counts as dirtied and both secondaries are outdated. When s1 and s2 fail alike
  // after committing, s2 matches the primary and is updated, while s3, which succeeded, is the one
  // that differs.
  const std::vector<Case> cases = {
      {"primary failed before voting", {}, {{"s1", failed}}, {}, {false, {}, {}}},
      {"primary succeeded without voting", {}, {}, {}, {true, {}, {"s4", "s2", "s3"}}},
      {"only a secondary voted", {{{"s2", "a"}}}, {{"s1", failed}}, {"s1"}, {false, {}, {}}},
      {"all agree", {{{"s1", "a"}, {"s2", "a"}, {"s3", "a"}}}, {}, {}, {true, {"s2", "s3"}, {"s4"}}},
      {"secondary failed otherwise", {{{"s1", "a"}, {"s2", "a"}, {"s3", "a"}}}, {{"s3", failed}}, {},
       {true, {"s2"}, {"s4", "s3"}}},
      {"both failed alike after committing", {{{"s1", "a"}, {"s2", "a"}, {"s3", "a"}}}, {{"s1", failed}, {"s2", same}},
       {}, {true, {"s2"}, {"s4", "s3"}}},
      {"secondary voted otherwise", {{{"s1", "a"}, {"s2", "a"}, {"s3", "b"}}}, {}, {}, {true, {"s2"}, {"s4", "s3"}}},
      {"primary outvoted", {{{"s1", "a"}, {"s2", "b"}, {"s3", "b"}}}, {}, {}, {true, {}, {"s4", "s2", "s3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The weights add up to 5 and the threshold is 4, so the primary needs at least one secondary,
    // and the two secondaries cannot decide anything without it.
    transactions::Transaction tx(1, {{"s1", 3}, {"s2", 1}, {"s3", 1}}, 4);
    for (const auto& round : c.rounds) {
      // Declared inside the round so that all its votes have returned before the next round starts
      // or the outcome is read.
      std::vector<std::jthread> voters;
      for (const auto& [node, data] : round) {
        voters.emplace_back([&tx, node, data] { (void)tx.Vote(Context(), node, voting::VoteFromData(data)); });
      }
      // Runs while the voters may still be waiting. In the case where only s2 votes, its weight of
      // 1 cannot reach 4, and cancelling s1 leaves at most 2, so the vote is given up and the
      // thread can be joined at the end of the round.
      for (const std::string& node : c.cancelled) {
        const Error err = tx.CancelNodeVoter(node);
        ASSERT_FALSE(err) << err.Message();
      }
    }
    nodeErrors errors;
    errors.errByNode = c.errors;
    // A fresh registry for each case lets the counter be registered under the same name every
    // time.
    auto registry = std::make_shared<::prometheus::Registry>();
    auto& counter = ::prometheus::BuildCounter().Name("c").Help("c").Register(*registry);
    const mutatorOutcome got = getUpdatedAndOutdatedSecondaries(Context(), log::Logger(), route, tx, errors, &counter);
    EXPECT_EQ(got.primaryDirtied, c.want.primaryDirtied);
    EXPECT_EQ(got.updated, c.want.updated);
    EXPECT_EQ(got.outdated, c.want.outdated);
  }
}

TEST_F(MutatorTest, TransactionalWriteVotesAndRecordsTheOutcome) {
  Existing();
  // The client's own transaction never reaches a node, nor its hint: the
  // nodes get the replica path of the repository it names.
  const Context ctx = correlation::ContextWithCorrelation(
      metadata::NewIncomingContext(ctx_, metadata::MD::Pairs({"ostrel-reference-transaction", "e30=",
                                                              "ostrel-partitioning-hint", "r.git"})),
      "corr-1");
  auto params = Direct(ctx, "/ostrel.RepositoryService/WriteRef", WriteRef());
  ASSERT_TRUE(params) << params.error().Message();
  ASSERT_EQ(params->Secondaries().size(), 1u);
  const proxy::Destination& primary = params->Primary();
  const proxy::Destination& secondary = params->Secondaries().front();
  EXPECT_EQ(StorageOf(primary), "s1");
  EXPECT_EQ(StorageOf(secondary), "s2");
  const txinfo::Transaction ptx = TxOf(primary), stx = TxOf(secondary);
  EXPECT_EQ(ptx.Node, "s1");
  EXPECT_TRUE(ptx.Primary);
  EXPECT_EQ(stx.Node, "s2");
  EXPECT_FALSE(stx.Primary);
  EXPECT_EQ(ptx.ID, stx.ID);
  // The client asked for r.git, but both nodes must get the replica path, in the message as well
  // as in the hint. A node sent the client's path would look in the wrong place.
  for (const auto* d : {&primary, &secondary}) {
    EXPECT_THAT(metadata::FromOutgoingContext(d->Ctx)->Get(storages::kPartitioningHintKey), ElementsAre("@cluster/r"));
    WriteRefRequest got;
    ASSERT_TRUE(got.ParseFromString(*d->Msg));
    EXPECT_EQ(got.repository().relative_path(), "@cluster/r");
  }
  // The record that lets a restarted router repair the replicas.
  EXPECT_EQ(PendingRecords(), 1);

  // s3 is behind and therefore not part of the transaction, so these two are all the voters.
  Vote(ptx.ID, {{"s1", "a"}, {"s2", "a"}});
  EXPECT_EQ(params->RequestFinalizer(), Error());
  EXPECT_EQ(Generation(1, "s1"), 2);
  EXPECT_EQ(Generation(1, "s2"), 2);
  EXPECT_EQ(Generation(1, "s3"), 0);
  // The job carries the client's relative path, not the replica path the nodes were sent, and the
  // correlation ID of the incoming call.
  EXPECT_THAT(Jobs(), ElementsAre(Job{"s3", "s1", "update", "r.git", "corr-1", "ready"}));
  EXPECT_EQ(PendingRecords(), 0);
  // Closed by the finaliser: a late vote finds nothing.
  EXPECT_TRUE(Is(txMgr_->VoteTransaction(ctx_, ptx.ID, "vs", "r.git", "s1", VoteTransactionRequest::COMMITTED_PHASE,
                                         voting::VoteFromData("a")),
                 transactions::ErrNotFound));

  // Again: the equal job already waiting is not queued twice, and the call
  // still succeeds.
  auto again = Direct(ctx, "/ostrel.RepositoryService/WriteRef", WriteRef());
  ASSERT_TRUE(again);
  Vote(TxOf(again->Primary()).ID, {{"s1", "a"}, {"s2", "a"}});
  EXPECT_EQ(again->RequestFinalizer(), Error());
  EXPECT_EQ(Generation(1, "s1"), 3);
  EXPECT_EQ(Jobs().size(), 1u);

  // Two transactions of two voters each.
  for (const auto& family : coordinator_->Collect()) {
    if (family.name != "ostrel_kestrane_voters_per_transaction_total") continue;
    ASSERT_EQ(family.metric.size(), 1u);
    // s3 takes part only as a replication target and is not counted as a voter; if it were, the
    // sum would be 6.
    EXPECT_EQ(family.metric[0].histogram.sample_count, 2u);
    EXPECT_EQ(family.metric[0].histogram.sample_sum, 4);
  }
}

TEST_F(MutatorTest, SecondaryFailureAndPrimaryFailure) {
  Existing();
  // A secondary failing mid-stream is hidden from the client and repaired.
  auto params = Direct(ctx_, "/ostrel.RepositoryService/WriteRef", WriteRef());
  ASSERT_TRUE(params) << params.error().Message();
  const uint64_t id = TxOf(params->Primary()).ID;
  // Both nodes agree in the prepared phase only, so the primary's write already counts when s2
  // fails before the commit vote.
  Vote(id, {{"s1", "a"}, {"s2", "a"}}, VoteTransactionRequest::PREPARED_PHASE);
  // The handler answers with no error, so the client's stream goes on, but it keeps the failure
  // for the finaliser. It must therefore run first; otherwise s2, whose vote agreed, would be
  // recorded as up to date.
  EXPECT_EQ(params->Secondaries().front().ErrHandler(structerr::NewInternal("disk full")), Error());
  EXPECT_EQ(params->RequestFinalizer(), Error());
  EXPECT_EQ(Generation(1, "s1"), 2);
  EXPECT_EQ(Generation(1, "s2"), 1);
  const std::vector<Job> jobs = Jobs();
  // Checked fatally because front() is called on the list below.
  ASSERT_EQ(jobs.size(), 2u);
  // One correlation ID, made for the call that had none.
  const std::string correlationID = jobs.front().correlationID;
  EXPECT_FALSE(correlationID.empty());
  EXPECT_THAT(jobs, UnorderedElementsAre(Job{"s2", "s1", "update", "r.git", correlationID, "ready"},
                                         Job{"s3", "s1", "update", "r.git", correlationID, "ready"}));

  // A primary failing before any vote changed nothing: nothing is recorded
  // and the client sees its error.
  ASSERT_TRUE(db_->ExecContext(ctx_, "DELETE FROM replication_queue", {}));
  auto failing = Direct(ctx_, "/ostrel.RepositoryService/WriteRef", WriteRef());
  ASSERT_TRUE(failing);
  const Error refused = structerr::NewFailedPrecondition("reference does not exist");
  // The handler passes the primary's error on unchanged. The finaliser then reports no error of
  // its own, so the client sees the node's reason and not a second failure.
  EXPECT_EQ(failing->Primary().ErrHandler(refused), refused);
  EXPECT_EQ(failing->RequestFinalizer(), Error());
  // Still 2 from the first half of the test. The refused write neither raised it nor left its
  // pending record behind.
  EXPECT_EQ(Generation(1, "s1"), 2);
  EXPECT_TRUE(Jobs().empty());
  EXPECT_EQ(PendingRecords(), 0);
}

// A push refused by the primary's pre-receive hook: the hook stops the
// transaction before anybody votes, and the stream ends with the refusal
// in its messages, not as an error.
TEST_F(MutatorTest, StoppedBeforeAnyVoteChangesNothing) {
  Existing();
  auto params = Direct(ctx_, "/ostrel.SSHService/SSHReceivePack", [] {
    SSHReceivePackRequest req;
    *req.mutable_repository() = Repo("vs", "r.git");
    return req;
  }());
  ASSERT_TRUE(params) << params.error().Message();
  // No error handler is called here, so to the coordinator both nodes seem to have succeeded
  // without voting. In OutcomeTest that alone dirties the primary and outdates every secondary; it
  // is the stop that shows nothing was changed.
  ASSERT_FALSE(txMgr_->StopTransaction(ctx_, TxOf(params->Primary()).ID));
  EXPECT_EQ(params->RequestFinalizer(), Error());
  EXPECT_EQ(Generation(1, "s1"), 1);
  EXPECT_EQ(Generation(1, "s2"), 1);
  EXPECT_TRUE(Jobs().empty());
  EXPECT_EQ(PendingRecords(), 0);
}

// A step after the registration fails: no node is asked, and the
// transaction does not stay behind in the manager.
TEST_F(MutatorTest, FailureAfterRegistrationClosesTheTransaction) {
  Existing();
  // Routing and registration do not need this table, so the call gets as far as storing the
  // pending record and fails there.
  ASSERT_TRUE(db_->ExecContext(ctx_, "DROP TABLE pending_transactions", {}));
  auto params = Direct(ctx_, "/ostrel.RepositoryService/WriteRef", WriteRef());
  ASSERT_FALSE(params);
  // Only the prefix is compared, because the database's own error text follows it.
  EXPECT_THAT(params.error().Message(), ::testing::StartsWith("record pending transaction for crash recovery: "));
  // The manager's first transaction.
  EXPECT_TRUE(Is(txMgr_->VoteTransaction(ctx_, 1, "vs", "r.git", "s1", VoteTransactionRequest::COMMITTED_PHASE,
                                         voting::VoteFromData("a")),
                 transactions::ErrNotFound));
}

TEST_F(MutatorTest, ClientCancelAfterThePrimaryFinished) {
  Existing();
  auto [ctx, cancel] = WithCancel(ctx_);
  auto params = Direct(ctx, "/ostrel.RepositoryService/WriteRef", WriteRef());
  ASSERT_TRUE(params) << params.error().Message();
  Vote(TxOf(params->Primary()).ID, {{"s1", "a"}, {"s2", "a"}});
  // The votes have already settled the write on both nodes, so only the recording is left when the
  // client goes away.
  cancel();
  const Error err = params->RequestFinalizer();
  // The client gets the cancellation, yet the generations go from 1 to 2 and the job for s3 is
  // queued. The database work must not depend on the client's context, or the replicas would have
  // changed with no record of it.
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
  EXPECT_EQ(Generation(1, "s1"), 2);
  EXPECT_EQ(Generation(1, "s2"), 2);
  EXPECT_EQ(Jobs().size(), 1u);
}

// A write routed with ID 0 (an untracked repository under the legacy
// strategies) succeeds and records nothing: no generation, no job, no
// pending transaction, whatever its change and whether it is voted on.
TEST_F(MutatorTest, UntrackedRepositoryRecordsNothing) {
  // Gives the database one tracked repository, so the checks at the end can show that the
  // untracked writes neither added a record nor touched the existing one.
  Existing();
  auto capture = testhelper::LogCapture::New();
  coordinator_ = NewCoordinator(capture->Logger(), queue_, rs_, pts_, std::make_shared<UntrackedRouter>(conns_),
                                txMgr_, conf_, protoregistry::OstrelProtoPreregistered());
  WriteRefRequest update = WriteRef("untracked.git");
  RemoveRepositoryRequest remove;
  *remove.mutable_repository() = Repo("vs", "untracked.git");
  DeleteObjectPoolRequest deletePool;  // not voted on
  *deletePool.mutable_object_pool()->mutable_repository() = Repo("vs", "untracked.git");
  const std::vector<std::pair<std::string, const google::protobuf::Message*>> cases = {
      {"/ostrel.RepositoryService/WriteRef", &update},
      {"/ostrel.RepositoryService/RemoveRepository", &remove},
      {"/ostrel.ObjectPoolService/DeleteObjectPool", &deletePool},
  };
  for (const auto& [method, req] : cases) {
    SCOPED_TRACE(method);
    // The captured log grows over all the cases, so each one compares with the count taken before
    // its call.
    const size_t warned = capture->WithMessage(kUntrackedWarning).size();
    auto params = Direct(ctx_, method, *req);
    ASSERT_TRUE(params) << params.error().Message();
    EXPECT_EQ(PendingRecords(), 0);
    // A call that goes to the primary alone carries no transaction, so there would be no ID to
    // vote with.
    if (!params->Secondaries().empty()) VoteAgreeing(*params);
    const Error err = params->RequestFinalizer();
    EXPECT_FALSE(err) << err.Message();
    const auto warnings = capture->WithMessage(kUntrackedWarning);
    ASSERT_EQ(warnings.size(), warned + 1) << capture->Text();
    EXPECT_EQ(warnings.back().value("level", ""), "warning");
    EXPECT_EQ(warnings.back().value("virtual_storage", ""), "vs");
    EXPECT_EQ(warnings.back().value("relative_path", ""), "untracked.git");
    EXPECT_EQ(warnings.back().value("replication.cause", ""), method);
  }
  EXPECT_TRUE(Jobs().empty());
  EXPECT_TRUE(capture->WithMessage("queueing replication jobs").empty());
  int64_t records = -1;
  ASSERT_FALSE(db_->QueryRowContext(ctx_, "SELECT COUNT(*) FROM repositories", {}).Scan(&records));
  // Only r.git from Existing. The removal and the pool deletion of the untracked path left it in
  // place as well.
  EXPECT_EQ(records, 1);
  EXPECT_EQ(Generation(1, "s1"), 1);
  EXPECT_EQ(Generation(1, "s2"), 1);
}

TEST_F(MutatorTest, CreationsRecordTheRepository) {
  // A factor of 3 makes the router assign all three storages to a new repository, so creation has
  // two secondaries and no replication targets. Build has to follow for the new factor to be used.
  conf_.virtual_storages[0].default_replication_factor = 3;
  Build();
  CreateRepositoryRequest create;
  *create.mutable_repository() = Repo("vs", "new.git");
  auto params = Direct(ctx_, "/ostrel.RepositoryService/CreateRepository", create);
  ASSERT_TRUE(params) << params.error().Message();
  ASSERT_EQ(params->Secondaries().size(), 2u);
  EXPECT_EQ(PendingRecords(), 0);  // only updates are recovered
  VoteAgreeing(*params);
  EXPECT_EQ(params->RequestFinalizer(), Error());
  // Looked up instead of assumed, because the router reserves the ID itself while routing the
  // creation.
  auto id = rs_->GetRepositoryID(ctx_, "vs", "new.git");
  ASSERT_TRUE(id) << id.error().Message();
  for (const std::string& s : kStorages) EXPECT_EQ(Generation(*id, s), 0) << s;
  auto md = rs_->GetRepositoryMetadata(ctx_, *id);
  ASSERT_TRUE(md);
  // The primary of a new repository is the router's choice, so the expected name comes from the
  // destination and not from a fixed storage.
  EXPECT_EQ(md->Primary, StorageOf(params->Primary()));
  auto assigned = datastore::AssignmentStore(db_, datastore::ConfiguredStorages{{"vs", kStorages}})
                      .GetHostAssignments(ctx_, "vs", *id);
  ASSERT_TRUE(assigned);
  EXPECT_THAT(*assigned, UnorderedElementsAre("s1", "s2", "s3"));
  EXPECT_TRUE(Jobs().empty());

  // A second creation of the same path fails before any node is asked.
  auto exists = Direct(ctx_, "/ostrel.RepositoryService/CreateRepository", create);
  ASSERT_FALSE(exists);
  EXPECT_EQ(status::Code(exists.error()), codes::AlreadyExists);

  // Replicating onto an existing repository is an update.
  ReplicateRepositoryRequest replicate;
  *replicate.mutable_repository() = Repo("vs", "new.git");
  *replicate.mutable_source() = Repo("vs", "new.git");
  // The repository exists by now, so the call is routed as an update. The pending record shows
  // this, as the creation above left none.
  auto repl = Direct(ctx_, "/ostrel.RepositoryService/ReplicateRepository", replicate);
  ASSERT_TRUE(repl) << repl.error().Message();
  EXPECT_EQ(PendingRecords(), 1);
  ASSERT_EQ(repl->Secondaries().size(), 2u);
  // Whichever storage comes second is made to fail. Its error is reported before the vote and it
  // then abstains, so the primary and the other secondary decide alone and move from 0 to 1, while
  // this one stays at 0 and gets the only job.
  const proxy::Destination& failing = repl->Secondaries()[1];
  EXPECT_EQ(failing.ErrHandler(structerr::NewInternal("x")), Error());
  VoteAgreeing(*repl, {StorageOf(failing)});
  EXPECT_EQ(repl->RequestFinalizer(), Error());
  EXPECT_EQ(Generation(*id, StorageOf(repl->Primary())), 1);
  EXPECT_EQ(Generation(*id, StorageOf(repl->Secondaries()[0])), 1);
  EXPECT_EQ(Generation(*id, StorageOf(failing)), 0);
  ASSERT_EQ(Jobs().size(), 1u);
  EXPECT_EQ(Jobs().front().change, "update");
  EXPECT_EQ(Jobs().front().target, StorageOf(failing));
}

TEST_F(MutatorTest, ObjectPoolsGoToThePrimaryAlone) {
  Existing();
  CreateObjectPoolRequest create;
  *create.mutable_object_pool()->mutable_repository() = Repo("vs", "@pools/p.git");
  *create.mutable_origin() = Repo("vs", "r.git");

  // The primary failed: nothing is recorded, and a retry may create it.
  auto failed = Direct(ctx_, "/ostrel.ObjectPoolService/CreateObjectPool", create);
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_TRUE(failed->Secondaries().empty());
  // With a single node there is nothing to agree on, so the call carries no transaction.
  EXPECT_TRUE(metadata::FromOutgoingContext(failed->Primary().Ctx)->Get(txinfo::kTransactionKey).empty());
  const Error unavailable = structerr::NewUnavailable("connection refused");
  EXPECT_EQ(failed->Primary().ErrHandler(unavailable), unavailable);
  EXPECT_EQ(failed->RequestFinalizer(), Error());
  // A record left by the failed attempt would make the retry below fail with AlreadyExists, as a
  // second creation does in CreationsRecordTheRepository.
  auto missing = rs_->RepositoryExists(ctx_, "vs", "@pools/p.git");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(Jobs().empty());

  auto params = Direct(ctx_, "/ostrel.ObjectPoolService/CreateObjectPool", create);
  ASSERT_TRUE(params) << params.error().Message();
  CreateObjectPoolRequest got;
  ASSERT_TRUE(got.ParseFromString(*params->Primary().Msg));
  // The origin is a second repository in the request and has to be rewritten to its replica path
  // too, not only the pool itself.
  EXPECT_EQ(got.origin().relative_path(), "@cluster/r");
  EXPECT_EQ(params->RequestFinalizer(), Error());
  auto id = rs_->GetRepositoryID(ctx_, "vs", "@pools/p.git");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(Generation(*id, StorageOf(params->Primary())), 0);
  std::vector<std::string> targets;
  for (const Job& j : Jobs()) {
    EXPECT_EQ(j.change, "update");
    targets.push_back(j.target);
  }
  // The pool was created on the primary alone, so the other two of the three storages get it by
  // replication. Their jobs have the change "update" although the call was a creation.
  EXPECT_EQ(targets.size(), 2u);
}

TEST_F(MutatorTest, ForksTakeTheSourceOnlyFromTheirVirtualStorage) {
  Existing();
  struct Case {
    std::string name;
    Repository source;
    std::string hint;  // the one the nodes get; "" for none
  };
  const std::vector<Case> cases = {
      {"same virtual storage", Repo("vs", "r.git"), "@cluster/r"},
      // An unrelated repository of this virtual storage at the same path
      // must not be taken for it.
      {"other virtual storage", Repo("other", "r.git"), ""},
      {"other virtual storage, path unknown here", Repo("other", "only-there.git"), ""},
  };
  // Gives each case a path of its own, fork-1.git and so on, since the forks are recorded and
  // creating the same path twice is refused.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateForkRequest fork;
    *fork.mutable_repository() = Repo("vs", "fork-" + std::to_string(++n) + ".git");
    *fork.mutable_source_repository() = c.source;
    auto params = Direct(ctx_, "/ostrel.RepositoryService/CreateFork", fork);
    ASSERT_TRUE(params) << params.error().Message();
    const auto hints = metadata::FromOutgoingContext(params->Primary().Ctx)->Get(storages::kPartitioningHintKey);
    // The vs database holds r.git at @cluster/r. A lookup by path alone would give that hint for
    // other's r.git too, and the node would pair the fork with an unrelated repository.
    if (c.hint.empty()) {
      EXPECT_TRUE(hints.empty());
    } else {
      EXPECT_THAT(hints, ElementsAre(c.hint));
    }
    CreateForkRequest got;
    ASSERT_TRUE(got.ParseFromString(*params->Primary().Msg));
    // The source keeps the client's storage name. Rewriting "other" to a storage of this virtual
    // storage would make the node fetch from the wrong place.
    EXPECT_EQ(got.source_repository().storage_name(), c.source.storage_name());
    VoteAgreeing(*params);
    const Error err = params->RequestFinalizer();
    EXPECT_FALSE(err) << err.Message();
  }
}

}  // namespace
}  // namespace ostrel::kestrane
