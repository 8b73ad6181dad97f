// Router transactions for tests: a stand-in for the router's transaction
// service that records the votes it receives, and a server under test that
// such routers reach over real backchannel sessions, so that code voting
// through the transaction manager is tested the way the router drives it.
//
//   transactiontest::Harness harness([&](const Context& ctx, const std::string& text) {
//     return DoSomethingThatVotes(ctx, *harness.manager(), text) ? "failed" : "ok";
//   });
//   auto router = std::make_shared<transactiontest::Router>("r");
//   EXPECT_EQ(harness.Call(harness.DialRouter(router), "text", 7), "ok");
//   EXPECT_THAT(router->Votes(), ElementsAre(...));
//
// Thread safety: a Router may be called from any thread; a Harness belongs
// to its test's thread, while its handler runs on the server's threads.
#ifndef OSTREL_INTERNAL_OSTREL_TRANSACTION_TRANSACTIONTEST_TRANSACTIONTEST_H_
#define OSTREL_INTERNAL_OSTREL_TRANSACTION_TRANSACTIONTEST_TRANSACTIONTEST_H_

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/net.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/listenmux/listenmux.h"
#include "internal/grpc/rpc/client.h"
#include "internal/grpc/rpc/server.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/testhelper/log.h"
#include "internal/transaction/voting/voting.h"
#include "transaction.ostrel.h"

namespace ostrel::transactiontest {

// A vote as the router received it.
struct Cast {
  std::string router;
  uint64_t id;
  std::string node;
  std::string hash;
  VoteTransactionRequest::Phase phase;

  friend bool operator==(const Cast&, const Cast&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Cast& c);
};

// The vote `vote` in `phase` as router `router` receives it from `node` in
// transaction `id`.
Cast VoteOf(std::string router, uint64_t id, std::string node, const voting::Vote& vote,
            VoteTransactionRequest::Phase phase);

// The router's transaction service, served on its backchannel sessions: it
// records votes and stops, and answers with the state `decide` picks.
class Router final : public RefTransactionServer {
 public:
  explicit Router(std::string name) : name_(std::move(name)) {}

  Result<VoteTransactionResponse> VoteTransaction(const Context&, const VoteTransactionRequest& req) override;
  Result<StopTransactionResponse> StopTransaction(const Context&, const StopTransactionRequest& req) override;

  // The votes received so far, in order.
  std::vector<Cast> Votes();
  // Forgets the votes received so far.
  void ClearVotes();

  // The state to answer a vote with (0 commit, 1 abort, 2 stop, others);
  // below 0 the call fails with Unavailable "no quorum". Set it before the
  // calls it is to decide.
  std::function<int(const VoteTransactionRequest&)> decide;
  bool refuse_stop = false;
  std::vector<uint64_t> stops;

 private:
  const std::string name_;
  std::mutex mu_;
  std::vector<Cast> votes_;
};

// The server under test: the test service's Unary runs the handler with the
// call's context and request text and answers its result. Routers dial it
// over backchannel sessions, and its transaction manager (whose log is kept)
// votes with the router of each call.
class Harness {
 public:
  using Handler = std::function<std::string(const Context& ctx, const std::string& text)>;

  // The manager's latency buckets are 0.5 and 1 seconds.
  explicit Harness(Handler handler);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  const std::shared_ptr<transaction::PoolManager>& manager() const { return manager_; }
  // The manager's log records (info level and above), as JSON lines.
  std::string LogText() const { return log_->Text(); }
  // "tcp://127.0.0.1:<port>"
  std::string Address() const;

  // A router's connection to the server over a new backchannel session.
  std::shared_ptr<rpc::ClientConn> DialRouter(std::shared_ptr<Router> router);

  // Calls the server as the router does, with transaction `id` of voter
  // `node` in the call's metadata; the handler's answer, or "rpc failed: "
  // and the call's error.
  std::string Call(const std::shared_ptr<rpc::ClientConn>& conn, const std::string& text, uint64_t id,
                   const std::string& node = "gamma");

 private:
  std::shared_ptr<testhelper::LogCapture> log_ = testhelper::LogCapture::New();
  std::shared_ptr<backchannel::Registry> registry_ = std::make_shared<backchannel::Registry>();
  std::shared_ptr<transaction::PoolManager> manager_;
  rpc::Server server_;
  listenmux::Mux mux_{listenmux::InsecureCredentials()};
  std::unique_ptr<net::Listener> listener_;
  std::future<Error> serve_;
  std::vector<std::unique_ptr<backchannel::ClientConnection>> sessions_;
};

}  // namespace ostrel::transactiontest

#endif  // OSTREL_INTERNAL_OSTREL_TRANSACTION_TRANSACTIONTEST_TRANSACTIONTEST_H_
