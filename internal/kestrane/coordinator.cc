/*
 * Decides, for a proxied gRPC stream, which node or nodes receive it and with what first message.
 * StreamDirector looks up the method, decodes the peeked frame, then branches on scope (repository
 * or storage) and on operation type; each branch asks the router for a route and returns stream
 * parameters holding destinations. The client's message names a virtual storage, so it is cloned
 * and re-encoded for each destination with that node's storage name. Outgoing metadata for
 * accessors and maintenance calls is rebuilt from the incoming set. A table of transactional
 * methods is checked against the protobuf registry during static initialization, before a
 * Coordinator can serve.
 */
#include "internal/kestrane/coordinator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/base/format.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/rpc/codec.h"
#include "internal/kestrane/metrics/metrics.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/log/custom_fields.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/structerr/structerr.h"

namespace ostrel::kestrane {

namespace {

// The two conditions ignore the context; it is in the signature because table entries share the
// transactionsCondition type, which lets an entry decide per call.
bool transactionsEnabled(const Context&) { return true; }
bool transactionsDisabled(const Context&) { return false; }

// Builds the table keyed by full gRPC method name, the same form that FullMethodName() yields and
// LookupMethod accepts. A new repository-scoped mutator in the schema needs an entry here, or the
// startup check aborts the process.
std::map<std::string, transactionsCondition> BuildTransactionRPCs() {
  std::map<std::string, transactionsCondition> out;
  const std::vector<std::pair<std::string, std::vector<std::string>>> enabled = {
      {"CleanupService", {"ApplyBfgObjectMapStream", "RewriteHistory"}},
      {"ConflictsService", {"ResolveConflicts"}},
      {"ObjectPoolService", {"DisconnectGitAlternates", "FetchIntoObjectPool", "LinkRepositoryToObjectPool"}},
      {"OperationService",
       {"UserApplyPatch", "UserCherryPick", "UserCommitFiles", "UserCreateBranch", "UserCreateTag",
        "UserDeleteBranch", "UserDeleteTag", "UserFFBranch", "UserMergeBranch", "UserMergeToRef", "UserRebaseToRef",
        "UserRebaseConfirmable", "UserRevert", "UserSquash", "UserUpdateBranch", "UserUpdateSubmodule"}},
      {"RefService", {"DeleteRefs", "UpdateReferences"}},
      {"RepositoryService",
       {"CreateFork", "CreateRepository", "CreateRepositoryFromBundle", "CreateRepositoryFromSnapshot",
        "CreateRepositoryFromURL", "FetchBundle", "FetchRemote", "FetchSourceBranch", "RemoveRepository",
        "ReplicateRepository", "RestoreCustomHooks", "RestoreRepository", "SetCustomHooks", "WriteRef"}},
      {"SSHService", {"SSHReceivePack"}},
      {"SmartHTTPService", {"PostReceivePack"}},
      {"HookService", {"ReceiveReportHook"}},
      {"CommitService", {"CommitLanguages"}},
  };
  for (const auto& [service, methods] : enabled) {
    // For example "RefService" and "DeleteRefs" become "/ostrel.RefService/DeleteRefs". emplace
    // keeps the first entry for a name, so a duplicate would be dropped silently.
    for (const std::string& m : methods) out.emplace("/ostrel." + service + "/" + m, transactionsEnabled);
  }
  // These two are listed although their condition is false, because checkTransactionRPCs asks only
  // whether a mutator is present in the table, not whether its transactions are on.
  out.emplace("/ostrel.ObjectPoolService/CreateObjectPool", transactionsDisabled);
  out.emplace("/ostrel.ObjectPoolService/DeleteObjectPool", transactionsDisabled);
  return out;
}

// The table is checked against the schema as the process starts: a build
// whose table and schema disagree never serves.
const bool kTransactionRPCsChecked = [] {
  // Both arguments come from function calls, not from namespace-scope objects, and
  // transactionRPCs() builds its table on first use, so that table is ready however static
  // initialization is ordered.
  if (Error err = checkTransactionRPCs(protoregistry::OstrelProtoPreregistered(), transactionRPCs())) {
    // stderr is used directly since this runs before main, when no logger has been handed to this
    // code.
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::abort();
  }
  return true;
}();

constexpr char kVirtualStorageKey[] = "virtual_storage";
constexpr char kAccessorPolicyKey[] = "ostrel-route-repository-accessor-policy";
constexpr char kTransactionKey[] = "ostrel-reference-transaction";
constexpr char kSignalPostReceiveReady[] = "/ostrel.HookService/SignalPostReceiveReady";

// Keys of the client's metadata that never go on to a node: its
// credentials (the node connection sends the node's own token, and a node
// reads the first value it finds) and what the transport itself sets.
bool isFilteredKey(const std::string& key) {
  return key == "authorization" || key.starts_with(":") || key.starts_with("grpc-") || key == "user-agent" ||
         key == "content-type" || key == "te" || key == "host";
}

// Serializes through the gRPC codec instead of calling protobuf directly, so the result has the
// same encoding as a frame on the wire.
Result<std::string> encode(const google::protobuf::Message& msg) {
  auto buf = rpc::Encode(msg);
  if (!buf) return std::unexpected(buf.error());
  std::vector<grpc::Slice> slices;
  (void)buf->Dump(&slices);
  std::string out;
  // A byte buffer may consist of several slices; they are joined in order into one contiguous
  // string.
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The incoming metadata with "virtual_storage" set to the target's virtual
// storage alone: a value the client sent must not come first at the node.
Context injectVirtualStorageInMetadata(const Context& ctx, const std::string& virtualStorage) {
  metadata::MD md;
  // The metadata in the context is const, so it is copied before the edit. With no incoming
  // metadata the new context carries just the one key.
  if (const metadata::MD* in = metadata::FromIncomingContext(ctx)) md = *in;
  md.Set(kVirtualStorageKey, {virtualStorage});
  return metadata::NewIncomingContext(ctx, std::move(md));
}

// The context of a node's stream for repository-scoped calls that run
// without a transaction.
Context streamParametersContext(const Context& ctx) {
  const metadata::MD* in = metadata::FromIncomingContext(ctx);
  // The false drops a transaction key sent by the client, so a node cannot take a
  // non-transactional call for part of a transaction. Absent metadata is treated as empty, which
  // still lets the feature flag defaults be filled in.
  return metadata::NewOutgoingContext(ctx, streamParametersMetadata(in ? *in : metadata::MD(), false));
}

// An accessor is pinned to the primary either by its method name or by the caller's routing policy
// in the metadata.
bool shouldRouteRepositoryAccessorToPrimary(const Context& ctx, const std::string& fullMethodName) {
  if (forcePrimaryRPCs().contains(fullMethodName)) return true;
  const metadata::MD* md = metadata::FromIncomingContext(ctx);
  if (md == nullptr) return false;
  const auto& values = md->Get(kAccessorPolicyKey);
  // Only the first value counts: {"primary-only", "x"} forces the primary, while {"x",
  // "primary-only"} does not.
  return !values.empty() && values.front() == "primary-only";
}

// Does nothing when the context has no custom fields attached, so callers need not check for it.
void recordCustomField(const Context& ctx, const std::string& key, Value value) {
  if (log::CustomFields* fields = log::CustomFieldsFromContext(ctx)) fields->RecordMetadata(key, std::move(value));
}

// Derives the histogram bounds from the largest virtual storage. With storages of 3 and 5 nodes
// the bounds are 1, 2, 3, 4, 5, so each possible voter count up to the node count has its own
// bucket.
std::vector<double> votersBuckets(const config::Config& conf) {
  // Starting at 1 keeps the bucket list non-empty when no virtual storage is configured.
  size_t most = 1;
  for (const auto& vs : conf.virtual_storages) most = std::max(most, vs.nodes.size());
  std::vector<double> out;
  for (size_t i = 1; i <= most; ++i) out.push_back(static_cast<double>(i));
  return out;
}

}  // namespace

const std::map<std::string, transactionsCondition>& transactionRPCs() {
  // Built once, thread-safely, on the first call. The heap object is deliberately not destroyed,
  // so the returned reference stays valid even while other statics are torn down at exit.
  static const auto* table = new std::map<std::string, transactionsCondition>(BuildTransactionRPCs());
  return *table;
}

// Accessors that shouldRouteRepositoryAccessorToPrimary sends to the primary whatever the client's
// metadata asks for.
const std::set<std::string>& forcePrimaryRPCs() {
  static const auto* set = new std::set<std::string>{"/ostrel.RepositoryService/GetObjectDirectorySize",
                                                     "/ostrel.RepositoryService/RepositorySize"};
  return *set;
}

// A narrower set than the transactional table: UserMergeToRef, UserRebaseToRef and UserSquash
// appear there but not here. checkTransactionRPCs does not look at this set, so its spelling has
// to be kept in step with the schema by hand.
const std::set<std::string>& postReceiveHookRPCs() {
  static const auto* set = [] {
    auto* out = new std::set<std::string>{"/ostrel.SSHService/SSHReceivePack",
                                          "/ostrel.SmartHTTPService/PostReceivePack",
                                          "/ostrel.ConflictsService/ResolveConflicts"};
    for (const char* m : {"UserApplyPatch", "UserCherryPick", "UserCommitFiles", "UserCreateBranch", "UserCreateTag",
                          "UserDeleteBranch", "UserDeleteTag", "UserFFBranch", "UserMergeBranch",
                          "UserRebaseConfirmable", "UserRevert", "UserUpdateBranch", "UserUpdateSubmodule"}) {
      out->insert(std::string("/ostrel.OperationService/") + m);
    }
    return out;
  }();
  return *set;
}

// Checks both directions: the schema against the table for missing entries, then the table against
// the schema for stale or misplaced ones. It returns at the first mismatch and does not call the
// conditions.
Error checkTransactionRPCs(const protoregistry::Registry& registry,
                           const std::map<std::string, transactionsCondition>& table) {
  std::vector<protoregistry::MethodInfo> methods = registry.Methods();
  // Sorting by name makes the reported method the same on each run when several are missing,
  // whatever order the registry lists them in.
  std::sort(methods.begin(), methods.end(),
            [](const auto& a, const auto& b) { return a.FullMethodName() < b.FullMethodName(); });
  for (const auto& mi : methods) {
    if (mi.Operation == protoregistry::OpMutator && mi.Scope == protoregistry::ScopeRepository &&
        !table.contains(mi.FullMethodName())) {
      return Errorf("transactional RPCs miss repository-scoped mutator %q", mi.FullMethodName());
    }
  }
  // Reached only when no mutator is missing. An entry must name a registered method that is both a
  // mutator and repository-scoped, so listing an accessor or a storage-scoped mutator fails here.
  for (const auto& [name, condition] : table) {
    auto mi = registry.LookupMethod(name);
    if (!mi) return Errorf("transactional RPC not a registered method: %q", mi.error().Message());
    if (mi->Operation != protoregistry::OpMutator) return Errorf("transactional RPC is not a mutator: %q", name);
    if (mi->Scope != protoregistry::ScopeRepository) {
      return Errorf("transactional RPC is not repository-scoped: %q", name);
    }
  }
  return Error();
}

// Builds a node's metadata from the client's: filtered keys are removed, other keys are copied
// with their values, and each defined feature flag the client did not set gets its default. The
// node thus receives an explicit value for the defined flags instead of applying a default of its
// own.
metadata::MD streamParametersMetadata(const metadata::MD& incoming, bool transactional) {
  metadata::MD out;
  std::set<std::string> explicitFlags;
  for (const auto& [key, values] : incoming) {
    if (isFilteredKey(key) || (!transactional && key == kTransactionKey)) continue;
    out.Set(key, values);
    // Remembers flags by name, so that the loop below does not overwrite a value the client chose.
    if (auto flag = featureflag::FromMetadataKey(key)) explicitFlags.insert(flag->Name);
  }
  for (const featureflag::FeatureFlag& flag : featureflag::DefinedFlags()) {
    if (explicitFlags.contains(flag.Name)) continue;
    // With flags A (on by default) and B (off by default) and a client that sent A as "false", A
    // stays "false" and B is added as "false".
    out.Set(flag.MetadataKey(), {flag.OnByDefault ? "true" : "false"});
  }
  return out;
}

// Returns the encoded request with the target repository, and the additional one if present,
// pointed at a node's storage and replica path. additionalRelativePath is ignored when the message
// has no additional repository.
Result<std::string> rewrittenRepositoryMessage(const protoregistry::MethodInfo& mi,
                                               const google::protobuf::Message& msg, const std::string& storageName,
                                               const std::string& relativePath,
                                               const std::string& additionalRelativePath) {
  // Works on a clone because the decoded request is shared: the maintenance path calls this once
  // per node, and error reporting still needs the client's own storage name and path.
  std::unique_ptr<google::protobuf::Message> clone(msg.New());
  clone->CopyFrom(msg);
  auto target = mi.TargetRepo(*clone);
  if (!target) {
    // A missing repository field is the client's mistake and becomes InvalidArgument; other lookup
    // errors are wrapped as they are.
    if (Is(target.error(), protoregistry::ErrRepositoryFieldNotFound)) {
      return std::unexpected(structerr::NewInvalidArgument("repository not set"));
    }
    return std::unexpected(structerr::New("%w", target.error()));
  }
  auto additional = mi.AdditionalRepo(*clone);
  if (additional) {
    // Has to run before either storage name is overwritten, since it compares the virtual storages
    // the client named. Once the target held the node's storage, say "node-1", an additional
    // repository still on "default" would be rejected wrongly.
    if ((*additional)->storage_name() != (*target)->storage_name()) {
      return std::unexpected(structerr::NewInvalidArgument(
          "resolving additional repository on different storage than target repository is not supported"));
    }
    (*additional)->set_storage_name(storageName);
    (*additional)->set_relative_path(additionalRelativePath);
  } else if (!Is(additional.error(), protoregistry::ErrRepositoryFieldNotFound)) {
    // Having no additional repository is normal and falls through; this is reached just for other
    // lookup failures.
    return std::unexpected(structerr::NewInvalidArgument("%w", additional.error()));
  }
  (*target)->set_storage_name(storageName);
  (*target)->set_relative_path(relativePath);
  return encode(*clone);
}

namespace {

// The storage-scoped counterpart of rewrittenRepositoryMessage: there is no repository path to
// replace, only the storage field. It also clones, so a mutator can reuse the same request for the
// primary and each secondary.
Result<std::string> rewrittenStorageMessage(const protoregistry::MethodInfo& mi, const google::protobuf::Message& msg,
                                            const std::string& storage) {
  std::unique_ptr<google::protobuf::Message> clone(msg.New());
  clone->CopyFrom(msg);
  if (Error err = mi.SetStorage(*clone, storage)) return std::unexpected(structerr::NewInvalidArgument("%w", err));
  return encode(*clone);
}

}  // namespace

Coordinator::Coordinator(log::Logger logger, std::shared_ptr<datastore::ReplicationEventQueue> queue,
                         std::shared_ptr<datastore::RepositoryStore> rs,
                         std::shared_ptr<datastore::PendingTransactionStore> pts, std::shared_ptr<Router> router,
                         std::shared_ptr<transactions::Manager> txMgr, config::Config conf,
                         const protoregistry::Registry& registry)
    : logger_(std::move(logger)),
      router_(std::move(router)),
      txMgr_(std::move(txMgr)),
      queue_(std::move(queue)),
      rs_(std::move(rs)),
      pts_(std::move(pts)),
      registry_(registry),
      conf_(std::move(conf)),
      metrics_(std::make_shared<::prometheus::Registry>()) {
  (void)kTransactionRPCsChecked;
  // Reads conf_, not conf, because the parameter has been moved from by this point. The set of
  // names is what validateTargetRepo checks a request's storage against.
  for (const auto& vs : conf_.virtual_storages) virtualStorages_.insert(vs.name);
  // Kept in a member because prometheus-cpp takes bucket bounds when a histogram is added to a
  // family, not when the family is registered below.
  votersBuckets_ = votersBuckets(conf_);
  votersMetric_ = &::prometheus::BuildHistogram()
                       .Name("ostrel_kestrane_voters_per_transaction_total")
                       .Help("The number of voters a given transaction was created with")
                       .Register(*metrics_);
  // Both families are registered in this object's own registry, so the raw pointers stay valid as
  // long as metrics_ keeps that registry alive.
  txReplicationCountMetric_ = &::prometheus::BuildCounter()
                                   .Name("ostrel_kestrane_tx_replications_total")
                                   .Help("The number of replication jobs scheduled for transactional RPCs")
                                   .Register(*metrics_);
}

// Gathers what is registered in this coordinator's own registry, for whoever exports its metrics.
std::vector<::prometheus::MetricFamily> Coordinator::Collect() const { return metrics_->Collect(); }

// Order matters: the method is looked up first, so an unknown name fails without waiting for a
// frame, and the frame is decoded before routing, since the target storage or repository is known
// only from the message.
Result<proxy::StreamParameters> Coordinator::StreamDirector(const Context& ctx, std::string_view fullMethodName,
                                                            proxy::StreamPeeker& peeker) const {
  logger_.WithField("method", fullMethodName).DebugContext(ctx, "Stream director received method");
  // Nodes take this call on their backchannel connections only, which the
  // router's own connections are: a client must not release another
  // call's post-receive hook through them.
  if (fullMethodName == kSignalPostReceiveReady) {
    return std::unexpected(structerr::NewPermissionDenied("SignalPostReceiveReady is not proxied to nodes"));
  }
  auto mi = registry_.LookupMethod(fullMethodName);
  if (!mi) return std::unexpected(mi.error());
  auto frame = peeker.Peek();
  if (!frame) return std::unexpected(frame.error());
  auto msg = mi->UnmarshalRequestProto(*frame);
  if (!msg) return std::unexpected(msg.error());

  switch (mi->Scope) {
    case protoregistry::ScopeRepository:
      break;
    case protoregistry::ScopeStorage:
      // Storage-scoped calls leave here with the original context, so neither the
      // "virtual_storage" injection nor the repository checks below apply to them.
      return directStorageScopedMessage(ctx, *mi, **msg);
    default:
      return std::unexpected(structerr::NewInternal("rpc with undefined scope %q", protoregistry::ScopeString(mi->Scope)));
  }

  auto target = mi->TargetRepo(**msg);
  if (!target) {
    if (Is(target.error(), protoregistry::ErrRepositoryFieldNotFound)) {
      return std::unexpected(structerr::NewInvalidArgument("repository not set"));
    }
    return std::unexpected(structerr::New("repo scoped: %w", target.error()));
  }
  const Repository* repo = *target;
  // The injected value reaches the node because streamParametersContext later builds the outgoing
  // metadata from this context's incoming metadata.
  const Context callCtx = injectVirtualStorageInMetadata(ctx, repo->storage_name());
  // Must come before routing, which relies on a non-empty storage name and path and a configured
  // virtual storage.
  if (Error err = validateTargetRepo(repo)) return std::unexpected(err);

  // The message and repository pointers refer into msg, which lives only until this function
  // returns. The stream parameters outlive it, so they must carry encoded copies and not these
  // pointers.
  const grpcCall call{std::string(fullMethodName), *mi, msg->get(), repo};
  auto params = directRepositoryScopedMessage(callCtx, call);
  if (params) return params;
  const Error& err = params.error();
  // Reports the storage and path of the additional repository, carried by the error itself; the
  // branch below can only report the target's.
  if (const auto* additional = As<additionalRepositoryNotFoundError>(err)) {
    return std::unexpected(structerr::NewNotFound("%s", additional->Message())
                               .WithMetadata("storage_name", additional->storageName)
                               .WithMetadata("relative_path", additional->relativePath));
  }
  if (Is(err, datastore::ErrRepositoryNotFound)) {
    // Uses the client's own storage name and path, so the error names the repository as the client
    // knows it and not by a node's storage or replica path.
    return std::unexpected(storages::NewRepositoryNotFoundError(repo->storage_name(), repo->relative_path()));
  }
  if (Is(err, datastore::ErrRepositoryAlreadyExists)) {
    return std::unexpected(structerr::NewAlreadyExists("%w", err));
  }
  return std::unexpected(err);
}

// Two empty fields count as no repository at all; if just one is empty, the error names that
// field. With storage "default" and path "" the answer is "repository path not set".
Error Coordinator::validateTargetRepo(const Repository* repo) const {
  if (repo->storage_name().empty() && repo->relative_path().empty()) {
    return structerr::NewInvalidArgument("repository not set");
  }
  if (repo->storage_name().empty()) return structerr::NewInvalidArgument("storage name not set");
  if (repo->relative_path().empty()) return structerr::NewInvalidArgument("repository path not set");
  // The name is a virtual storage here, so it is looked up among the configured virtual storages
  // and not among node names.
  if (!virtualStorages_.contains(repo->storage_name())) {
    return storages::NewStorageNotFoundError(repo->storage_name());
  }
  return Error();
}

Result<proxy::StreamParameters> Coordinator::directRepositoryScopedMessage(const Context& ctx,
                                                                           const grpcCall& call) const {
  // Recorded before dispatch, so the log fields are present even when routing fails.
  recordCustomField(ctx, "virtual_storage", call.targetRepo->storage_name());
  recordCustomField(ctx, "relative_path", call.targetRepo->relative_path());
  switch (call.methodInfo.Operation) {
    case protoregistry::OpAccessor:
      return accessorStreamParameters(ctx, call);
    case protoregistry::OpMutator:
      return mutatorStreamParameters(ctx, call);
    case protoregistry::OpMaintenance:
      return maintenanceStreamParameters(ctx, call);
    default:
      return std::unexpected(Errorf("unknown operation type: %v", static_cast<int>(call.methodInfo.Operation)));
  }
}

// Routes a read to a single node. There are no secondaries, so no other copy of the repository
// sees the call.
Result<proxy::StreamParameters> Coordinator::accessorStreamParameters(const Context& ctx, const grpcCall& call) const {
  const std::string& virtualStorage = call.targetRepo->storage_name();
  const bool forcePrimary = shouldRouteRepositoryAccessorToPrimary(ctx, call.fullMethodName);
  auto route = router_->RouteRepositoryAccessor(ctx, virtualStorage, call.targetRepo->relative_path(), forcePrimary);
  if (!route) return std::unexpected(structerr::New("accessor call: route repository accessor: %w", route.error()));
  route->addLogFields(ctx);
  auto msg = rewrittenRepositoryMessage(call.methodInfo, *call.msg, route->Node.Storage, route->ReplicaPath, "");
  if (!msg) return std::unexpected(structerr::New("accessor call: rewrite storage: %w", msg.error()));
  // Counted only once the message has been rewritten, so failed preparations do not show up as
  // reads. virtualStorage still holds the client's value, as the rewrite changed a clone.
  metrics::ReadDistribution().Add({{"virtual_storage", virtualStorage}, {"storage", route->Node.Storage}}).Increment();
  return proxy::StreamParameters(
      proxy::Destination{streamParametersContext(ctx), route->Node.Connection, std::move(*msg), nullptr}, {});
}

// Sends the call to the nodes of the route, each with its own rewritten message but the same
// replica path. Node failures are collected while the streams run, and one of them is returned at
// the end by the finalizer.
Result<proxy::StreamParameters> Coordinator::maintenanceStreamParameters(const Context& ctx,
                                                                         const grpcCall& call) const {
  auto route = router_->RouteRepositoryMaintenance(ctx, call.targetRepo->storage_name(),
                                                   call.targetRepo->relative_path());
  if (!route) return std::unexpected(structerr::New("routing repository maintenance: %w", route.error()));
  route->addLogFields(ctx);
  const Context nodeCtx = streamParametersContext(ctx);
  // Shared ownership is needed because the error handlers and the finalizer run after this
  // function has returned.
  auto errors = std::make_shared<nodeErrors>();
  std::vector<proxy::Destination> destinations;
  for (const RouterNode& node : route->Nodes) {
    auto msg = rewrittenRepositoryMessage(call.methodInfo, *call.msg, node.Storage, route->ReplicaPath, "");
    if (!msg) return std::unexpected(msg.error());
    // Copied into a local so that the handler captures a logger of its own and not this.
    const log::Logger logger = logger_;
    destinations.push_back(proxy::Destination{
        nodeCtx, node.Connection, std::move(*msg), [errors, storage = node.Storage, logger, ctx](Error err) {
          // Streams to different nodes may fail at the same time, so the map is written under the
          // mutex.
          std::lock_guard lock(errors->mu);
          errors->errByNode[storage] = err;
          logger.WithField("ostrel_storage", storage)
              .WithError(err)
              .ErrorContext(ctx, "proxying maintenance RPC to node failed");
          // Returning no error tells the proxy that the failure was handled here, leaving the
          // final verdict to the finalizer, which reads the recorded error.
          return Error();
        }});
  }
  // The proxy interface wants one primary and a list of secondaries, so the first node of the
  // route takes the primary slot. This needs a route with at least one node. The moved-from
  // element is then erased so that it is not used as a destination as well.
  proxy::Destination primary = std::move(destinations.front());
  destinations.erase(destinations.begin());
  // The route is local to this call, so the node order is copied for the finalizer to use later.
  std::vector<std::string> order;
  for (const RouterNode& node : route->Nodes) order.push_back(node.Storage);
  return proxy::StreamParameters(std::move(primary), std::move(destinations), [errors, order]() -> Error {
    std::lock_guard lock(errors->mu);
    // Walking the route order makes the outcome independent of timing: if nodes b and c of a, b, c
    // fail, b's error is returned even when c failed first.
    for (const std::string& storage : order) {
      if (auto it = errors->errByNode.find(storage); it != errors->errByNode.end()) return it->second;
    }
    return Error();
  });
}

Result<proxy::StreamParameters> Coordinator::directStorageScopedMessage(const Context& ctx,
                                                                        const protoregistry::MethodInfo& mi,
                                                                        const google::protobuf::Message& msg) const {
  auto virtualStorage = mi.Storage(msg);
  if (!virtualStorage) return std::unexpected(structerr::NewInvalidArgument("storage scoped: %w", virtualStorage.error()));
  // A present but empty name is refused here, before the router is asked to resolve it.
  if (virtualStorage->empty()) {
    return std::unexpected(structerr::NewInvalidArgument("storage scoped: target storage is invalid"));
  }
  switch (mi.Operation) {
    case protoregistry::OpAccessor:
      return accessorStorageStreamParameters(ctx, mi, msg, *virtualStorage);
    case protoregistry::OpMutator:
      return mutatorStorageStreamParameters(ctx, mi, msg, *virtualStorage);
    // Only reads and writes are supported at storage scope; a maintenance operation ends up here
    // as an error.
    default:
      return std::unexpected(Errorf("storage scope: unknown operation type: %v", static_cast<int>(mi.Operation)));
  }
}

Result<proxy::StreamParameters> Coordinator::accessorStorageStreamParameters(const Context& ctx,
                                                                             const protoregistry::MethodInfo& mi,
                                                                             const google::protobuf::Message& msg,
                                                                             const std::string& virtualStorage) const {
  auto node = router_->RouteStorageAccessor(ctx, virtualStorage);
  if (!node) {
    // An unknown virtual storage is the client's mistake and maps to InvalidArgument; any other
    // routing failure is reported as Internal.
    if (Is(node.error(), nodes::ErrVirtualStorageNotExist)) {
      return std::unexpected(structerr::NewInvalidArgument("%w", node.error()));
    }
    return std::unexpected(
        structerr::NewInternal("accessor storage scoped: route storage accessor %q: %w", virtualStorage, node.error()));
  }
  node->addLogFields(ctx);
  auto rewritten = rewrittenStorageMessage(mi, msg, node->Storage);
  if (!rewritten) return std::unexpected(structerr::NewInvalidArgument("accessor storage scoped: %w", rewritten.error()));
  return proxy::StreamParameters(proxy::Destination{ctx, node->Connection, std::move(*rewritten), nullptr}, {},
                                 [] { return Error(); });
}

// Sends the write to the primary and to the route's secondaries. All messages are built before the
// parameters are returned, so a failed rewrite for one node rejects the call before any node
// receives it.
Result<proxy::StreamParameters> Coordinator::mutatorStorageStreamParameters(const Context& ctx,
                                                                            const protoregistry::MethodInfo& mi,
                                                                            const google::protobuf::Message& msg,
                                                                            const std::string& virtualStorage) const {
  auto route = router_->RouteStorageMutator(ctx, virtualStorage);
  if (!route) {
    if (Is(route.error(), nodes::ErrVirtualStorageNotExist)) {
      return std::unexpected(structerr::NewInvalidArgument("%w", route.error()));
    }
    return std::unexpected(
        structerr::NewInternal("mutator storage scoped: get shard %q: %w", virtualStorage, route.error()));
  }
  route->addLogFields(ctx);
  auto primaryMsg = rewrittenStorageMessage(mi, msg, route->Primary.Storage);
  if (!primaryMsg) return std::unexpected(structerr::NewInvalidArgument("mutator storage scoped: %w", primaryMsg.error()));
  std::vector<proxy::Destination> secondaries;
  for (const RouterNode& node : route->Secondaries) {
    // Encoded again for each secondary, because the storage field must name the node that receives
    // the message.
    auto m = rewrittenStorageMessage(mi, msg, node.Storage);
    if (!m) return std::unexpected(structerr::NewInvalidArgument("mutator storage scoped: %w", m.error()));
    secondaries.push_back(proxy::Destination{ctx, node.Connection, std::move(*m), nullptr});
  }
  return proxy::StreamParameters(proxy::Destination{ctx, route->Primary.Connection, std::move(*primaryMsg), nullptr},
                                 std::move(secondaries), [] { return Error(); });
}

std::shared_ptr<Coordinator> NewCoordinator(log::Logger logger, std::shared_ptr<datastore::ReplicationEventQueue> queue,
                                            std::shared_ptr<datastore::RepositoryStore> rs,
                                            std::shared_ptr<datastore::PendingTransactionStore> pts,
                                            std::shared_ptr<Router> router,
                                            std::shared_ptr<transactions::Manager> txMgr, config::Config conf,
                                            const protoregistry::Registry& registry) {
  return std::make_shared<Coordinator>(std::move(logger), std::move(queue), std::move(rs), std::move(pts),
                                       std::move(router), std::move(txMgr), std::move(conf), registry);
}

}  // namespace ostrel::kestrane
