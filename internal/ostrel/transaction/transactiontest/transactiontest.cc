/*
 * Runs a server and the routers that call it in one process, so that a handler's vote makes a full
 * round trip. Harness::Call sends a request with transaction metadata over a dialled session,
 * Service hands it to the handler, and a vote cast there through the manager comes back over the
 * session to Router::VoteTransaction, which records it and picks the answer. The manager and the
 * handshaker share one registry, which joins the two directions. A router must be dialled before
 * it can be called.
 */
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"

#include <gtest/gtest.h>

#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/config/config.h"
#include "internal/transaction/txinfo/txinfo.h"
#include "rpctest.ostrel.h"

namespace ostrel::transactiontest {
namespace {

// The test service whose Unary runs the harness's handler.
class Service final : public rpctest::TestServiceServer {
 public:
  explicit Service(Harness::Handler handler) : handler_(std::move(handler)) {}

  Result<rpctest::Response> Unary(const Context& ctx, const rpctest::Request& req) override {
    rpctest::Response resp;
    resp.set_text(handler_(ctx, req.text()));
    return resp;
  }

 private:
  Harness::Handler handler_;
};

}  // namespace

std::ostream& operator<<(std::ostream& os, const Cast& c) {
  // The hash holds raw bytes, so it is printed decoded; bytes that form no vote print as
  // "<invalid>".
  auto vote = voting::VoteFromHash(c.hash);
  return os << c.router << " " << c.id << " " << c.node << " " << (vote ? vote->String() : "<invalid>") << " "
            << c.phase;
}

Cast VoteOf(std::string router, uint64_t id, std::string node, const voting::Vote& vote,
            VoteTransactionRequest::Phase phase) {
  return {std::move(router), id, std::move(node), vote.Bytes(), phase};
}

Result<VoteTransactionResponse> Router::VoteTransaction(const Context&, const VoteTransactionRequest& req) {
  std::lock_guard lock(mu_);
  // Recorded before decide runs, so a vote that ends in "no quorum" still shows up in Votes().
  votes_.push_back({name_, req.transaction_id(), req.node(), req.reference_updates_hash(), req.phase()});
  // decide runs with mu_ held, so it must not call Votes() or ClearVotes(), which lock the same
  // non-recursive mutex. With no decide set the answer is state 0.
  const int state = decide ? decide(req) : 0;
  if (state < 0) return std::unexpected(status::Errorf(codes::Unavailable, "no quorum"));
  VoteTransactionResponse resp;
  resp.set_state(static_cast<VoteTransactionResponse::TransactionState>(state));
  return resp;
}

Result<StopTransactionResponse> Router::StopTransaction(const Context&, const StopTransactionRequest& req) {
  std::lock_guard lock(mu_);
  // A refused stop returns before the push, so stops lists only the accepted ones.
  if (refuse_stop) return std::unexpected(status::Errorf(codes::FailedPrecondition, "cannot stop"));
  stops.push_back(req.transaction_id());
  return StopTransactionResponse();
}

std::vector<Cast> Router::Votes() {
  std::lock_guard lock(mu_);
  return votes_;
}

void Router::ClearVotes() {
  std::lock_guard lock(mu_);
  votes_.clear();
}

Harness::Harness(Handler handler) {
  config::Cfg cfg;
  cfg.prometheus.grpc_latency_buckets = {0.5, 1};
  const log::Logger logger(std::make_shared<log::Backend>(log_, log::Format::kJSON, log::Level::kInfo));
  manager_ = transaction::NewManager(logger, registry_, cfg);
  rpctest::RegisterTestServiceServer(server_, std::make_shared<Service>(std::move(handler)));
  if (Error err = server_.Start()) ADD_FAILURE() << "starting the server: " << err.Message();
  mux_.Register(std::make_shared<backchannel::ServerHandshaker>(log::Logger(), registry_, rpc::DialOptions{}));
  auto listener = net::Listen("tcp", "127.0.0.1:0");
  if (!listener) {
    ADD_FAILURE() << "listening: " << listener.error().Message();
    return;
  }
  listener_ = std::move(*listener);
  // Serve blocks, so it gets its own thread. It uses members of this object, which is why the
  // destructor waits for it.
  serve_ = std::async(std::launch::async, [this] { return listenmux::Serve(*listener_, mux_, server_); });
}

Harness::~Harness() {
  // Sessions close first, then the listener, which lets Serve return; server_ stops after that
  // wait because Serve still uses it. listener_ is null when listening failed, and then there is
  // no serve_ to wait for.
  for (auto& session : sessions_) (void)session->Close();
  if (listener_) {
    listener_->Close();
    serve_.wait();
  }
  server_.Stop();
}

std::string Harness::Address() const { return "tcp://" + listener_->Addr(); }

std::shared_ptr<rpc::ClientConn> Harness::DialRouter(std::shared_ptr<Router> router) {
  backchannel::ClientHandshaker handshaker(
      log::Logger(),
      [router]() -> Result<backchannel::CallbackServer> {
        auto server = std::make_shared<rpc::Server>();
        RegisterRefTransactionServer(*server, router);
        if (Error err = server->Start()) return std::unexpected(err);
        return backchannel::CallbackServer{server, {}};
      },
      backchannel::DefaultConfiguration());
  auto [ctx, cancel] = WithTimeout(Context(), 10 * kSecond);
  auto conn = handshaker.Dial(ctx, Address());
  cancel();
  if (!conn) {
    ADD_FAILURE() << "dialling the server: " << conn.error().Message();
    return nullptr;
  }
  // The caller gets only the connection; the harness keeps the session so that the destructor can
  // close it.
  sessions_.push_back(std::move(*conn));
  return sessions_.back()->conn();
}

std::string Harness::Call(const std::shared_ptr<rpc::ClientConn>& conn, const std::string& text, uint64_t id,
                          const std::string& node) {
  const Context ctx = metadata::AppendToOutgoingContext(
      Context(), {txinfo::kTransactionKey, txinfo::Serialize(txinfo::Transaction{0, id, node, true})});
  rpctest::Request req;
  req.set_text(text);
  auto resp = rpctest::TestServiceClient(conn).Unary(ctx, req);
  if (!resp) return "rpc failed: " + resp.error().Message();
  return resp->text();
}

}  // namespace ostrel::transactiontest
