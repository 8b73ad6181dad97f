// Coordinator: where the router decides what happens to a call it forwards.
//
// The transparent proxy asks the coordinator's StreamDirector, with the
// call's method and first message, where the call goes. The director
// classifies the method by the registry (operation type and scope), asks
// the router for the nodes that hold the repository or serve the storage,
// rewrites the first message for every node (the node's storage name and
// the replica path in place of the virtual storage and the client's
// relative path) and answers with one primary destination, any secondary
// destinations and a finaliser the proxy runs once every stream has ended.
// Failures become the status codes clients expect of a repository server.
//
// What goes on to a node of the client's metadata is filtered: the
// client's credentials and the transport's own keys never do (the node
// connection adds the node's token), "virtual_storage" is the router's
// alone, and transaction metadata goes only with transactional calls.
//
// Repository-scoped mutators go to the repository's primary; those that the
// transaction table marks transactional also go to its up-to-date
// secondaries, under a voting transaction the nodes vote in through the
// router's RefTransaction service. When their streams have ended the
// outcome is recorded: the repository created or its generation raised for
// the nodes that wrote like the primary, and a replication job queued for
// every other one (mutator.cc).
//
// Thread safety: a Coordinator never changes after construction; any
// number of calls may be directed at once.
#ifndef OSTREL_INTERNAL_KESTRANE_COORDINATOR_H_
#define OSTREL_INTERNAL_KESTRANE_COORDINATOR_H_

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/kestrane/config/config.h"
#include "internal/kestrane/datastore/pending_transactions.h"
#include "internal/kestrane/datastore/replication_queue.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/router.h"
#include "internal/kestrane/transactions/manager.h"
#include "internal/log/logger.h"
#include "proxy/proxy.h"

namespace ostrel::kestrane {

// Whether a call runs under a voting transaction.
using transactionsCondition = std::function<bool(const Context&)>;

// The repository-scoped mutators, each with its condition.
const std::map<std::string, transactionsCondition>& transactionRPCs();
// The accessors that always read from the primary.
const std::set<std::string>& forcePrimaryRPCs();
// The mutators whose primary runs the post-receive hook.
const std::set<std::string>& postReceiveHookRPCs();

// The start-up check of the transaction table against the registry: every
// repository-scoped mutator is in it, and each of its keys is a registered,
// repository-scoped mutator. The process stops at start when the compiled
// table fails it.
Error checkTransactionRPCs(const protoregistry::Registry& registry,
                           const std::map<std::string, transactionsCondition>& table);

// The call metadata a node receives for a call: the client's, without its
// credentials, the transport's keys and (outside transactional calls) the
// transaction metadata, and with every defined feature flag the client did
// not set at its default.
metadata::MD streamParametersMetadata(const metadata::MD& incoming, bool transactional);

// Whether two errors are the same RPC status: both convert to one (no
// error is OK) with equal codes and messages. An error without a status
// equals nothing, not even itself.
bool equalGrpcError(const Error& err1, const Error& err2);

// The error each node's stream of one call ended with, by storage name.
struct nodeErrors {
  std::mutex mu;
  std::map<std::string, Error> errByNode;
};

// What a transactional mutator did to its replicas: whether the primary may
// have changed the repository, the secondaries that hold the primary's new
// state and the storages that need a replication job.
struct mutatorOutcome {
  bool primaryDirtied = false;
  std::vector<std::string> updated;
  std::vector<std::string> outdated;
};

// The outcome from the transaction's votes and the nodes' errors (held
// under errors' lock throughout), logged and counted by reason in
// replicationCount.
mutatorOutcome getUpdatedAndOutdatedSecondaries(const Context& ctx, const log::Logger& logger,
                                                const RepositoryMutatorRoute& route,
                                                const transactions::Transaction& transaction, nodeErrors& errors,
                                                ::prometheus::Family<::prometheus::Counter>* replicationCount);

class Coordinator final : public ::prometheus::Collectable {
 public:
  Coordinator(log::Logger logger, std::shared_ptr<datastore::ReplicationEventQueue> queue,
              std::shared_ptr<datastore::RepositoryStore> rs, std::shared_ptr<datastore::PendingTransactionStore> pts,
              std::shared_ptr<Router> router, std::shared_ptr<transactions::Manager> txMgr, config::Config conf,
              const protoregistry::Registry& registry);

  // Where the call goes. The peeker gives the client's first message.
  Result<proxy::StreamParameters> StreamDirector(const Context& ctx, std::string_view fullMethodName,
                                                 proxy::StreamPeeker& peeker) const;

  // The transaction-size histogram and the transactional-replication
  // counter.
  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  struct grpcCall {
    std::string fullMethodName;
    protoregistry::MethodInfo methodInfo;
    const google::protobuf::Message* msg;
    const Repository* targetRepo;
  };

  Result<proxy::StreamParameters> directRepositoryScopedMessage(const Context& ctx, const grpcCall& call) const;
  Result<proxy::StreamParameters> accessorStreamParameters(const Context& ctx, const grpcCall& call) const;
  Result<proxy::StreamParameters> maintenanceStreamParameters(const Context& ctx, const grpcCall& call) const;
  Result<proxy::StreamParameters> mutatorStreamParameters(const Context& ctx, const grpcCall& call) const;
  Result<proxy::StreamParameters> directStorageScopedMessage(const Context& ctx,
                                                             const protoregistry::MethodInfo& mi,
                                                             const google::protobuf::Message& msg) const;
  Result<proxy::StreamParameters> accessorStorageStreamParameters(const Context& ctx,
                                                                  const protoregistry::MethodInfo& mi,
                                                                  const google::protobuf::Message& msg,
                                                                  const std::string& virtualStorage) const;
  Result<proxy::StreamParameters> mutatorStorageStreamParameters(const Context& ctx,
                                                                 const protoregistry::MethodInfo& mi,
                                                                 const google::protobuf::Message& msg,
                                                                 const std::string& virtualStorage) const;
  Error validateTargetRepo(const Repository* repo) const;

  // The mutator path (mutator.cc).
  struct postReceiveSignal {
    uint64_t transactionID = 0;
    std::shared_ptr<rpc::ClientConn> primaryConn;
    std::string primaryStorage;
  };
  Result<transactions::Manager::Registration> registerTransaction(const Context& ctx, const RouterNode& primary,
                                                                  const std::vector<RouterNode>& secondaries,
                                                                  const std::string& virtualStorage,
                                                                  const std::string& relativePath) const;
  std::function<Error()> newRequestFinalizer(const Context& ctx, int64_t repositoryID,
                                             const std::string& virtualStorage, const Repository& targetRepo,
                                             const std::string& replicaPath, const std::string& primary,
                                             std::vector<std::string> updatedSecondaries,
                                             std::vector<std::string> outdatedSecondaries,
                                             datastore::ChangeType change, datastore::Params params,
                                             const std::string& cause, const std::string& additionalReplicaPath,
                                             std::shared_ptr<nodeErrors> primaryErr) const;
  // Records a mutator's outcome, on a context that keeps ctx's values but
  // not its cancellation, for at most 30 seconds: the database first (the
  // repository created, or the generation of primary and the updated
  // secondaries raised), then one replication job per outdated storage.
  Error performDBWriteAndReplication(const Context& ctx, int64_t repositoryID, const std::string& virtualStorage,
                                     const Repository& targetRepo, const std::string& replicaPath,
                                     const std::string& primary, const std::vector<std::string>& updatedSecondaries,
                                     const std::vector<std::string>& outdatedSecondaries, datastore::ChangeType change,
                                     const datastore::Params& params, const std::string& cause,
                                     const std::string& additionalReplicaPath) const;
  Error monitorCommittedAndSignal(const Context& ctx, const transactions::Transaction& transaction,
                                  const std::function<Error(const Context&)>& dbWrite,
                                  const postReceiveSignal& signalInfo) const;
  Error signalPostReceiveReady(const postReceiveSignal& info, bool failed) const;

  log::Logger logger_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<transactions::Manager> txMgr_;
  std::shared_ptr<datastore::ReplicationEventQueue> queue_;
  std::shared_ptr<datastore::RepositoryStore> rs_;
  std::shared_ptr<datastore::PendingTransactionStore> pts_;
  const protoregistry::Registry& registry_;
  const config::Config conf_;
  std::set<std::string> virtualStorages_;
  // Zero means the defaults: 60 and 5 seconds.
  Duration committedWaitTimeout_;
  Duration postReceiveSignalTimeout_;

  std::shared_ptr<::prometheus::Registry> metrics_;
  ::prometheus::Family<::prometheus::Histogram>* votersMetric_;
  std::vector<double> votersBuckets_;
  ::prometheus::Family<::prometheus::Counter>* txReplicationCountMetric_;
};

std::shared_ptr<Coordinator> NewCoordinator(log::Logger logger, std::shared_ptr<datastore::ReplicationEventQueue> queue,
                                            std::shared_ptr<datastore::RepositoryStore> rs,
                                            std::shared_ptr<datastore::PendingTransactionStore> pts,
                                            std::shared_ptr<Router> router,
                                            std::shared_ptr<transactions::Manager> txMgr, config::Config conf,
                                            const protoregistry::Registry& registry);

// Rewrites a repository-scoped request for one node and encodes it: the
// target repository on storageName at relativePath, the additional one (if
// the request names one) at additionalRelativePath on the same storage.
Result<std::string> rewrittenRepositoryMessage(const protoregistry::MethodInfo& mi,
                                               const google::protobuf::Message& msg, const std::string& storageName,
                                               const std::string& relativePath,
                                               const std::string& additionalRelativePath);

}  // namespace ostrel::kestrane

#endif  // OSTREL_INTERNAL_KESTRANE_COORDINATOR_H_
