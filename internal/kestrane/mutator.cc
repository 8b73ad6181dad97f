// The coordinator's mutator path: stream parameters for repository-scoped
// writes, the voting transaction of transactional ones, and the bookkeeping
// once their streams have ended (the database first, then replication jobs).
#include <algorithm>
#include <thread>

#include "corvik/correlation/correlation.h"
#include "hook.ostrel.h"
#include "internal/base/format.h"
#include "internal/base/task_group.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/status/status.h"
#include "internal/kestrane/coordinator.h"
#include "internal/ostrel/storage/metadata.h"
#include "internal/structerr/structerr.h"
#include "internal/transaction/txinfo/txinfo.h"
#include "repository.pb.h"

namespace ostrel::kestrane {

namespace {

// Methods routed as creations. The set is allocated once and deliberately not freed, so it stays
// usable while other static objects are destroyed at exit. Membership is only the first guess at
// the change type: ReplicateRepository and RestoreRepository may still turn into updates in
// mutatorStreamParameters.
const std::set<std::string>& createMethods() {
  static const auto* set = new std::set<std::string>{
      "/ostrel.RepositoryService/CreateFork",
      "/ostrel.RepositoryService/CreateRepository",
      "/ostrel.RepositoryService/CreateRepositoryFromURL",
      "/ostrel.RepositoryService/CreateRepositoryFromBundle",
      "/ostrel.RepositoryService/CreateRepositoryFromSnapshot",
      "/ostrel.RepositoryService/RestoreRepository",
      "/ostrel.RepositoryService/ReplicateRepository",
      "/ostrel.ObjectPoolService/CreateObjectPool",
  };
  return *set;
}

// These creation methods need extra care when routed: a fork may be placed beside its source, and
// the other two may target a repository that already exists.
constexpr char kCreateFork[] = "/ostrel.RepositoryService/CreateFork";
constexpr char kReplicateRepository[] = "/ostrel.RepositoryService/ReplicateRepository";
constexpr char kRestoreRepository[] = "/ostrel.RepositoryService/RestoreRepository";
// One budget for the whole of performDBWriteAndReplication: the database calls and the queueing of
// jobs share it.
constexpr Duration kDBWriteTimeout = 30 * kSecond;
// This default and the next apply when the coordinator's own setting is zero or negative.
constexpr Duration kDefaultCommittedWaitTimeout = 60 * kSecond;
constexpr Duration kDefaultPostReceiveSignalTimeout = 5 * kSecond;

// Any method that is neither a listed creation nor RemoveRepository counts as an update, for
// example WriteRef. A new creating method must therefore be added to createMethods, or it will be
// routed as a write to an existing repository.
datastore::ChangeType changeTypeOf(const std::string& fullMethodName) {
  if (createMethods().contains(fullMethodName)) return datastore::CreateRepo;
  if (fullMethodName == "/ostrel.RepositoryService/RemoveRepository") return datastore::DeleteRepo;
  return datastore::UpdateRepo;
}

// The outgoing context of a node's stream: the call's metadata as
// streamParametersMetadata filters it.
Context nodeContext(const Context& ctx, bool transactional) {
  // A call without incoming metadata yields a null pointer here and is treated as having an empty
  // set.
  const metadata::MD* in = metadata::FromIncomingContext(ctx);
  return metadata::NewOutgoingContext(ctx, streamParametersMetadata(in ? *in : metadata::MD(), transactional));
}

std::vector<std::string> storagesOf(const std::vector<RouterNode>& nodes) {
  std::vector<std::string> out;
  for (const RouterNode& n : nodes) out.push_back(n.Storage);
  return out;
}

// Used in the error of a failed registration; the connection's address tells apart two connections
// to the same storage.
std::string nodeText(const RouterNode& node) {
  return Sprintf("{%s %p}", node.Storage, static_cast<const void*>(node.Connection.get()));
}

// The run-once guard of a call's outcome work: the first caller runs it
// with its context, every later (or concurrent) caller gets the stored error.
class onceWrite {
 public:
  explicit onceWrite(std::function<Error(const Context&)> work) : work_(std::move(work)) {}
  Error operator()(const Context& ctx) {
    // A concurrent caller blocks here until the first has finished, so err_ is complete whenever
    // it is returned. The contexts of later callers are not used.
    std::call_once(once_, [&] { err_ = work_(ctx); });
    return err_;
  }

 private:
  std::once_flag once_;
  Error err_;
  std::function<Error(const Context&)> work_;
};

// The post-receive monitor's task. It ends when it has signalled, when the
// call's context ends, when its wait times out, or when the call is over
// and stops it; the call does not return before the task has.
class monitorTask {
 public:
  monitorTask() = default;
  monitorTask(const monitorTask&) = delete;
  monitorTask& operator=(const monitorTask&) = delete;
  ~monitorTask() { Stop(); }

  // The thread gets a cancellable child of ctx, so Stop can end its wait without ending the call's
  // own context.
  void Start(const Context& ctx, std::function<void(const Context&)> fn) {
    auto cancellable = WithCancel(ctx);
    cancel_ = std::move(cancellable.second);
    thread_ = std::jthread([fn = std::move(fn), monitorCtx = cancellable.first] { fn(monitorCtx); });
  }
  // May be called repeatedly, as happens when the finaliser stops the task and the destructor does
  // so again: after the first time there is no thread left to join. On a task that was not started
  // it does nothing. Cancelling comes before the join, which could otherwise last for the
  // monitor's whole wait.
  void Stop() {
    if (cancel_) cancel_();
    if (!thread_.joinable()) return;
    // The call's state may end on the monitor itself, when the call was
    // given up without its finalisers: the monitor then ends on its own.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  CancelFunc cancel_;
  std::jthread thread_;
};

}  // namespace

// Compares the status code and message only, so differing details do not matter. An error that
// does not convert to a status equals nothing, not even itself.
bool equalGrpcError(const Error& err1, const Error& err2) {
  auto [st1, ok1] = status::FromError(err1);
  auto [st2, ok2] = status::FromError(err2);
  if (!ok1 || !ok2) return false;
  return st1.code() == st2.code() && st1.message() == st2.message();
}

// Sorts the replicas into updated and outdated ones by what the transaction and the node errors
// show. It first rules out a primary that changed nothing, then looks for a reason that condemns
// every secondary, and only then judges the secondaries one by one. An empty outcome has
// primaryDirtied unset, and the caller then records nothing.
mutatorOutcome getUpdatedAndOutdatedSecondaries(const Context& ctx, const log::Logger& logger,
                                                const RepositoryMutatorRoute& route,
                                                const transactions::Transaction& transaction, nodeErrors& errors,
                                                ::prometheus::Family<::prometheus::Counter>* replicationCount) {
  // The monitor can get here while streams are still open, and their error callbacks write to the
  // same map under this lock.
  std::lock_guard lock(errors.mu);
  Error primaryErr;
  if (auto it = errors.errByNode.find(route.Primary.Storage); it != errors.errByNode.end()) primaryErr = it->second;

  const size_t subtransactions = transaction.CountSubtransactions();
  // A primary that failed before it voted has changed nothing: there is
  // nothing to record and nothing to repair.
  if (subtransactions == 0 && primaryErr) return {};
  // This shortcut covers exactly one subtransaction. With two or more, the primary is counted as
  // dirtied even if it missed a vote, and the secondaries are judged below.
  if (subtransactions == 1 && !transaction.DidVote(route.Primary.Storage)) return {};

  mutatorOutcome out;
  out.primaryDirtied = true;
  std::map<std::string, std::vector<std::string>> reasons;
  // Each storage lands both under its reason, for the log and the metric, and in one of the two
  // result lists. Every reason other than "updated" leads to repair.
  auto mark = [&](const std::string& storage, const std::string& reason) {
    reasons[reason].push_back(storage);
    if (reason == "updated") {
      out.updated.push_back(storage);
    } else {
      out.outdated.push_back(storage);
    }
  };
  // Replication targets are not voters and get no stream, so they are outdated whatever the
  // transaction decided.
  for (const std::string& target : route.ReplicationTargets) mark(target, "outdated");

  auto all = [&](const std::string& reason) {
    for (const RouterNode& node : route.Secondaries) mark(node.Storage, reason);
  };
  auto state = transaction.GetState();
  // The primary returned no error but nobody voted: it may have written without the secondaries
  // being compared with it, so none of them can be taken as equal.
  if (subtransactions == 0) {
    all("no-votes");
  } else if (!state) {
    all("missing-tx-state");
  } else if (auto p = state->find(route.Primary.Storage);
             p == state->end() || p->second != transactions::VoteResult::VoteCommitted) {
    // Without a committed primary there is no agreed result to measure the secondaries against,
    // although the primary may have changed in an earlier subtransaction.
    all("primary-not-committed");
  } else {
    for (const RouterNode& node : route.Secondaries) {
      Error nodeErr;
      if (auto it = errors.errByNode.find(node.Storage); it != errors.errByNode.end()) nodeErr = it->second;
      // A secondary has to end as the primary did and to have committed. If the primary succeeds
      // and a secondary commits but then returns Unavailable, it is outdated. If both commit and
      // return the same code and message, it is updated.
      if (!equalGrpcError(nodeErr, primaryErr)) {
        mark(node.Storage, "node-error-status");
      } else if (auto r = state->find(node.Storage);
                 r != state->end() && r->second == transactions::VoteResult::VoteCommitted) {
        mark(node.Storage, "updated");
      } else {
        mark(node.Storage, "node-not-committed");
      }
    }
  }

  Value::Record secondaries;
  for (const auto& [reason, storages] : reasons) {
    Value::List list(storages.begin(), storages.end());
    secondaries.emplace_back(reason, Value(std::move(list)));
    // The counter grows by the number of storages, not by one per call: two replication targets
    // and one committed secondary add 2 to "outdated" and 1 to "updated". The metric is optional
    // and may be null.
    if (replicationCount) {
      replicationCount->Add({{"reason", reason}}).Increment(static_cast<double>(storages.size()));
    }
  }
  logger.WithField("transaction.primary", route.Primary.Storage)
      .WithField("transaction.secondaries", Value(std::move(secondaries)))
      .InfoContext(ctx, "transactional node states");
  return out;
}

// Opens the voting transaction with the primary and the secondaries as voters. Replication targets
// are not passed in, as they take no part. The weights and the threshold together make the primary
// indispensable.
Result<transactions::Manager::Registration> Coordinator::registerTransaction(
    const Context& ctx, const RouterNode& primary, const std::vector<RouterNode>& secondaries,
    const std::string& virtualStorage, const std::string& relativePath) const {
  const uint32_t n = static_cast<uint32_t>(secondaries.size());
  std::vector<transactions::Voter> voters;
  auto voter = [](const std::string& name, uint32_t votes) {
    transactions::Voter v;
    v.Name = name;
    v.Votes = votes;
    return v;
  };
  // The primary has one vote more than all secondaries together: with three of them it holds 4
  // votes against 3, so the secondaries can reach no threshold without it.
  voters.push_back(voter(primary.Storage, n + 1));
  for (const RouterNode& s : secondaries) voters.push_back(voter(s.Storage, 1));
  // The primary alone decides with at most one secondary; with more, it
  // needs about half of them to agree.
  const uint32_t threshold = n <= 1 ? n + 1 : (n + 1) + (n + 1) / 2;
  return txMgr_->RegisterTransaction(ctx, std::move(voters), threshold,
                                     transactions::RoutedRepository{virtualStorage, relativePath},
                                     featureflag::KestraneSerializedWrite.IsEnabled(ctx));
}

// Turns one repository write into streams and a finaliser. It finds the path of any additional
// repository, routes the call and rewrites the message for the primary. A method without a
// transaction then goes to the primary alone. Otherwise a transaction is registered, a pending
// record may be stored, the monitor may start, and each secondary gets a stream of its own. The
// finaliser has to run after the streams end, since it closes the transaction and records the
// outcome.
Result<proxy::StreamParameters> Coordinator::mutatorStreamParameters(const Context& ctx, const grpcCall& call) const {
  const std::string& virtualStorage = call.targetRepo->storage_name();
  datastore::ChangeType change = changeTypeOf(call.fullMethodName);

  // Paths of the client's other repositories are looked up in the target's
  // virtual storage only: a path of another one means nothing there.
  std::string additionalRelativePath;
  bool partitioningHintRewritten = false;
  if (call.methodInfo.AdditionalRepoFieldCount() > 0) {
    // The lookup works on a copy, so the client's message stays as it came for the rewrites made
    // for each node further down.
    std::unique_ptr<google::protobuf::Message> clone(call.msg->New());
    clone->CopyFrom(*call.msg);
    auto additional = call.methodInfo.AdditionalRepo(*clone);
    if (!additional) return std::unexpected(structerr::NewInvalidArgument("%w", additional.error()));
    if ((*additional)->storage_name() != virtualStorage) {
      return std::unexpected(structerr::NewInvalidArgument(
          "resolving additional repository on different storage than target repository is not supported"));
    }
    additionalRelativePath = (*additional)->relative_path();
  } else {
    auto hint = storages::ExtractPartitioningHint(ctx);
    if (!hint) return std::unexpected(Errorf("mutator call: extract partitioning hint: %w", hint.error()));
    // A hint given by the client wins. Only a fork without one falls back to its source
    // repository; for other methods an empty hint leaves the additional path empty.
    if (hint->empty() && call.fullMethodName == kCreateFork) {
      const auto* fork = dynamic_cast<const CreateForkRequest*>(call.msg);
      // A source in another virtual storage is fetched from there: the new
      // fork is not placed beside anything of this one.
      if (fork && fork->has_source_repository() && fork->source_repository().storage_name() == virtualStorage) {
        additionalRelativePath = fork->source_repository().relative_path();
      }
    } else {
      additionalRelativePath = *hint;
    }
    partitioningHintRewritten = true;
  }

  Result<RepositoryMutatorRoute> route;
  if (change == datastore::CreateRepo) {
    route = router_->RouteRepositoryCreation(ctx, virtualStorage, call.targetRepo->relative_path(),
                                             additionalRelativePath);
    // Replicating or restoring onto an existing repository is allowed, so the call is routed again
    // as a write. Switching change as well matters later: the bookkeeping then raises the
    // generation instead of creating a second record. Other creation methods return the error.
    if (!route && Is(route.error(), datastore::ErrRepositoryAlreadyExists) &&
        (call.fullMethodName == kReplicateRepository || call.fullMethodName == kRestoreRepository)) {
      change = datastore::UpdateRepo;
      route = router_->RouteRepositoryMutator(ctx, virtualStorage, call.targetRepo->relative_path(),
                                              additionalRelativePath);
    }
    if (!route) return std::unexpected(Errorf("route repository creation: %w", route.error()));
  } else {
    route = router_->RouteRepositoryMutator(ctx, virtualStorage, call.targetRepo->relative_path(),
                                            additionalRelativePath);
    if (!route) {
      // Returned as it is, without the routing prefix that other errors get.
      if (Is(route.error(), ErrRepositoryReadOnly)) return std::unexpected(ErrRepositoryReadOnly);
      return std::unexpected(Errorf("mutator call: route repository mutator: %w", route.error()));
    }
  }
  route->addLogFields(ctx);

  // Nodes know a repository by their own storage name and the replica path, not by the names the
  // client used. The message is therefore rewritten once per node, here for the primary.
  auto primaryMsg = rewrittenRepositoryMessage(call.methodInfo, *call.msg, route->Primary.Storage, route->ReplicaPath,
                                               route->AdditionalReplicaPath);
  if (!primaryMsg) return std::unexpected(Errorf("mutator call: rewrite storage: %w", primaryMsg.error()));

  // A node reads the first hint it finds: the only one it gets is the
  // router's, a replica path valid on its storage.
  Context callCtx = storages::ContextWithoutPartitioningHint(ctx);
  // A method with an additional repository field carries that path in its rewritten message and
  // gets no hint. For the others the client's relative path is replaced by the replica path the
  // router found.
  if (partitioningHintRewritten && !additionalRelativePath.empty()) {
    callCtx = storages::ContextWithPartitioningHint(callCtx, route->AdditionalReplicaPath);
  }

  // The table maps a method to a condition on the context, so a listed method can still run
  // without a transaction.
  auto transactional = transactionRPCs().find(call.fullMethodName);
  if (transactional == transactionRPCs().end() || !transactional->second(callCtx)) {
    // Without a transaction the primary alone writes; every other replica
    // is repaired by replication.
    std::vector<std::string> outdated = storagesOf(route->Secondaries);
    outdated.insert(outdated.end(), route->ReplicationTargets.begin(), route->ReplicationTargets.end());
    // Shared between the primary's error callback and the finaliser, both of which outlive this
    // function. The finaliser uses it to tell a failed creation from a successful one.
    auto primaryErr = std::make_shared<nodeErrors>();
    const std::string primaryStorage = route->Primary.Storage;
    proxy::Destination primary{nodeContext(callCtx, false), route->Primary.Connection, std::move(*primaryMsg),
                               [primaryErr, primaryStorage](Error err) {
                                 std::lock_guard lock(primaryErr->mu);
                                 primaryErr->errByNode[primaryStorage] = err;
                                 return err;
                               }};
    // The empty list means that no secondary is contacted; all of them are passed to the finaliser
    // as outdated.
    return proxy::StreamParameters(
        std::move(primary), {},
        newRequestFinalizer(callCtx, route->RepositoryID, virtualStorage, *call.targetRepo, route->ReplicaPath,
                            primaryStorage, {}, std::move(outdated), change, datastore::Params(), call.fullMethodName,
                            route->AdditionalReplicaPath, primaryErr));
  }

  // Observes the number of voters: a primary with two secondaries counts as 3.
  votersMetric_->Add({{"virtual_storage", virtualStorage}}, votersBuckets_)
      .Observe(static_cast<double>(route->Secondaries.size() + 1));
  // The transaction is registered under the client's relative path, not the replica path.
  auto registration = registerTransaction(callCtx, route->Primary, route->Secondaries, virtualStorage,
                                          call.targetRepo->relative_path());
  if (!registration) {
    std::vector<std::string> secondaries;
    for (const RouterNode& s : route->Secondaries) secondaries.push_back(nodeText(s));
    return std::unexpected(Errorf("%w: %v %v", registration.error(), nodeText(route->Primary), secondaries));
  }
  // From here on the transaction is open, and each way out has to close it: fail does so on
  // errors, and the first finaliser does so otherwise.
  const std::shared_ptr<transactions::Transaction> transaction = registration->transaction;
  const transactions::TransactionCancelFunc transactionCleanup = registration->cancel;

  // Everything that outlives this function until the finalisers have run.
  struct callState {
    RepositoryMutatorRoute route;
    nodeErrors errors;
    // Zero means that no record was stored and none has to be deleted.
    int64_t pendingTxID = 0;
    // Whether the transaction was stopped before anybody voted, as the
    // streams left it (closing it cancels it, which hides the stop).
    bool stoppedBeforeVoting = false;
    // Shared by the finaliser and the monitor; whichever comes first does the work, and the other
    // receives its result.
    std::shared_ptr<onceWrite> dbWrite;
    // Declared last and so destroyed first: the thread is stopped while the other members still
    // exist.
    monitorTask monitor;
  };
  auto state = std::make_shared<callState>();
  state->route = *route;

  // Any failure from here on contacts no node: the transaction is closed
  // and the pending record removed before the error is returned.
  auto fail = [&](Error err) -> Result<proxy::StreamParameters> {
    // The monitor goes first, so that it is no longer using the transaction when that is closed.
    state->monitor.Stop();
    (void)transactionCleanup();
    if (pts_ && state->pendingTxID != 0) {
      // The deletion is detached from the call's cancellation, so a client that has gone away does
      // not leave the record behind. If it fails, that is logged and the caller still gets the
      // original error.
      if (Error del = pts_->DeletePendingTransaction(WithoutCancel(callCtx), state->pendingTxID)) {
        logger_.WithError(del).WithField("transaction_id", state->pendingTxID)
            .WarnContext(callCtx, "failed to delete pending transaction record");
      }
    }
    return std::unexpected(std::move(err));
  };

  // A repository without a record (ID 0) has nothing to recover: its
  // outcome is not recorded either.
  if (pts_ && change == datastore::UpdateRepo && route->RepositoryID != 0) {
    std::vector<std::string> voters = {route->Primary.Storage};
    for (const RouterNode& s : route->Secondaries) voters.push_back(s.Storage);
    datastore::PendingTransaction pt;
    pt.RepositoryID = route->RepositoryID;
    pt.VirtualStorage = virtualStorage;
    pt.RelativePath = call.targetRepo->relative_path();
    pt.ReplicaPath = route->ReplicaPath;
    pt.PrimaryStorage = route->Primary.Storage;
    pt.ExpectedVoters = std::move(voters);
    auto id = pts_->RecordPendingTransaction(callCtx, pt);
    if (!id) return fail(Errorf("record pending transaction for crash recovery: %w", id.error()));
    state->pendingTxID = *id;
  }

  // Copied because the work below runs after this function has returned, when call may be gone.
  const Repository targetRepo = *call.targetRepo;
  const std::string cause = call.fullMethodName;
  // The state is captured weakly: the work runs only while a finaliser or
  // the monitor still holds the call.
  state->dbWrite = std::make_shared<onceWrite>(
      [this, weak = std::weak_ptr<callState>(state), transaction, change, virtualStorage, targetRepo,
       cause](const Context& c) -> Error {
        // The state owns dbWrite, which owns this function: a strong pointer here would form a
        // cycle and the state would not be freed.
        auto s = weak.lock();
        if (!s) return Error();
        const RepositoryMutatorRoute& r = s->route;
        // A primary whose hook stopped the transaction before any vote (a
        // push its pre-receive hook refused ends the stream without an
        // error) changed nothing, like one that failed before voting.
        const mutatorOutcome outcome =
            s->stoppedBeforeVoting
                ? mutatorOutcome{}
                : getUpdatedAndOutdatedSecondaries(c, logger_, r, *transaction, s->errors, txReplicationCountMetric_);
        Error err;
        // When the primary changed nothing, the database and the queue are left alone, but the
        // pending record is still removed below.
        if (outcome.primaryDirtied) {
          err = performDBWriteAndReplication(c, r.RepositoryID, virtualStorage, targetRepo, r.ReplicaPath,
                                             r.Primary.Storage, outcome.updated, outcome.outdated, change,
                                             datastore::Params(), cause, r.AdditionalReplicaPath);
        }
        // Deleted after the bookkeeping, so a crash in between leaves the record in place. The
        // deletion also runs when the bookkeeping returned an error, and its own failure is only
        // logged.
        if (pts_ && s->pendingTxID != 0) {
          if (Error del = pts_->DeletePendingTransaction(WithoutCancel(c), s->pendingTxID)) {
            logger_.WithError(del).WithField("transaction_id", s->pendingTxID)
                .WarnContext(c, "failed to delete pending transaction record");
          }
        }
        return err;
      });

  // The monitor lets the primary learn that the outcome is recorded while its stream is still
  // open. Without it, the outcome work waits for the finaliser.
  if (postReceiveHookRPCs().contains(call.fullMethodName) && featureflag::KestranePostReceiveSignal.IsEnabled(callCtx)) {
    const postReceiveSignal signal{transaction->ID(), route->Primary.Connection, route->Primary.Storage};
    // The monitor holds the outcome work but not the call's state, so the
    // state's end (which stops the monitor) never runs on the monitor.
    state->monitor.Start(callCtx, [this, transaction, dbWrite = state->dbWrite, signal](const Context& c) {
      // This goes through the run-once guard, so the finaliser does not record the outcome a
      // second time.
      const Error err = monitorCommittedAndSignal(c, *transaction, [dbWrite](const Context& x) { return (*dbWrite)(x); },
                                                  signal);
      if (err) {
        logger_.WithError(err).WithField("transaction.id", signal.transactionID)
            .WarnContext(c, "failed to signal post-receive ready to primary");
      }
    });
  }

  // The last argument marks the primary; the secondaries are injected with false below.
  auto primaryCtx = txinfo::InjectTransaction(callCtx, transaction->ID(), route->Primary.Storage, true);
  if (!primaryCtx) return fail(primaryCtx.error());
  const std::weak_ptr<callState> weakState = state;
  // The error is stored for the later comparison with the secondaries and also returned, unlike a
  // secondary's, which is swallowed.
  proxy::Destination primary{nodeContext(*primaryCtx, true), route->Primary.Connection, std::move(*primaryMsg),
                             [weakState, storage = route->Primary.Storage](Error err) {
                               if (auto s = weakState.lock()) {
                                 std::lock_guard lock(s->errors.mu);
                                 s->errors.errByNode[storage] = err;
                               }
                               return err;
                             }};

  std::vector<proxy::Destination> secondaries;
  for (const RouterNode& node : route->Secondaries) {
    auto msg = rewrittenRepositoryMessage(call.methodInfo, *call.msg, node.Storage, route->ReplicaPath,
                                          route->AdditionalReplicaPath);
    if (!msg) return fail(msg.error());
    auto nodeCtx = txinfo::InjectTransaction(callCtx, transaction->ID(), node.Storage, false);
    if (!nodeCtx) return fail(nodeCtx.error());
    // On failure the callback stores the error, logs it and withdraws the node's vote under the
    // transaction's ID. The stored error later makes the node outdated unless it matches the
    // primary's and the node committed.
    secondaries.push_back(proxy::Destination{
        nodeContext(*nodeCtx, true), node.Connection, std::move(*msg),
        [this, weakState, callCtx, txMgr = txMgr_, id = transaction->ID(), storage = node.Storage](Error err) {
          if (auto s = weakState.lock()) {
            std::lock_guard lock(s->errors.mu);
            s->errors.errByNode[storage] = err;
          }
          logger_.WithError(err).ErrorContext(callCtx, "proxying to secondary failed");
          if (Error cancel = txMgr->CancelTransactionNodeVoter(id, storage)) {
            logger_.WithError(cancel).ErrorContext(callCtx, "canceling secondary voter failed");
          }
          // A failing secondary is repaired afterwards; the client is not
          // told.
          return Error();
        }});
  }

  std::vector<std::function<Error()>> finalizers;
  // Looks at the votes before closing the transaction, and has to run before the next finaliser,
  // whose outcome work reads stoppedBeforeVoting. If the transaction state cannot be read, the
  // flag stays false.
  finalizers.push_back([state, transaction, transactionCleanup, primaryStorage = route->Primary.Storage] {
    if (transaction->CountSubtransactions() == 0) {
      auto votes = transaction->GetState();
      state->stoppedBeforeVoting = votes && votes->contains(primaryStorage) &&
                                   votes->at(primaryStorage) == transactions::VoteResult::VoteStopped;
    }
    return transactionCleanup();
  });
  finalizers.push_back([state, callCtx]() -> Error {
    // Blocks while the monitor is doing the same work, and then gets that result. Stopping the
    // monitor earlier could cancel the context its work runs with.
    const Error err = (*state->dbWrite)(callCtx);
    // The call is over: a monitor still waiting has nothing left to signal.
    state->monitor.Stop();
    if (err) return err;
    // With the bookkeeping done, an ended call still reports its context's error.
    return callCtx.Err();
  });
  // Every finaliser runs, even after an earlier one failed, so a transaction that closes with an
  // error does not keep the outcome from being recorded. If both fail, the closing error is
  // returned and the bookkeeping error is logged.
  return proxy::StreamParameters(std::move(primary), std::move(secondaries),
                                 [this, finalizers = std::move(finalizers), callCtx]() -> Error {
                                   Error first;
                                   for (const auto& finalize : finalizers) {
                                     Error err = finalize();
                                     if (!err) continue;
                                     if (!first) {
                                       first = err;
                                     } else {
                                       logger_.WithError(err).ErrorContext(
                                           callCtx, "coordinator proxy stream finalizer failure");
                                     }
                                   }
                                   return first;
                                 });
}

// Builds the finaliser of a call without a transaction. All arguments are captured by copy, since
// it runs after the caller's locals are gone.
std::function<Error()> Coordinator::newRequestFinalizer(
    const Context& ctx, int64_t repositoryID, const std::string& virtualStorage, const Repository& targetRepo,
    const std::string& replicaPath, const std::string& primary, std::vector<std::string> updatedSecondaries,
    std::vector<std::string> outdatedSecondaries, datastore::ChangeType change, datastore::Params params,
    const std::string& cause, const std::string& additionalReplicaPath, std::shared_ptr<nodeErrors> primaryErr) const {
  return [=, this]() -> Error {
    // Updates and removals are not covered by this exception: their bookkeeping goes ahead even if
    // the primary failed.
    if (change == datastore::CreateRepo && primaryErr) {
      // A creation the primary failed made nothing to record: recording it
      // anyway would make every retry meet a repository that exists
      // nowhere.
      std::lock_guard lock(primaryErr->mu);
      if (auto it = primaryErr->errByNode.find(primary); it != primaryErr->errByNode.end() && it->second) {
        return Error();
      }
    }
    if (Error err = performDBWriteAndReplication(ctx, repositoryID, virtualStorage, targetRepo, replicaPath, primary,
                                                 updatedSecondaries, outdatedSecondaries, change, params, cause,
                                                 additionalReplicaPath)) {
      return err;
    }
    return ctx.Err();
  };
}

// Records a write in the database and then queues a job for each outdated secondary. The order
// matters: if the database step fails, the function returns before any job is queued. A removal
// has no database step here and goes straight to the jobs.
Error Coordinator::performDBWriteAndReplication(const Context& parent, int64_t repositoryID,
                                                const std::string& virtualStorage, const Repository& targetRepo,
                                                const std::string& replicaPath, const std::string& primary,
                                                const std::vector<std::string>& updatedSecondaries,
                                                const std::vector<std::string>& outdatedSecondaries,
                                                datastore::ChangeType change, const datastore::Params& params,
                                                const std::string& cause,
                                                const std::string& additionalReplicaPath) const {
  // Under the legacy strategies a write to a repository the database does
  // not hold is routed with ID 0. There is no record whose generations
  // could be raised, and the router keeps no replicas of a repository it
  // does not track: nothing is recorded and no replica is repaired until
  // the repository is tracked.
  if (repositoryID == 0) {
    logger_.WithField("virtual_storage", virtualStorage)
        .WithField("relative_path", targetRepo.relative_path())
        .WithField("replication.cause", cause)
        .WarnContext(parent, "untracked repository: no generation recorded and no replication job queued");
    return Error();
  }

  // A client that goes away does not interrupt the bookkeeping.
  auto [ctx, cancel] = WithTimeout(WithoutCancel(parent), kDBWriteTimeout);
  // Releases the timeout on every return path. It is declared before the task group and so is
  // destroyed after it.
  struct cancelOnExit {
    CancelFunc& f;
    ~cancelOnExit() { f(); }
  } release{cancel};

  log::Logger logger = logger_.WithField("replication.cause", cause)
                           .WithField("replication.change", change)
                           .WithField("replication.primary", primary);
  if (!updatedSecondaries.empty()) {
    logger = logger.WithField("replication.updated", Value::List(updatedSecondaries.begin(), updatedSecondaries.end()));
  }
  if (!outdatedSecondaries.empty()) {
    logger =
        logger.WithField("replication.outdated", Value::List(outdatedSecondaries.begin(), outdatedSecondaries.end()));
  }
  logger.InfoContext(ctx, "queueing replication jobs");

  if (change == datastore::CreateRepo) {
    // The primary is stored with the repository only under the per-repository election strategy,
    // and only then does the configured replication factor count.
    const bool storePrimary = conf_.failover.election_strategy == config::ElectionStrategyPerRepository;
    bool storeAssignments = false;
    if (storePrimary) {
      for (const auto& vs : conf_.virtual_storages) {
        if (vs.name == virtualStorage) storeAssignments = vs.default_replication_factor > 0;
      }
    }
    // A new repository follows its additional repository here: with a replication factor of 0,
    // assignments are still stored if the additional one has them. The lookup is skipped when the
    // configuration has already decided.
    if (!storeAssignments && !additionalReplicaPath.empty()) {
      auto has = rs_->HasRepositoryAssignments(ctx, additionalReplicaPath);
      if (!has) return Errorf("check repository assignments: %w", has.error());
      storeAssignments = *has;
    }
    if (Error err = rs_->CreateRepository(ctx, repositoryID, virtualStorage, targetRepo.relative_path(), replicaPath,
                                          primary, updatedSecondaries, outdatedSecondaries, storePrimary,
                                          storeAssignments)) {
      // An existing repository is reported with its own status kind, so a client can tell it from
      // other failures, which are wrapped as plain errors.
      if (Is(err, datastore::ErrRepositoryAlreadyExists)) return structerr::NewAlreadyExists("%s", err.Message());
      return Errorf("create repository: %w", err);
    }
    // Once the record exists, the other replicas are brought up to date with ordinary update jobs,
    // as after any write.
    change = datastore::UpdateRepo;
  } else if (change == datastore::UpdateRepo) {
    // Only the primary and the updated secondaries are passed on. The outdated ones are left out
    // and get a job below.
    if (Error err = rs_->IncrementGeneration(ctx, repositoryID, primary, updatedSecondaries)) {
      return Errorf("increment generation: %w", err);
    }
  }

  // Taken once, so all jobs of this write carry the same ID and can be traced back to one call.
  const std::string correlationID = correlation::ExtractFromContextOrGenerate(ctx);
  TaskGroup group(ctx);
  for (const std::string& target : outdatedSecondaries) {
    datastore::ReplicationEvent event;
    // The replica path is left to the replication manager, which takes it
    // from the repository ID when it runs the job.
    event.Job.RepositoryID = repositoryID;
    event.Job.Change = change;
    event.Job.RelativePath = targetRepo.relative_path();
    event.Job.TargetNodeStorage = target;
    event.Job.SourceNodeStorage = primary;
    event.Job.VirtualStorage = virtualStorage;
    event.Job.Params = params;
    event.Meta = datastore::Params(nlohmann::ordered_json{{"correlation_id", correlationID}});
    // Each task owns its event, because the loop variable is gone when the task runs. The group is
    // captured by reference, which holds because Wait returns before the group is destroyed.
    group.Go([this, &group, event = std::move(event)]() -> Error {
      auto queued = queue_->Enqueue(group.context(), event);
      if (queued) return Error();
      // A similar job in the queue already covers the repair, so this counts as success and does
      // not fail the call.
      if (As<datastore::ReplicationEventExistsError>(queued.error())) {
        logger_.WithError(queued.error()).InfoContext(group.context(), "replication event queue already has similar entry");
        return Error();
      }
      return Errorf("enqueue replication event: %w", queued.error());
    });
  }
  // Jobs queued by other tasks are not taken back when one task fails.
  return group.Wait();
}

// Waits for the committed phase, makes sure the outcome is recorded and then tells the primary. A
// call that ended first gives no signal and no error; running out of time gives an error.
Error Coordinator::monitorCommittedAndSignal(const Context& ctx, const transactions::Transaction& transaction,
                                             const std::function<Error(const Context&)>& dbWrite,
                                             const postReceiveSignal& signalInfo) const {
  // An unset limit falls back to 60 seconds.
  const Duration limit = committedWaitTimeout_ > Duration() ? committedWaitTimeout_ : kDefaultCommittedWaitTimeout;
  auto [wait, stopWaiting] = WithTimeout(ctx, limit);
  const Context committed = transaction.CommittedConcluded();
  {
    // Cancelling wait from this callback joins three events into one wait: the phase concludes,
    // the call ends or the limit passes. The block drops the callback before the reason is
    // examined.
    ContextCallback onCommitted = committed.OnDone(stopWaiting);
    wait.Wait();
  }
  stopWaiting();
  // The phase is checked before the call's context: if both have ended, the signal is still sent.
  if (!committed.Done()) {
    if (ctx.Done()) {
      logger_.DebugContext(ctx, "transaction monitor exiting without signal: context done");
      return Error();
    }
    // The phase has not concluded and the call is still alive, so the limit is what ended the
    // wait.
    return Errorf("timed out after %s waiting for committed phase to conclude", limit);
  }
  // The write comes before the signal, so that the primary goes on only after the outcome is
  // recorded. A failed write does not stop the signal: it is sent as a failure, and the finaliser
  // later gets the same stored error.
  const Error err = dbWrite(ctx);
  if (Error signalErr = signalPostReceiveReady(signalInfo, static_cast<bool>(err))) {
    return Errorf("signaling post-receive ready: %w", signalErr);
  }
  return Error();
}

// Works on a fresh background context, so neither the end of the call nor Stop interrupts a signal
// under way. A Stop that joins the monitor may therefore wait for this limit, 5 seconds by
// default.
Error Coordinator::signalPostReceiveReady(const postReceiveSignal& info, bool failed) const {
  const Duration limit =
      postReceiveSignalTimeout_ > Duration() ? postReceiveSignalTimeout_ : kDefaultPostReceiveSignalTimeout;
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  SignalPostReceiveReadyRequest req;
  req.set_storage_name(info.primaryStorage);
  req.set_transaction_id(info.transactionID);
  // Tells the primary whether recording the outcome failed, not whether the vote did.
  req.set_post_transaction_failed(failed);
  auto resp = NewHookServiceClient(info.primaryConn).SignalPostReceiveReady(ctx, req);
  cancel();
  if (!resp) return resp.error();
  return Error();
}

}  // namespace ostrel::kestrane
