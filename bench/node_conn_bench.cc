// The router's connection to a node (a backchannel session, the token, the
// client metrics, correlation and error-counting interceptors) against a
// plain connection to the same `ostrel` server: a 256 MiB blob read through
// GetBlob, and small unary calls (RepositoryExists). Rounds alternate
// between the two; each round's ratio is the plain time over the node
// connection's time (1 means as fast), and the median and range of the
// ratios are printed.
//
//   node_conn_bench [unary calls per round] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "bench/summary.h"
#include "blob.ostrel.h"
#include "internal/grpc/client/dial.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/testhelper/git.h"
#include "repository.ostrel.h"

namespace {

using namespace ostrel;
using SteadyClock = std::chrono::steady_clock;

// The shift is done in int before widening: 256 << 20 is 268,435,456 and fits, whereas 2048 << 20
// would overflow a 32-bit int, so a larger size needs an int64_t operand.
constexpr int64_t kBlobSize = 256 << 20;

double Seconds(SteadyClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Ends the process, so callers may use a result right after their check without an else branch.
[[noreturn]] void Fail(const std::string &what, const Error &err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
  std::exit(1);
}

Repository Repo(const std::string &storage) {
  Repository repo;
  repo.set_storage_name(storage);
  repo.set_relative_path("repo.git");
  return repo;
}

// Times one whole read, from opening the stream to its end; the request is built before the clock
// starts. The bytes are only counted, never kept or compared, which keeps the client's own work
// small.
double ReadBlob(const std::shared_ptr<rpc::ClientConn> &conn,
                const std::string &storage, const std::string &oid) {
  GetBlobRequest req;
  *req.mutable_repository() = Repo(storage);
  req.set_oid(oid);
  // No limit: the size check below expects the entire blob.
  req.set_limit(-1);
  const auto start = SteadyClock::now();
  auto stream = BlobServiceClient(conn).GetBlob(Context(), req);
  if (!stream)
    Fail("GetBlob", stream.error());
  int64_t got = 0;
  for (;;) {
    auto resp = stream->Recv();
    if (!resp) {
      // ErrEOF is the normal end of the stream; any other error ends the run.
      if (!Is(resp.error(), ErrEOF))
        Fail("GetBlob", resp.error());
      break;
    }
    got += static_cast<int64_t>(resp->data().size());
  }
  // A short read would otherwise pass for a fast one.
  if (got != kBlobSize)
    Fail("GetBlob", Errorf("read %d bytes", got));
  return Seconds(SteadyClock::now() - start);
}

// Makes the calls one after another, so the result is the sum of their latencies, not a measure of
// parallel throughput.
double Unary(const std::shared_ptr<rpc::ClientConn> &conn,
             const std::string &storage, int calls) {
  RepositoryExistsRequest req;
  *req.mutable_repository() = Repo(storage);
  const RepositoryServiceClient client(conn);
  const auto start = SteadyClock::now();
  for (int i = 0; i < calls; ++i) {
    auto resp = client.RepositoryExists(Context(), req);
    // A reply that says the repository is absent carries no error to report, so one is made here;
    // resp.error() is read only when there is no reply.
    if (!resp || !resp->exists())
      Fail("RepositoryExists", resp ? NewError("no repository") : resp.error());
  }
  return Seconds(SteadyClock::now() - start);
}

} // namespace

int main(int argc, char **argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  kestrane::kestranetest::OstrelNodes servers({.count = 1, .token = "secret"});
  const kestrane::config::Node node = servers.VirtualStorage("vs").nodes[0];
  // The directory name must match the relative path set in Repo().
  const std::string repo = servers[0].storage() + "/repo.git";
  if (Error err = testhelper::InitBareRepo(repo))
    Fail("init", err);
  const std::string blobPath = repo + "/blob.bin";
  {
    // The enclosing block closes the stream, and so flushes it, before hash-object reads the file.
    std::ofstream out(blobPath, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (int64_t i = 0; i < kBlobSize / static_cast<int64_t>(chunk.size());
         ++i) {
      // Sets every eighth byte and leaves the rest zero. Chunk 0 starts 0, 56, 112 at offsets 0,
      // 8, 16 and chunk 1 starts 131, 187, 243; as 131 is odd, the 256 chunks all begin with
      // different bytes.
      for (size_t j = 0; j < chunk.size(); j += 8)
        chunk[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  auto oid = testhelper::Run({testhelper::GitPath(), "--git-dir", repo,
                              "hash-object", "-w", blobPath});
  if (!oid)
    Fail("hash-object", oid.error());
  std::string blob = *oid;
  // Git ends the id with a newline, which must not reach the request; the empty test guards
  // back().
  while (!blob.empty() && blob.back() == '\n')
    blob.pop_back();

  // This connection sends the token too, so the ratios don't show the cost of authentication
  // alone.
  auto plain = client::New(Context(), node.address,
                           {client::WithGrpcOptions({rpc::WithPerRPCCredentials(
                               auth::RPCCredentialsV2(node.token))})});
  if (!plain)
    Fail("dial plain", plain.error());
  auto handshaker = std::make_shared<backchannel::ClientHandshaker>(
      log::Logger(),
      []() -> Result<backchannel::CallbackServer> {
        // The router's transaction service, as the node's callbacks find it.
        auto server = std::make_shared<rpc::Server>();
        // Registered before Start, so the callback server never runs without the service.
        RegisterRefTransactionServer(*server, std::make_shared<transactiontest::Router>("router"));
        if (Error err = server->Start())
          return std::unexpected(err);
        return backchannel::CallbackServer{server, {}};
      },
      backchannel::DefaultConfiguration());
  kestrane::config::Failover failover;
  failover.error_threshold_window = 20 * kSecond;
  auto window = kestrane::tracker::NewErrorWindowFunction(failover);
  if (!window)
    Fail("error window", window.error());
  // Dial needs the tracker and the tracker needs the window function, which fixes the order of
  // these steps.
  auto tracker = kestrane::tracker::NewErrors(Context(), *window, 20, 20);
  if (!tracker)
    Fail("error tracker", tracker.error());
  auto conn = kestrane::nodes::Dial(
      Context(), node, protoregistry::OstrelProtoPreregistered(), *tracker,
      handshaker, nullptr, log::Logger());
  if (!conn)
    Fail("dial node", conn.error());

  // Warm both up: connections, the server's caches.
  ReadBlob(*plain, node.storage, blob);
  // Plain goes first below, so without this warm-up its first read alone would bear the cost of
  // filling the server's caches and skew that round's ratio.
  ReadBlob(*conn, node.storage, blob);
  Unary(*plain, node.storage, 100);
  Unary(*conn, node.storage, 100);

  std::vector<double> streamRatios, unaryRatios;
  for (int r = 0; r < rounds; ++r) {
    // The two reads run back to back, so a slow drift in the machine's load affects both about
    // equally.
    const double p = ReadBlob(*plain, node.storage, blob);
    const double n = ReadBlob(*conn, node.storage, blob);
    // For example, 0.50 s plain against 0.625 s through the node connection gives 0.80; above 1
    // the node connection was faster.
    streamRatios.push_back(p / n);
    const double pu = Unary(*plain, node.storage, calls);
    const double nu = Unary(*conn, node.storage, calls);
    // Both sides make the same number of calls, so the ratio of totals is also that of the mean
    // time per call.
    unaryRatios.push_back(pu / nu);
    std::printf("round %d: 256 MiB plain %.3fs node %.3fs; %d unary plain "
                "%.3fs node %.3fs\n",
                r + 1, p, n, calls, pu, nu);
  }
  // Summarises the per-round ratios, not the raw times, so each round is compared only with
  // itself.
  const auto s = bench::Summarize(streamRatios);
  const auto u = bench::Summarize(unaryRatios);
  std::printf("256 MiB stream: plain/node %.2f (%.2f-%.2f)\n", s.median, s.low,
              s.high);
  std::printf("unary calls:    plain/node %.2f (%.2f-%.2f)\n", u.median, u.low,
              u.high);
  return 0;
}
