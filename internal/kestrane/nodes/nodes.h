// The router's connections to its nodes, the servers behind its virtual
// storages.
//
// Every node gets two connections: the RPC connection that carries proxied
// calls, replication calls and, back from the node, the votes of its
// transactions, and a plain connection used only for health checks.
//
// The RPC connection runs over a backchannel session: each transport is a
// new socket on which the router writes the backchannel magic and serves
// the callback server it was given (the transaction service) on the
// session's later streams, while its first stream carries the calls. A
// session serves only that callback server. When the transport ends (the
// node went away), the next call dials a new session; after a failed dial
// calls fail at once until about a second has passed, so a lost node is
// redialled about once a second. A connect that the node does not answer
// within about a second fails the dial. Node addresses are "unix:" paths and
// "tcp://" host:port pairs; TLS and DNS addresses are refused.
//
// Node tokens go out only as per-call credentials: no error or log record
// names them. The calls of both connections are counted in the process's
// client RPC metrics (grpcmetrics::DefaultClientMetrics).
//
// Thread safety: connections, node sets and their views may be used from
// any thread; a node set is built before serving and only read afterwards.
#ifndef OSTREL_INTERNAL_KESTRANE_NODES_NODES_H_
#define OSTREL_INTERNAL_KESTRANE_NODES_NODES_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "grpc/health/v1/health.ostrel.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/grpc/rpc/client.h"
#include "internal/grpc/sidechannel/sidechannel.h"
#include "internal/kestrane/config/config.h"
#include "internal/kestrane/nodes/tracker/tracker.h"
#include "internal/log/logger.h"

namespace ostrel::kestrane::nodes {

inline const Error ErrPrimaryNotHealthy =
    NewError("primary ostrel is not healthy");
inline const Error ErrVirtualStorageNotExist =
    NewError("virtual storage does not exist");

// The node's RPC connection. The stream chain counts errors per node when
// errorTracker is given, and relays side channels when
// sidechannelRegistry is given; without a handshaker the connection is a
// plain one, without a session (and so without votes). The registry must
// outlive the connection. Sends nothing until the first call.
Result<std::shared_ptr<rpc::ClientConn>>
Dial(const Context &ctx, const config::Node &node,
     const protoregistry::Registry &registry,
     std::shared_ptr<tracker::ErrorTracker> errorTracker,
     std::shared_ptr<backchannel::ClientHandshaker> handshaker,
     std::shared_ptr<sidechannel::Registry> sidechannelRegistry,
     log::Logger logger);

// The node's health-check connection: its token and nothing else.
Result<std::shared_ptr<rpc::ClientConn>>
DialHealthCheck(const Context &ctx, const config::Node &node);

struct Node {
  std::string Storage;
  std::string Address;
  std::string Token;
  std::shared_ptr<rpc::ClientConn> Connection;
  std::shared_ptr<rpc::ClientConn>
      HealthCheckConn; // none when taken from the node manager
};

// Connections by virtual storage, then storage.
using Connections =
    std::map<std::string,
             std::map<std::string, std::shared_ptr<rpc::ClientConn>>>;
using HealthClients =
    std::map<std::string,
             std::map<std::string, grpc::health::v1::HealthClient>>;

// The dialled nodes by virtual storage, then storage.
class NodeSet : public std::map<std::string, std::map<std::string, Node>> {
public:
  // Closes every connection of every node.
  void Close();
  // Fresh maps over the shared connections.
  nodes::Connections Connections() const;
  nodes::HealthClients HealthClients() const;
};

// Dials every node of every virtual storage, in configuration order: "dial
// %q/%q: %w" with the virtual storage and storage names for the first node
// that fails, after closing what was dialled for it.
Result<NodeSet>
DialNodes(const Context &ctx,
          const std::vector<config::VirtualStorage> &virtualStorages,
          const protoregistry::Registry &registry,
          std::shared_ptr<tracker::ErrorTracker> errorTracker,
          std::shared_ptr<backchannel::ClientHandshaker> handshaker,
          std::shared_ptr<sidechannel::Registry> sidechannelRegistry,
          log::Logger logger);

// The handshaker of one node's connection.
using HandshakerFor =
    std::function<std::shared_ptr<backchannel::ClientHandshaker>(const config::Node &node)>;

// As DialNodes, each node with a handshaker of its own: a node's session
// serves what belongs to that node alone (the votes it may cast).
Result<NodeSet>
DialNodesWithHandshakers(const Context &ctx,
          const std::vector<config::VirtualStorage> &virtualStorages,
          const protoregistry::Registry &registry,
          std::shared_ptr<tracker::ErrorTracker> errorTracker,
          const HandshakerFor &handshaker,
          std::shared_ptr<sidechannel::Registry> sidechannelRegistry,
          log::Logger logger);

// A source of random numbers.
class Random {
public:
  virtual ~Random() = default;
  // In [0, n).
  virtual int Intn(int n) = 0;
  // Permutes n elements through swap.
  virtual void Shuffle(int n, const std::function<void(int, int)> &swap) = 0;
};

// A pseudo-random source that any number of threads may share.
class lockedRandom final : public Random {
public:
  explicit lockedRandom(uint64_t seed) : r(seed) {}
  int Intn(int n) override;
  void Shuffle(int n, const std::function<void(int, int)> &swap) override;

private:
  std::mutex m;
  std::mt19937_64 r;
};

// Seeded with the current time in nanoseconds.
std::shared_ptr<Random> NewLockedRandom();

// The healthy nodes' storages by virtual storage.
class HealthChecker {
public:
  virtual ~HealthChecker() = default;
  virtual std::map<std::string, std::vector<std::string>> HealthyNodes() = 0;
};

// A fixed answer.
class StaticHealthChecker final : public HealthChecker {
public:
  explicit StaticHealthChecker(
      std::map<std::string, std::vector<std::string>> nodes)
      : nodes_(std::move(nodes)) {}
  std::map<std::string, std::vector<std::string>> HealthyNodes() override {
    return nodes_;
  }

private:
  std::map<std::string, std::vector<std::string>> nodes_;
};

// Which storages should hold a repository: what the per-repository router
// asks when it routes a repository's calls.
//
// Thread safety: implementations may be called from any thread at once.
class AssignmentGetter {
public:
  virtual ~AssignmentGetter() = default;
  virtual Result<std::vector<std::string>>
  GetHostAssignments(const Context &ctx, const std::string &virtualStorage,
                     int64_t repositoryID) const = 0;
};

// The storage of a repository's primary: what the per-repository router
// asks before it routes a write or a forced read.
//
// Thread safety: implementations may be called from any thread at once.
class PrimaryGetter {
public:
  virtual ~PrimaryGetter() = default;
  virtual Result<std::string> GetPrimary(const Context &ctx,
                                         const std::string &virtualStorage,
                                         int64_t repositoryID) const = 0;
};

// The assignments and the change of a repository's replication factor.
class AssignmentStore : public AssignmentGetter {
public:
  // The storages assigned after the change.
  virtual Result<std::vector<std::string>>
  SetReplicationFactor(const Context &ctx, const std::string &virtualStorage,
                       const std::string &relativePath,
                       int replicationFactor) const = 0;
};

// Without per-repository assignments every repository belongs on every
// configured storage of its virtual storage (in configuration order);
// changing the replication factor fails with "assignments are disabled".
std::shared_ptr<AssignmentStore> NewDisabledAssignmentStore(
    const std::vector<config::VirtualStorage> &virtualStorages);

} // namespace ostrel::kestrane::nodes

#endif // OSTREL_INTERNAL_KESTRANE_NODES_NODES_H_
