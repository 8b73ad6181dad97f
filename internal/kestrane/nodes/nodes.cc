/*
 * Connects the router to its storage nodes and supplies the random source and the fixed host
 * assignments. DialNodes hands over to DialNodesWithHandshakers, which opens two connections per
 * node, one for proxied calls and one for health checks, and closes everything opened so far if
 * one fails. With a handshaker, a proxied connection takes its transports from a sessionDialer,
 * which opens a new backchannel session each time; without one it is a plain client connection.
 */
#include "internal/kestrane/nodes/nodes.h"

#include <chrono>
#include <random>

#include "auth/auth.h"
#include "internal/grpc/client/dial.h"
#include "internal/grpc/grpcmetrics/grpcmetrics.h"
#include "internal/kestrane/middleware/middleware.h"

namespace ostrel::kestrane::nodes {

namespace {

// How long the handshake of a new session may take.
constexpr Duration kHandshakeTimeout = 20 * kSecond;
// The pause after a failed dial: one second, give or take a fifth.
constexpr Duration kRedialDelay = kSecond;
constexpr double kRedialJitter = 0.2;
// How long connecting may take. Calls wait for the dial, so a node that
// drops packets would hold them for the kernel's connect limit (minutes);
// given up after as long as the pause between dials, it is treated like a
// node that refused.
constexpr Duration kConnectTimeout = kRedialDelay;

// The transports of one node's connection: each a new backchannel session,
// whose callback server runs until the transport has ended and the next
// one is dialled, or the connection goes.
class sessionDialer {
public:
  // Each dialer seeds its own jitter, so dialers whose nodes fail together do not redial in step.
  sessionDialer(std::shared_ptr<backchannel::ClientHandshaker> handshaker,
                std::string address)
      : handshaker_(std::move(handshaker)), address_(std::move(address)),
        jitter_(std::random_device{}()) {}

  ~sessionDialer() {
    if (session_)
      (void)session_->Close();
  }

  // Call it only once the transport handed out before has ended, because that transport's session
  // is closed first. The lock is held through the dial, so a second caller waits for the first
  // one's outcome.
  Result<rpc::ClientConn::Transport> operator()() {
    std::lock_guard lock(mu_);
    // Asked again, so the transport of the current session has ended.
    if (session_) {
      (void)session_->Close();
      session_.reset();
    }
    const TimePoint now = Clock::now();
    // During the pause the last error is returned without touching the network. A success leaves
    // retry_at_ in the past, so when that session ends the next dial is not delayed.
    if (now < retry_at_)
      return std::unexpected(last_err_);
    // Starts from a fresh context, since redials may come long after the one given to Dial has
    // ended.
    auto [ctx, cancel] = WithTimeout(Context(), kHandshakeTimeout);
    auto dialled = handshaker_->DialTransport(ctx, address_, kConnectTimeout);
    cancel();
    if (!dialled) {
      last_err_ = dialled.error();
      std::uniform_real_distribution<double> spread(1 - kRedialJitter,
                                                    1 + kRedialJitter);
      // The pause counts from before the dial, so a slow failure uses up its own pause. With a
      // spread of 0.9, a refusal after 10 ms blocks dialling for another 890 ms, while a connect
      // given up after a full second may be retried at once.
      retry_at_ = now + std::chrono::duration_cast<Clock::duration>(
                            kRedialDelay.ToChrono() * spread(jitter_));
      return std::unexpected(last_err_);
    }
    session_ = std::move(dialled->session);
    return dialled->transport;
  }

private:
  const std::shared_ptr<backchannel::ClientHandshaker> handshaker_;
  const std::string address_;
  // Guards the members below it; the two above are const.
  std::mutex mu_;
  std::unique_ptr<backchannel::ClientConnection> session_;
  TimePoint retry_at_{};
  Error last_err_;
  std::mt19937 jitter_;
};

// Looks only at the prefix; the rest of the address is left to the dialling.
Error checkAddress(const std::string &address) {
  if (address.starts_with("unix:") || address.starts_with("tcp://"))
    return Error();
  return Errorf(
      "node address %q: only unix: and tcp:// addresses are supported",
      address);
}

} // namespace

// ctx matters only without a handshaker; the session dialer makes its own contexts.
Result<std::shared_ptr<rpc::ClientConn>>
Dial(const Context &ctx, const config::Node &node,
     const protoregistry::Registry &registry,
     std::shared_ptr<tracker::ErrorTracker> errorTracker,
     std::shared_ptr<backchannel::ClientHandshaker> handshaker,
     std::shared_ptr<sidechannel::Registry> sidechannelRegistry,
     log::Logger logger) {
  if (Error err = checkAddress(node.address))
    return std::unexpected(err);

  grpcmetrics::ClientMetrics &metrics = grpcmetrics::DefaultClientMetrics();
  std::vector<rpc::DialOption> opts;
  opts.push_back(
      rpc::WithPerRPCCredentials(auth::RPCCredentialsV2(node.token)));
  // Interceptors run in the order they are appended, so metrics wrap the others. The stream and
  // unary chains keep the same order.
  opts.push_back(
      rpc::WithChainStreamInterceptor(metrics.StreamClientInterceptor()));
  if (sidechannelRegistry) {
    opts.push_back(rpc::WithChainStreamInterceptor(
        sidechannel::NewStreamProxy(sidechannelRegistry, logger)));
  }
  // Added to the stream chain only, so unary calls on this connection do not count towards the
  // node's error thresholds.
  if (errorTracker) {
    opts.push_back(
        rpc::WithChainStreamInterceptor(middleware::StreamErrorHandler(
            registry, std::move(errorTracker), node.storage)));
  }
  opts.push_back(
      rpc::WithChainUnaryInterceptor(metrics.UnaryClientInterceptor()));
  if (sidechannelRegistry) {
    opts.push_back(rpc::WithChainUnaryInterceptor(
        sidechannel::NewUnaryProxy(sidechannelRegistry, logger)));
  }
  opts.push_back(client::UnaryInterceptor());
  opts.push_back(client::StreamInterceptor());

  if (!handshaker)
    return client::New(ctx, node.address,
                       {client::WithGrpcOptions(std::move(opts))});

  rpc::DialOptions dial_opts = rpc::ApplyDialOptions(opts);
  // Shared because the dialer holds a mutex and cannot be copied. The lambda keeps it alive, so
  // the session is closed when the connection lets go of the lambda.
  auto dialer =
      std::make_shared<sessionDialer>(std::move(handshaker), node.address);
  return rpc::ClientConn::WithDialer([dialer] { return (*dialer)(); },
                                     std::move(dial_opts));
}

Result<std::shared_ptr<rpc::ClientConn>>
DialHealthCheck(const Context &ctx, const config::Node &node) {
  // Has no error tracker, sidechannel or backchannel, so failed health checks never count as
  // failed proxied calls.
  grpcmetrics::ClientMetrics &metrics = grpcmetrics::DefaultClientMetrics();
  return client::New(
      ctx, node.address,
      {client::WithGrpcOptions(
          {rpc::WithPerRPCCredentials(auth::RPCCredentialsV2(node.token)),
           rpc::WithChainStreamInterceptor(metrics.StreamClientInterceptor()),
           rpc::WithChainUnaryInterceptor(
               metrics.UnaryClientInterceptor())})});
}

// Either connection may be null: a set made from the node manager has no health-check connections.
// The entries stay in the set afterwards, with their connections closed.
void NodeSet::Close() {
  for (auto &[_, storages] : *this) {
    for (auto &[_, node] : storages) {
      if (node.Connection)
        node.Connection->Close();
      if (node.HealthCheckConn)
        node.HealthCheckConn->Close();
    }
  }
}

Connections NodeSet::Connections() const {
  // The type needs its namespace here because the method of the same name hides it. Indexing out
  // gives a virtual storage without nodes an empty entry too.
  nodes::Connections out;
  for (const auto &[vs, storages] : *this) {
    auto &inner = out[vs];
    for (const auto &[storage, node] : storages)
      inner.emplace(storage, node.Connection);
  }
  return out;
}

HealthClients NodeSet::HealthClients() const {
  nodes::HealthClients out;
  for (const auto &[vs, storages] : *this) {
    auto &inner = out[vs];
    for (const auto &[storage, node] : storages) {
      inner.emplace(storage,
                    grpc::health::v1::HealthClient(node.HealthCheckConn));
    }
  }
  return out;
}

Result<NodeSet>
DialNodes(const Context &ctx,
          const std::vector<config::VirtualStorage> &virtualStorages,
          const protoregistry::Registry &registry,
          std::shared_ptr<tracker::ErrorTracker> errorTracker,
          std::shared_ptr<backchannel::ClientHandshaker> handshaker,
          std::shared_ptr<sidechannel::Registry> sidechannelRegistry,
          log::Logger logger) {
  // Every node shares the one handshaker. A null one is passed on as it is and makes Dial open
  // plain connections.
  return DialNodesWithHandshakers(
      ctx, virtualStorages, registry, std::move(errorTracker),
      [handshaker](const config::Node &) { return handshaker; },
      std::move(sidechannelRegistry), std::move(logger));
}

Result<NodeSet>
DialNodesWithHandshakers(const Context &ctx,
          const std::vector<config::VirtualStorage> &virtualStorages,
          const protoregistry::Registry &registry,
          std::shared_ptr<tracker::ErrorTracker> errorTracker,
          const HandshakerFor &handshaker,
          std::shared_ptr<sidechannel::Registry> sidechannelRegistry,
          log::Logger logger) {
  NodeSet set;
  for (const config::VirtualStorage &vs : virtualStorages) {
    auto &inner = set[vs.name];
    for (const config::Node &n : vs.nodes) {
      // Nodes are dialled one after another under the same ctx, so its deadline covers them all
      // together.
      auto conn = Dial(ctx, n, registry, errorTracker, handshaker(n),
                       sidechannelRegistry, logger);
      if (!conn) {
        set.Close();
        return std::unexpected(
            Errorf("dial %q/%q: %w", vs.name, n.storage, conn.error()));
      }
      auto health = DialHealthCheck(ctx, n);
      if (!health) {
        (*conn)->Close();
        // The set does not hold this node's connection yet, which is why it was closed separately
        // just before.
        set.Close();
        return std::unexpected(
            Errorf("dial %q/%q: %w", vs.name, n.storage, health.error()));
      }
      inner[n.storage] = Node{n.storage, n.address, n.token, std::move(*conn),
                              std::move(*health)};
    }
  }
  return set;
}

// n must be at least 1, as the distribution needs a non-empty range. Its bounds are inclusive:
// Intn(3) gives 0, 1 or 2.
int lockedRandom::Intn(int n) {
  std::lock_guard lock(m);
  return std::uniform_int_distribution<int>(0, n - 1)(r);
}

// A Fisher-Yates shuffle from the end: for n = 3 it swaps 2 with one of 0 to 2, then 1 with one of
// 0 to 1. For n below 2 nothing is called. swap runs under the lock, so it must not use this same
// source.
void lockedRandom::Shuffle(int n, const std::function<void(int, int)> &swap) {
  std::lock_guard lock(m);
  for (int i = n - 1; i > 0; --i)
    swap(i, std::uniform_int_distribution<int>(0, i)(r));
}

std::shared_ptr<Random> NewLockedRandom() {
  return std::make_shared<lockedRandom>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

namespace {

// Treats every configured node of a virtual storage as a host of each repository, whatever its ID.
// The map is never changed after construction, so reads need no lock.
class disabledAssignments final : public AssignmentStore {
public:
  explicit disabledAssignments(
      std::map<std::string, std::vector<std::string>> storages)
      : storages_(std::move(storages)) {}

  Result<std::vector<std::string>>
  GetHostAssignments(const Context &, const std::string &virtualStorage,
                     int64_t) const override {
    auto it = storages_.find(virtualStorage);
    // An unknown virtual storage gives an empty list and no error, just like one configured
    // without nodes.
    if (it == storages_.end())
      return std::vector<std::string>{};
    return it->second;
  }

  Result<std::vector<std::string>> SetReplicationFactor(const Context &,
                                                        const std::string &,
                                                        const std::string &,
                                                        int) const override {
    return std::unexpected(NewError("assignments are disabled"));
  }

private:
  std::map<std::string, std::vector<std::string>> storages_;
};

} // namespace

std::shared_ptr<AssignmentStore> NewDisabledAssignmentStore(
    const std::vector<config::VirtualStorage> &virtualStorages) {
  std::map<std::string, std::vector<std::string>> storages;
  for (const auto &vs : virtualStorages) {
    // Creates the entry even if the node loop adds nothing; names keep the configuration's order.
    auto &names = storages[vs.name];
    for (const auto &n : vs.nodes)
      names.push_back(n.storage);
  }
  return std::make_shared<disabledAssignments>(std::move(storages));
}

} // namespace ostrel::kestrane::nodes
