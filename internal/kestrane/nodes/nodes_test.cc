/*
 * Checks node connections from the caller's side: what a call returns, which votes, tokens and
 * side channels get through, and what is counted on the way. Most tests start real nodes with
 * kestranetest, dial them with Dial, DialHealthCheck or DialNodes, and then make calls through the
 * small helpers at the top. Where a node has to call back, echo its metadata or reverse a side
 * channel, InProcessNode serves a test service behind the same kind of address and backchannel
 * handshake. Dialling sends nothing, so a test sees an unreachable or silent node at its first
 * call, not at the dial. Metrics and descriptors belong to the whole process, so tests compare
 * them before and after.
 */
#include "internal/kestrane/nodes/nodes.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <future>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "corvik/correlation/correlation.h"
#include "internal/base/format.h"
#include "internal/base/net.h"
#include "internal/grpc/listenmux/listenmux.h"
#include "internal/grpc/status/status.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/metrics.h"
#include "internal/transaction/txinfo/txinfo.h"
#include "operations.ostrel.h"
#include "ref.ostrel.h"
#include "repository.ostrel.h"
#include "rpctest.ostrel.h"
#include "transaction.ostrel.h"

namespace ostrel::kestrane::nodes {
namespace {

using grpc::health::v1::HealthCheckResponse;

const protoregistry::Registry &Registry() {
  return protoregistry::OstrelProtoPreregistered();
}

// The router's side of the sessions: its transaction service.
std::shared_ptr<backchannel::ClientHandshaker>
Handshaker(std::shared_ptr<transactiontest::Router> router) {
  // The handshaker holds a function rather than a finished server, so every call of it builds and
  // starts a server of its own, while the captured router is shared. Votes cast before and after a
  // node restart therefore end up in the same router. Tests that expect no votes pass a null
  // router.
  return std::make_shared<backchannel::ClientHandshaker>(
      log::Logger(),
      [router]() -> Result<backchannel::CallbackServer> {
        auto server = std::make_shared<rpc::Server>();
        RegisterRefTransactionServer(*server, router);
        if (Error err = server->Start())
          return std::unexpected(err);
        // The second member lists further handshakers by magic. It stays empty here, so these
        // sessions offer the transaction service alone; the side-channel test fills it instead.
        return backchannel::CallbackServer{server, {}};
      },
      backchannel::DefaultConfiguration());
}

// The deadline runs from this call, so take a new context for each RPC instead of sharing one
// across a polling loop. The list of cancel functions has no lock, so call this from the test's
// own thread.
Context Timeout(Duration d = 10 * kSecond) {
  static std::vector<CancelFunc>
      keep; // contexts live to the end of the test binary
  auto [ctx, cancel] = WithTimeout(Context(), d);
  keep.push_back(cancel);
  return ctx;
}

Repository Repo(const std::string &storage, const std::string &path) {
  Repository repo;
  repo.set_storage_name(storage);
  repo.set_relative_path(path);
  return repo;
}

// Probes whether the node answers and accepts the token. The repository does not exist and the
// reply's content is ignored, so an empty Error means that the call went through, not that
// anything was found.
Error Exists(const std::shared_ptr<rpc::ClientConn> &conn,
             const std::string &storage) {
  RepositoryExistsRequest req;
  *req.mutable_repository() = Repo(storage, "none.git");
  auto resp = RepositoryServiceClient(conn).RepositoryExists(Timeout(), req);
  return resp ? Error() : resp.error();
}

// False both for a failed call and for a status other than SERVING. The one-second limit keeps a
// single probe short enough for the loop that polls it after a restart.
bool Serving(const std::shared_ptr<rpc::ClientConn> &conn) {
  auto resp = grpc::health::v1::HealthClient(conn).Check(Timeout(kSecond), {});
  return resp && resp->status() == HealthCheckResponse::SERVING;
}

// Creates the repository inside router transaction id.
Error CreateVoting(const std::shared_ptr<rpc::ClientConn> &conn,
                   const std::string &storage, const std::string &path,
                   uint64_t id, Duration timeout = 10 * kSecond) {
  // The transaction travels as call metadata, not in the request. The storage given here is the
  // node name that the votes are expected to carry when they reach the router, and id is what
  // votedBy filters on.
  const Context ctx = metadata::AppendToOutgoingContext(
      Timeout(timeout),
      {txinfo::kTransactionKey,
       txinfo::Serialize(txinfo::Transaction{0, id, storage, true})});
  CreateRepositoryRequest req;
  *req.mutable_repository() = Repo(storage, path);
  auto resp = RepositoryServiceClient(conn).CreateRepository(ctx, req);
  return resp ? Error() : resp.error();
}

// Listing the directory opens a descriptor itself, and that one is counted too. It adds the same
// amount to each call, so compare two results with each other and do not read one as an exact
// number.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto &e :
       std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// The parameter picks the transport of the servers: true for TCP, false for unix sockets.
class DialNodesTest : public ::testing::TestWithParam<bool> {};

TEST_P(DialNodesTest, EveryNodeAnswersWithItsOwnToken) {
  kestranetest::OstrelNodes servers(
      {.count = 3,
       .tokens = {"s3cret-one", "s3cret-two", "s3cret-three"},
       .tcp = GetParam()});
  const config::VirtualStorage vs = servers.VirtualStorage("vs");
  // The same storages behind a second virtual storage, where the second
  // node is given the first one's token.
  config::VirtualStorage other = servers.VirtualStorage("other");
  // Gives ostrel-2 the token of ostrel-1 in this virtual storage only. Were tokens mixed up
  // between nodes or between virtual storages, the refusal would show up at another of the six
  // nodes or not at all.
  other.nodes[1].token = vs.nodes[0].token;
  auto router = std::make_shared<transactiontest::Router>("router");
  auto set = DialNodes(Context(), {vs, other}, Registry(), nullptr,
                       Handshaker(router), nullptr, log::Logger());
  ASSERT_TRUE(set) << set.error().Message();

  const Connections conns = set->Connections();
  HealthClients health = set->HealthClients();
  ASSERT_EQ(conns.size(), 2u);
  // Both virtual storages name the same servers, so the nodes of vs serve as the list of storages
  // and addresses for other as well.
  for (const std::string name : {"vs", "other"}) {
    ASSERT_EQ(conns.at(name).size(), 3u);
    for (const config::Node &n : vs.nodes) {
      const Node &node = set->at(name).at(n.storage);
      EXPECT_EQ(node.Address, n.address);
      const Error err = Exists(node.Connection, n.storage);
      // The health check is expected to succeed for every node, including the one with the wrong
      // token. A refused RPC call and a SERVING health answer can therefore come from the same
      // node.
      auto checked = health.at(name).at(n.storage).Check(Timeout(), {});
      if (name == "other" && n.storage == "ostrel-2") {
        EXPECT_EQ(status::Code(err), codes::PermissionDenied) << err.Message();
        // The refusal must not repeat the token, neither the one sent nor the one the server
        // expects; both contain this prefix.
        EXPECT_EQ(err.Message().find("s3cret"), std::string::npos)
            << err.Message();
      } else {
        EXPECT_FALSE(err) << name << "/" << n.storage << ": " << err.Message();
      }
      ASSERT_TRUE(checked) << checked.error().Message();
      EXPECT_EQ(checked->status(), HealthCheckResponse::SERVING);
    }
  }
  // The same storage at the same address still gets a separate connection in each virtual storage,
  // which is what lets the two use different tokens.
  EXPECT_NE(conns.at("vs").at("ostrel-1"), conns.at("other").at("ostrel-1"));

  // The map in conns shares ownership of the connections, so the objects are still there after
  // Close and a call on one can be made. It has to end with Unavailable instead of dialling again.
  set->Close();
  EXPECT_EQ(status::Code(Exists(conns.at("vs").at("ostrel-1"), "ostrel-1")),
            codes::Unavailable);
}

INSTANTIATE_TEST_SUITE_P(Transports, DialNodesTest,
                         ::testing::Values(false, true), [](const auto &info) {
                           return info.param ? "tcp" : "unix";
                         });

// Node a is always accepted, since dialling does not contact its nonexistent socket, and node b
// then fails. The set has to close what it already holds for a, as well as what was opened for b,
// before it returns the error.
TEST(DialNodesErrorTest, AFailedNodeFailsTheSetAndLeavesNothingOpen) {
  const struct {
    std::string address;
    std::string want;
  } cases[] = {
      {"tls://127.0.0.1:1", "dial \"vs\"/\"b\": node address "
                            "\"tls://127.0.0.1:1\": only unix: and tcp://"},
      {"dns:///localhost:1", "dial \"vs\"/\"b\": node address "
                             "\"dns:///localhost:1\": only unix: and tcp://"},
      // Accepted by the node dialling, refused by the health-check dial.
      {"tcp://", "dial \"vs\"/\"b\": "},
  };
  // The first round starts the RPC library's own threads and descriptors.
  size_t before = 0;
  // Both rounds run the same cases, but only the second is measured. A descriptor left behind by
  // any of its three cases makes the final count differ from the one taken at its start.
  for (int round = 0; round < 2; ++round) {
    if (round == 1)
      before = OpenDescriptors();
    for (const auto &c : cases) {
      config::VirtualStorage vs{
          .name = "vs",
          .nodes = {{.storage = "a",
                     .address = "unix:/nonexistent/a",
                     .token = "t0ken"},
                    {.storage = "b", .address = c.address, .token = "t0ken"}}};
      auto set = DialNodes(Context(), {vs}, Registry(), nullptr,
                           Handshaker(nullptr), nullptr, log::Logger());
      ASSERT_FALSE(set) << c.address;
      EXPECT_TRUE(set.error().Message().starts_with(c.want))
          << set.error().Message();
      EXPECT_EQ(set.error().Message().find("t0ken"), std::string::npos);
    }
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(DialTest, VotesReachTheSessionAndARestartedNodeServesTheSameConnection) {
  kestranetest::OstrelNodes servers(
      {.count = 1, .token = "secret", .tcp = true});
  const config::Node node = servers.VirtualStorage("vs").nodes[0];
  auto router = std::make_shared<transactiontest::Router>("router");
  auto conn = Dial(Context(), node, Registry(), nullptr, Handshaker(router),
                   nullptr, log::Logger());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto health = DialHealthCheck(Context(), node);
  ASSERT_TRUE(health) << health.error().Message();

  // Filters by transaction, so the votes of transaction 7, which stay in the router, cannot
  // satisfy the check for transaction 8 after the restart.
  auto votedBy = [&](uint64_t id) {
    std::vector<transactiontest::Cast> votes;
    for (const auto &v : router->Votes()) {
      if (v.id == id)
        votes.push_back(v);
    }
    return votes;
  };
  ASSERT_FALSE(CreateVoting(*conn, node.storage, "one.git", 7));
  ASSERT_FALSE(votedBy(7).empty());
  for (const auto &v : votedBy(7))
    EXPECT_EQ(v.node, node.storage);

  // Both connections were in use or ready before this point, and both must now report the loss:
  // the RPC connection with Unavailable at once, the health check as not serving.
  servers[0].Kill();
  EXPECT_EQ(status::Code(Exists(*conn, node.storage)), codes::Unavailable);
  EXPECT_FALSE(Serving(*health));

  // The same connection redials on its own (about once a second); how soon
  // depends on the machine, so the test only gives it ample time.
  servers[0].Restart();
  const TimePoint restarted = Clock::now();
  const Duration patience = 30 * kSecond;
  // Polls every 50 ms because calls made within about a second of a failed dial fail without a new
  // attempt. Leaving the loop does not tell success from lost patience, so the assertion after it
  // makes one more call.
  while (Exists(*conn, node.storage) &&
         Duration(Clock::now() - restarted) < patience)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(Exists(*conn, node.storage));
  ::testing::Test::RecordProperty(
      "served_again_after_ms",
      std::to_string(Duration(Clock::now() - restarted).Milliseconds()));
  // Measures from the same restart time as the loop above, so the health check gets what is left
  // of the 30 seconds: if the RPC connection took 4, it has 26.
  while (!Serving(*health) && Duration(Clock::now() - restarted) < patience)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Serving(*health));

  // The new session serves the transaction service again.
  // A creation with its votes may take long on a loaded machine (or under
  // the sanitizers); only its outcome matters here.
  const Error second = CreateVoting(*conn, node.storage, "two.git", 8, 60 * kSecond);
  ASSERT_FALSE(second) << second.Message();
  EXPECT_FALSE(votedBy(8).empty());
}

// Errors counted per node, as the error tracker receives them.
class CountingTracker final : public tracker::ErrorTracker {
public:
  void IncrReadErr(const std::string &node) override {
    // The tracker may be called from a thread other than the test's, so the counts change under
    // the lock. The test reads and clears the maps without it, which relies on the call under test
    // having ended.
    std::lock_guard lock(mu_);
    ++reads[node];
  }
  void IncrWriteErr(const std::string &node) override {
    std::lock_guard lock(mu_);
    ++writes[node];
  }
  // Neither threshold is ever reached, so the tracker records errors without influencing how a
  // call is treated.
  bool ReadThresholdReached(const std::string &) override { return false; }
  bool WriteThresholdReached(const std::string &) override { return false; }

  std::mutex mu_;
  std::map<std::string, int> reads, writes;
};

// Opens the call as a proxied stream, sends req and reads to the end: the
// first error, none after a normal end.
Error Drive(const rpc::ClientConn &conn, const Context &ctx,
            const std::string &method, const google::protobuf::Message &req) {
  // The same server-streaming description is used for unary methods such as WriteRef. That works
  // because a single reply is read like a stream of one frame, and the proxy passes frames on
  // without decoding them.
  auto stream = conn.NewStream(ctx, rpc::StreamDesc{false, true}, method);
  if (!stream)
    return stream.error();
  if (Error err = (*stream)->SendMsg(req))
    return err;
  // Tells the node that no more requests follow. The loop below then discards the replies and ends
  // with the stream's final status.
  if (Error err = (*stream)->CloseSend())
    return err;
  for (grpc::ByteBuffer frame;;) {
    // ErrEOF is how a normal end arrives, so it becomes an empty Error; any other error is the
    // call's failure.
    if (Error err = (*stream)->RecvFrame(frame))
      return Is(err, ErrEOF) ? Error() : err;
  }
}

// An error counts against a node when it comes from the node on an open stream, and the method's
// kind decides where: accessors add a read error, mutators a write error, maintenance calls
// neither. A normal end, a cancelled caller and a node that cannot be reached leave both counts at
// zero.
TEST(StreamErrorHandlerTest, CountsOnlyFailuresOfTheNode) {
  kestranetest::OstrelNodes servers({.count = 1});
  const config::Node node = servers.VirtualStorage("vs").nodes[0];
  ASSERT_FALSE(testhelper::InitBareRepo(servers[0].storage() + "/repo.git"));
  auto tracker = std::make_shared<CountingTracker>();
  auto conn = Dial(Context(), node, Registry(), tracker, Handshaker(nullptr),
                   nullptr, log::Logger());
  ASSERT_TRUE(conn) << conn.error().Message();
  // Same storage name as the real node, different address. An error wrongly counted for the
  // unreachable node would thus land under the key that the test looks at.
  config::Node gone = node;
  gone.address = "unix:/nonexistent/ostrel.sock";
  auto unreachable = Dial(Context(), gone, Registry(), tracker,
                          Handshaker(nullptr), nullptr, log::Logger());
  // Succeeds although nothing listens at the path, because the first call is what opens the
  // socket.
  ASSERT_TRUE(unreachable);

  FindAllBranchesRequest missing, existing;
  *missing.mutable_repository() = Repo(node.storage, "missing.git");
  *existing.mutable_repository() = Repo(node.storage, "repo.git");
  WriteRefRequest writeRef;
  *writeRef.mutable_repository() = Repo(node.storage, "missing.git");
  writeRef.set_ref("refs/heads/main");
  writeRef.set_revision(std::string(40, '1'));
  OptimizeRepositoryRequest optimize;
  *optimize.mutable_repository() = Repo(node.storage, "missing.git");

  const std::string branches = "/ostrel.RefService/FindAllBranches";
  const struct {
    std::string name;
    std::function<Error()> call;
    bool fails;
    int reads, writes;
  } cases[] = {
      {"accessor receive",
       [&] { return Drive(**conn, Timeout(), branches, missing); }, true, 1, 0},
      {"end of stream",
       [&] { return Drive(**conn, Timeout(), branches, existing); }, false, 0,
       0},
      {"mutator receive",
       [&] {
         return Drive(**conn, Timeout(), "/ostrel.RepositoryService/WriteRef",
                      writeRef);
       },
       true, 0, 1},
      {"mutator send",
       [&] {
         // Sends into a call the node has already failed, without reading.
         auto stream =
             (*conn)->NewStream(Timeout(), rpc::StreamDesc{true, false},
                                "/ostrel.OperationService/UserCommitFiles");
         if (!stream)
           return stream.error();
         UserCommitFilesRequest req;
         *req.mutable_header()->mutable_repository() =
             Repo(node.storage, "missing.git");
         // The first sends can succeed before the node's failure has come back, so the loop goes
         // on sending every 10 ms for up to 5 seconds. If no send fails in that time, the empty
         // Error contradicts the expected failure and the case fails.
         const TimePoint start = Clock::now();
         Error err;
         while (!(err = (*stream)->SendMsg(req)) &&
                Duration(Clock::now() - start) < 5 * kSecond)
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         return err;
       },
       true, 0, 1},
      {"maintenance",
       [&] {
         return Drive(**conn, Timeout(),
                      "/ostrel.RepositoryService/OptimizeRepository", optimize);
       },
       true, 0, 0},
      {"caller gone",
       [&] {
         auto [ctx, cancel] = WithCancel(Context());
         auto stream =
             (*conn)->NewStream(ctx, rpc::StreamDesc{false, true}, branches);
         if (!stream)
           return stream.error();
         // Cancelling before the read makes the error the caller's own doing, so it must not be
         // held against the node.
         cancel();
         grpc::ByteBuffer frame;
         return (*stream)->RecvFrame(frame);
       },
       true, 0, 0},
      {"node unreachable",
       [&] { return Drive(**unreachable, Timeout(), branches, existing); },
       true, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Both connections share this tracker, so each case starts from empty maps. The lookups below
    // use operator[], which yields 0 for a storage that was never counted.
    tracker->reads.clear();
    tracker->writes.clear();
    const Error err = c.call();
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Message();
    EXPECT_EQ(tracker->reads[node.storage], c.reads);
    EXPECT_EQ(tracker->writes[node.storage], c.writes);
  }

  // The connection looks the method up in the registry to learn whether it reads or writes. A
  // method the registry does not know fails with the lookup's own error.
  const Error unknown =
      Drive(**conn, Timeout(), "/ostrel.NoService/Nothing", existing);
  EXPECT_TRUE(unknown.Message().starts_with("error when looking up method: "))
      << unknown.Message();
}

TEST(DialTest, ANodeThatDoesNotAnswerFailsCallsInsteadOfHoldingThem) {
  // A listener that never accepts and whose queue a first connection
  // fills: the kernel drops the SYN of every later connect, as a host that
  // drops packets does, so only the dial's own limit ends it.
  net::Fd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back for the
  // address.
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      ::bind(listening.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(listening.get(), reinterpret_cast<sockaddr *>(&sa),
                          &len),
            0);
  // With a backlog of 0 Linux still queues one finished connection. The connect below takes that
  // place, and nothing ever accepts it.
  ASSERT_EQ(::listen(listening.get(), 0), 0);
  const std::string address = Sprintf("127.0.0.1:%d", ntohs(sa.sin_port));
  auto queued = net::Dial("tcp", address);
  ASSERT_TRUE(queued) << queued.error().Message();

  auto conn = Dial(Context(), {.storage = "n", .address = "tcp://" + address},
                   Registry(), nullptr, Handshaker(nullptr), nullptr,
                   log::Logger());
  ASSERT_TRUE(conn) << conn.error().Message();
  // The call itself has ten seconds, far more than the dial's limit of about one. The text checked
  // below shows that the dial's timeout ended the call and not the call's own deadline.
  const Error err = Exists(*conn, "n");
  EXPECT_EQ(status::Code(err), codes::Unavailable) << err.Message();
  EXPECT_NE(err.Message().find("dial tcp " + address + ": i/o timeout"),
            std::string::npos)
      << err.Message();
}

// Splits the full method name at its last slash: "/ostrel.RefService/FindAllBranches" has it at
// index 18, so the service is the 17 characters from index 1, "ostrel.RefService", and the method
// is the rest. An empty code leaves the label out, for the series that have none.
double Counted(const std::string &name, const std::string &type,
               const std::string &method, const std::string &code = "") {
  std::map<std::string, std::string> labels{{"grpc_type", type}};
  const size_t slash = method.rfind('/');
  labels["grpc_service"] = method.substr(1, slash - 1);
  labels["grpc_method"] = method.substr(slash + 1);
  if (!code.empty())
    labels["grpc_code"] = code;
  return testhelper::MetricValue(name, labels);
}

// Dials with an error tracker, a session and a side-channel registry together, so that the full
// chain is in place. Each call must still count exactly once.
TEST(DialTest, CallsOfBothConnectionsCountInTheClientMetrics) {
  kestranetest::OstrelNodes servers({.count = 1, .token = "secret"});
  const config::Node node = servers.VirtualStorage("vs").nodes[0];
  auto conn = Dial(Context(), node, Registry(),
                   std::make_shared<CountingTracker>(),
                   Handshaker(std::make_shared<transactiontest::Router>("r")),
                   sidechannel::NewRegistry(), log::Logger());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto health = DialHealthCheck(Context(), node);
  ASSERT_TRUE(health) << health.error().Message();

  const std::string exists = "/ostrel.RepositoryService/RepositoryExists";
  const std::string branches = "/ostrel.RefService/FindAllBranches";
  const std::string check = "/grpc.health.v1.Health/Check";
  const struct {
    std::string series, type, method, code;
    double more;
  } cases[] = {
      {"grpc_client_started_total", "unary", exists, "", 1},
      {"grpc_client_msg_sent_total", "unary", exists, "", 1},
      {"grpc_client_msg_received_total", "unary", exists, "", 1},
      {"grpc_client_handled_total", "unary", exists, "OK", 1},
      {"grpc_client_started_total", "server_stream", branches, "", 1},
      {"grpc_client_msg_received_total", "server_stream", branches, "", 0},
      {"grpc_client_handled_total", "server_stream", branches, "NotFound",
       1},
      {"grpc_client_handled_total", "unary", check, "OK", 1},
  };
  // The metrics are shared by the whole process and earlier tests have added to them, so the
  // values before the calls are kept and only the increase is compared.
  std::vector<double> before;
  for (const auto &c : cases)
    before.push_back(Counted(c.series, c.type, c.method, c.code));

  ASSERT_FALSE(Exists(*conn, node.storage));
  FindAllBranchesRequest missing;
  *missing.mutable_repository() = Repo(node.storage, "missing.git");
  // The node refuses the call before it sends a branch. That is why the table expects one started
  // and one NotFound call, but no received message.
  EXPECT_EQ(status::Code(Drive(**conn, Timeout(), branches, missing)),
            codes::NotFound);
  ASSERT_TRUE(Serving(*health));

  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto &c = cases[i];
    EXPECT_EQ(Counted(c.series, c.type, c.method, c.code) - before[i], c.more)
        << c.series << " " << c.type << " " << c.method << " " << c.code;
  }
}

// A server of our own behind a node address, with the backchannel
// handshaker, for what a real server cannot be made to do.
struct InProcessNode {
  // The service is made from this node's own registry, which is also given to the server
  // handshaker. A service that calls back can therefore find the sessions that the handshaker
  // registers.
  explicit InProcessNode(
      const std::function<std::shared_ptr<rpctest::TestServiceServer>(
          std::shared_ptr<backchannel::Registry>)> &service) {
    rpctest::RegisterTestServiceServer(server, service(registry));
    EXPECT_FALSE(server.Start());
    // The mux recognises the backchannel magic at the start of a connection. Connections without
    // it, such as a health check's, are served on the same port as plain ones.
    mux.Register(std::make_shared<backchannel::ServerHandshaker>(
        log::Logger(), registry, rpc::DialOptions{}));
    listener = std::move(*net::Listen("tcp", "127.0.0.1:0"));
    // Serve blocks until the listener closes, so it runs on a thread of its own.
    serve = std::async(std::launch::async, [this] {
      return listenmux::Serve(*listener, mux, server);
    });
  }
  ~InProcessNode() {
    // Closing the listener is what ends Serve. The wait must come before Stop and before the
    // members go away, because the serving thread uses the listener, the mux and the server.
    listener->Close();
    serve.wait();
    server.Stop();
  }
  config::Node Node(const std::string &storage) const {
    return {.storage = storage, .address = "tcp://" + listener->Addr()};
  }

  std::shared_ptr<backchannel::Registry> registry =
      std::make_shared<backchannel::Registry>();
  rpc::Server server;
  listenmux::Mux mux{listenmux::InsecureCredentials()};
  std::unique_ptr<net::Listener> listener;
  std::future<Error> serve;
};

// Calls the method its request names back over the caller's session, and
// answers with the code that call ended with.
class CallingBack final : public rpctest::TestServiceServer {
public:
  explicit CallingBack(std::shared_ptr<backchannel::Registry> registry)
      : registry_(std::move(registry)) {}
  Result<rpctest::Response> Unary(const Context &ctx,
                                  const rpctest::Request &req) override {
    // The peer ID names the session this call came in on, and the registry turns it into a
    // connection back to that caller. A call over a plain connection has no such session and ends
    // with the error.
    auto id = backchannel::GetPeerID(ctx);
    if (!id)
      return std::unexpected(id.error());
    auto conn = registry_->Backchannel(*id);
    if (!conn)
      return std::unexpected(conn.error());
    // The same vote is sent whichever method the request names. For methods that the session does
    // not serve, only the resulting code matters.
    VoteTransactionRequest vote;
    vote.set_transaction_id(9);
    vote.set_node("in-process");
    VoteTransactionResponse reply;
    // The outcome goes into the reply as text and not as this call's own error. The test can then
    // tell a refused callback from a call that never got that far.
    const Error err = (*conn)->Invoke(ctx, req.text(), vote, reply);
    rpctest::Response resp;
    resp.set_text(codes::Name(status::Code(err)));
    return resp;
  }

private:
  std::shared_ptr<backchannel::Registry> registry_;
};

TEST(DialTest, ANodesSessionReachesOnlyTheTransactionService) {
  InProcessNode node([](auto registry) {
    return std::make_shared<CallingBack>(std::move(registry));
  });
  auto router = std::make_shared<transactiontest::Router>("router");
  auto conn = Dial(Context(), node.Node("n"), Registry(), nullptr,
                   Handshaker(router), nullptr, log::Logger());
  ASSERT_TRUE(conn) << conn.error().Message();
  rpctest::TestServiceClient client(*conn);

  const struct {
    std::string method, want;
  } cases[] = {
      {"/ostrel.RefTransaction/VoteTransaction", "OK"},
      {"/ostrel.RepositoryService/RepositoryExists", "Unimplemented"},
      {"/ostrel.ServerService/ServerInfo", "Unimplemented"},
      {"/grpc.health.v1.Health/Check", "Unimplemented"},
      {"/ostrel.rpctest.TestService/Unary", "Unimplemented"},
  };
  // Each case names a method that the node then calls on the router. The transaction service
  // answers, while services that real nodes or this test server offer must be unknown on the
  // session.
  for (const auto &c : cases) {
    rpctest::Request req;
    req.set_text(c.method);
    auto resp = client.Unary(Timeout(), req);
    ASSERT_TRUE(resp) << c.method << ": " << resp.error().Message();
    EXPECT_EQ(resp->text(), c.want) << c.method;
  }
  // One vote from five callbacks: the refused ones must not have reached the router. The ID 9 is
  // the one CallingBack puts into its vote.
  ASSERT_EQ(router->Votes().size(), 1u);
  EXPECT_EQ(router->Votes()[0].id, 9u);
}

// Answers with whether its call carried a token, and its correlation ID.
class Echoing final : public rpctest::TestServiceServer {
public:
  Result<rpctest::Response> Unary(const Context &ctx,
                                  const rpctest::Request &) override {
    const metadata::MD *in = metadata::FromIncomingContext(ctx);
    if (!in)
      return std::unexpected(NewError("no metadata"));
    const auto &id = in->Get("x-wendex-correlation-id");
    rpctest::Response resp;
    // Reports whether a token came, not its value. A call with a token and no correlation ID
    // yields: token true, correlation ID "".
    resp.set_text(Sprintf("token %t, correlation ID %q",
                          !in->Get("authorization").empty(),
                          id.empty() ? "" : id.front()));
    return resp;
  }
};

TEST(DialTest, TheHealthCheckConnectionCarriesTheTokenButNoCorrelationID) {
  InProcessNode server([](auto) { return std::make_shared<Echoing>(); });
  config::Node node = server.Node("n");
  node.token = "secret";
  auto conn = Dial(Context(), node, Registry(), nullptr, Handshaker(nullptr),
                   nullptr, log::Logger());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto health = DialHealthCheck(Context(), node);
  ASSERT_TRUE(health) << health.error().Message();

  // Both calls use this one context, so a difference between the answers comes from the
  // connections themselves. The RPC connection passes the correlation ID on; the health-check
  // connection drops it.
  const Context ctx =
      correlation::ContextWithCorrelation(Timeout(), "the-correlation-id");
  const struct {
    std::string name;
    std::shared_ptr<rpc::ClientConn> conn;
    std::string want;
  } cases[] = {
      {"rpc", *conn, "token true, correlation ID \"the-correlation-id\""},
      {"health check", *health, "token true, correlation ID \"\""},
  };
  for (const auto &c : cases) {
    auto resp = rpctest::TestServiceClient(c.conn).Unary(ctx, {});
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().Message();
    EXPECT_EQ(resp->text(), c.want) << c.name;
  }
}

// Reads either end of a side channel until the peer stops writing. End of stream is the normal
// result, also when nothing was sent, which gives an empty string; any other error discards what
// was read. The 100000 bytes of the test below take at least 13 reads of 8192.
template <typename Conn> Result<std::string> ReadAll(Conn &conn) {
  std::string out;
  std::array<char, 8192> buf;
  for (;;) {
    auto n = conn.Read(buf);
    if (!n)
      return Is(n.error(), ErrEOF) ? Result<std::string>(out)
                                   : std::unexpected(n.error());
    out.append(buf.data(), *n);
  }
}

// Reads its caller's side channel to the end and writes it back reversed.
class Reversing final : public rpctest::TestServiceServer {
public:
  Result<rpctest::Response> Unary(const Context &ctx,
                                  const rpctest::Request &) override {
    auto conn = sidechannel::OpenSidechannel(ctx);
    if (!conn)
      return std::unexpected(conn.error());
    // Returns only once the caller has closed its writing side, so the reversed copy is written
    // after everything has arrived.
    auto data = ReadAll(**conn);
    if (!data)
      return std::unexpected(data.error());
    if (Error err = (*conn)->Write(std::string(data->rbegin(), data->rend())))
      return std::unexpected(err);
    (void)(*conn)->Close();
    rpctest::Response resp;
    resp.set_text(std::to_string(data->size()));
    return resp;
  }
};

// The router's part: passes its caller's call on over a node connection.
class Forwarding final : public rpctest::TestServiceServer {
public:
  explicit Forwarding(std::shared_ptr<rpc::ClientConn> node)
      : node_(std::move(node)) {}
  Result<rpctest::Response> Unary(const Context &ctx,
                                  const rpctest::Request &req) override {
    // Sets the metadata the caller sent as that of the onward call, since incoming metadata has to
    // be put into the outgoing context explicitly. A call without any goes on with an empty set.
    const metadata::MD *in = metadata::FromIncomingContext(ctx);
    return rpctest::TestServiceClient(node_).Unary(
        metadata::NewOutgoingContext(ctx, in ? *in : metadata::MD()), req);
  }

private:
  std::shared_ptr<rpc::ClientConn> node_;
};

TEST(DialTest, ANodesSidechannelReachesTheRoutersCaller) {
  InProcessNode node([](auto) { return std::make_shared<Reversing>(); });
  auto registry = sidechannel::NewRegistry();
  // This session carries no callback server, only the side-channel handshaker under its magic. The
  // registry it uses must be the one passed to Dial: the connection registers the relayed channel
  // there, and the node's stream is matched against it.
  auto handshaker = std::make_shared<backchannel::ClientHandshaker>(
      log::Logger(),
      [registry]() -> Result<backchannel::CallbackServer> {
        return backchannel::CallbackServer{
            nullptr,
            {{sidechannel::kMagic, sidechannel::NewServerHandshaker(registry)}}};
      },
      backchannel::DefaultConfiguration());
  auto conn = Dial(Context(), node.Node("n"), Registry(), nullptr, handshaker,
                   registry, log::Logger());
  ASSERT_TRUE(conn) << conn.error().Message();
  // The caller talks to this second in-process server, whose service forwards to the node
  // connection. The bytes therefore cross two sessions, caller to router and router to node, and
  // come back the same way.
  InProcessNode router([&](auto) { return std::make_shared<Forwarding>(*conn); });

  // The caller has a registry separate from the router's. Using up three IDs first makes the two
  // number their channels differently, so a relay that passed the caller's ID on unchanged would
  // not find its channel.
  auto callers = sidechannel::NewRegistry();
  // The caller's side-channel IDs are not the router's.
  for (int i = 0; i < 3; ++i)
    (void)callers->Register(nullptr)->Close();
  auto caller = sidechannel::Dial(Timeout(), callers, log::Logger(),
                                  router.Node("r").address);
  ASSERT_TRUE(caller) << caller.error().Message();
  // The pattern repeats every 26 bytes and 100000 leaves a remainder of 4, so the data ends in
  // "abcd" and the reply must begin with "dcba". Lost, reordered or unreversed bytes would show in
  // the comparison.
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>('a' + i % 26);
  std::string back;
  auto [ctx, waiter] = sidechannel::RegisterSidechannel(
      Timeout(), *callers, [&](sidechannel::ClientConn &sc) -> Error {
        if (Error err = sc.Write(data).second)
          return err;
        // Ends the sending direction while the channel stays open for reading. Without it
        // Reversing would go on waiting for more data and never write its answer.
        if (Error err = sc.CloseWrite())
          return err;
        auto got = ReadAll(sc);
        if (!got)
          return got.error();
        back = *got;
        return Error();
      });
  auto resp = rpctest::TestServiceClient((*caller)->conn()).Unary(ctx, {});
  // Yields the error of the side-channel function, and is checked before back is used, since that
  // function is what fills it.
  EXPECT_FALSE(waiter->Close());
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->text(), "100000");
  EXPECT_EQ(back, std::string(data.rbegin(), data.rend()));
}

// The storages are configured as c, a, b so that a sorted result would be noticed; the repository
// ID makes no difference.
TEST(DisabledAssignmentsTest, EveryConfiguredStorageHoldsEveryRepository) {
  auto store = NewDisabledAssignmentStore(
      {{.name = "vs",
        .nodes = {{.storage = "c"}, {.storage = "a"}, {.storage = "b"}}}});
  auto got = store->GetHostAssignments(Context(), "vs", 42);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"c", "a", "b"}));
  // An unknown virtual storage gives an empty list and not an error, so a caller cannot tell it
  // from one without nodes.
  EXPECT_EQ(store->GetHostAssignments(Context(), "unknown", 42).value(),
            std::vector<std::string>{});
  // Fails even for a configured virtual storage, since there are no stored assignments that could
  // change.
  auto set = store->SetReplicationFactor(Context(), "vs", "repo.git", 2);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "assignments are disabled");
}

} // namespace
} // namespace ostrel::kestrane::nodes
