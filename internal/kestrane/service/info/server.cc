/*
 * Answers operators' questions about repositories and their replicas by combining the repository
 * store, the assignment store, the primary getter and the node connections. Most of the work is
 * translation: a request picks a store call, the records are copied into a response, and store
 * errors are mapped to status codes. Dataloss streams its answer in batches through a chunker, and
 * RepositoryReplicas goes on to the nodes, asking the primary first and the secondaries in
 * parallel. A store that keeps no records is reported as a failed precondition throughout, which
 * separates a matter of set-up from a real fault.
 */
#include "internal/kestrane/service/info/server.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "internal/base/task_group.h"
#include "internal/base/value.h"
#include "internal/helper/chunk/chunk.h"
#include "internal/kestrane/datastore/assignment_store.h"
#include "internal/kestrane/datastore/memory_repository_store.h"
#include "internal/structerr/structerr.h"
#include "repository.ostrel.h"

namespace ostrel::kestrane::service::info {

namespace {

using RepositoryDetails = RepositoryReplicasResponse::RepositoryDetails;

// Collects Dataloss's repositories for the chunker and sends them as one
// response.
class repoSender final : public chunk::Sender {
 public:
  using SendFunc = std::function<Error(const std::vector<DatalossResponse::Repository>&)>;
  // The callback does the actual sending, which keeps this class free of the stream's type.
  explicit repoSender(SendFunc send) : send_(std::move(send)) {}

  // Emptying the batch is left to this method: Send does not clear it, so a second Send without a
  // Reset between them would repeat the same repositories.
  void Reset() override { repos_.clear(); }
  // item is a DatalossResponse::Repository.
  void Append(const google::protobuf::Message& item) override {
    // The cast is unchecked, so a message of another type would be undefined behaviour. The item
    // is copied because Dataloss passes a variable that lives for one loop pass.
    repos_.push_back(static_cast<const DatalossResponse::Repository&>(item));
  }
  Error Send() override { return send_(repos_); }

 private:
  std::vector<DatalossResponse::Repository> repos_;
  SendFunc send_;
};

// A store operation that needs the records a router without a database
// does not keep is refused as a precondition of the router's set-up, not as
// a fault of the router; err is the call's error as it would fail otherwise.
Error orNoRecords(const Error& err) {
  // Is must see through wrapping here, because RepositoryReplicas and MarkUnverified pass errors
  // that Errorf has already wrapped with %w.
  if (Is(err, datastore::ErrNoRepositoryRecords)) return structerr::NewFailedPrecondition("%w", err);
  return err;
}

}  // namespace

Server::Server(config::Config conf, log::Logger logger, std::shared_ptr<const datastore::RepositoryStore> rs,
               std::shared_ptr<const AssignmentStore> assignmentStore, nodes::Connections conns,
               std::shared_ptr<const PrimaryGetter> primaryGetter)
    : conf_(std::move(conf)),
      logger_(std::move(logger)),
      rs_(std::move(rs)),
      assignmentStore_(std::move(assignmentStore)),
      conns_(std::move(conns)),
      primaryGetter_(std::move(primaryGetter)) {}

std::shared_ptr<Server> NewServer(config::Config conf, log::Logger logger,
                                  std::shared_ptr<const datastore::RepositoryStore> rs,
                                  std::shared_ptr<const AssignmentStore> assignmentStore, nodes::Connections conns,
                                  std::shared_ptr<const PrimaryGetter> primaryGetter) {
  return std::make_shared<Server>(std::move(conf), std::move(logger), std::move(rs), std::move(assignmentStore),
                                  std::move(conns), std::move(primaryGetter));
}

Error Server::Dataloss(const DatalossRequest& req, rpc::ServerWriter<DatalossResponse>& stream) {
  // The list is fetched before anything is streamed, so a store failure is reported without a
  // partial answer ahead of it.
  auto repos = rs_->GetPartiallyAvailableRepositories(stream.context(), req.virtual_storage());
  if (!repos) return orNoRecords(repos.error());

  // The callback holds the stream by reference and runs during chunker.Send or Flush, both within
  // this call. One batch becomes one response message.
  repoSender sender([&stream](const std::vector<DatalossResponse::Repository>& pending) {
    DatalossResponse resp;
    resp.mutable_repositories()->Reserve(static_cast<int>(pending.size()));
    for (const auto& repo : pending) *resp.add_repositories() = repo;
    return stream.Send(resp);
  });
  chunk::Chunker chunker(sender);
  for (const datastore::RepositoryMetadata& md : *repos) {
    DatalossResponse::Repository repo;
    // Starts as true and is cleared by the first replica that is a valid primary, so a repository
    // without replicas counts as unavailable.
    bool unavailable = true;
    for (const datastore::Replica& replica : md.Replicas) {
      if (replica.ValidPrimary) unavailable = false;
      // With the repository at generation 5, a replica at 5 is behind by 0, one at 3 by 2, and one
      // without a record by 5 - (-1) = 6.
      DatalossResponse::Repository::Storage* storage = repo.add_storages();
      storage->set_name(replica.Storage);
      // A replica without a record counts as generation -1: behind by every
      // change and the creation.
      storage->set_behind_by(md.Generation - replica.Generation);
      storage->set_assigned(replica.Assigned);
      storage->set_healthy(replica.Healthy);
      storage->set_valid_primary(replica.ValidPrimary);
    }
    // The filter has to follow the replica loop, which settles unavailable. A repository with one
    // valid primary and two outdated replicas is skipped here unless the request includes
    // partially replicated ones.
    if (!req.include_partially_replicated() && !unavailable) continue;
    repo.set_relative_path(md.RelativePath);
    repo.set_primary(md.Primary);
    repo.set_unavailable(unavailable);
    // Responses sent before a failure here have already gone to the client, so an error can follow
    // a partial list.
    if (Error err = chunker.Send(repo)) return structerr::NewInternal("sending repository info: %w", err);
  }
  // Repositories still waiting in the chunker go out here; without this call the tail of the list
  // could be lost.
  if (Error err = chunker.Flush()) return structerr::NewInternal("flushing repositories: %w", err);
  return Error();
}

Result<GetRepositoryMetadataResponse> Server::GetRepositoryMetadata(const Context& ctx,
                                                                    const GetRepositoryMetadataRequest& req) {
  Result<datastore::RepositoryMetadata> md;
  // The request names the repository either by id or by virtual storage and relative path; both
  // lookups yield the same record, so the rest of the method need not know which was used.
  switch (req.query_case()) {
    case GetRepositoryMetadataRequest::kRepositoryId:
      md = rs_->GetRepositoryMetadata(ctx, req.repository_id());
      break;
    case GetRepositoryMetadataRequest::kPath:
      md = rs_->GetRepositoryMetadataByPath(ctx, req.path().virtual_storage(), req.path().relative_path());
      break;
    // A request with neither key set ends here, before the store is asked.
    default:
      return std::unexpected(structerr::NewInternal("unknown query type: %T", nullptr));
  }
  // The order of preference is not found, then no records, then internal for the rest. orNoRecords
  // would not do here, since it returns other errors without a status of their own.
  if (!md) {
    if (Is(md.error(), datastore::ErrRepositoryNotFound)) {
      // Just the message text is passed on, without wrapping the store's error as the other two
      // branches do.
      return std::unexpected(structerr::NewNotFound("%s", md.error().Message()));
    }
    if (Is(md.error(), datastore::ErrNoRepositoryRecords)) {
      return std::unexpected(structerr::NewFailedPrecondition("get metadata: %w", md.error()));
    }
    return std::unexpected(structerr::NewInternal("get metadata: %w", md.error()));
  }

  GetRepositoryMetadataResponse resp;
  resp.set_repository_id(md->RepositoryID);
  resp.set_virtual_storage(md->VirtualStorage);
  resp.set_relative_path(md->RelativePath);
  resp.set_replica_path(md->ReplicaPath);
  resp.set_primary(md->Primary);
  resp.set_generation(md->Generation);
  for (const datastore::Replica& replica : md->Replicas) {
    GetRepositoryMetadataResponse::Replica* r = resp.add_replicas();
    r->set_storage(replica.Storage);
    r->set_assigned(replica.Assigned);
    r->set_generation(replica.Generation);
    r->set_healthy(replica.Healthy);
    r->set_valid_primary(replica.ValidPrimary);
    // A default time_point stands for a replica with no verification time. The field is then left
    // unset, so a client can tell this from a real time by its presence.
    if (replica.VerifiedAt != std::chrono::system_clock::time_point{}) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(replica.VerifiedAt.time_since_epoch()).count();
      // Floor division, so that a time before the epoch keeps its
      // nanoseconds non-negative.
      int64_t seconds = ns / 1'000'000'000;
      int64_t nanos = ns % 1'000'000'000;
      // Integer division truncates towards zero, which is wrong for negative times. For 1.5
      // seconds before the epoch it gives -1 and -500000000; the adjustment makes that -2 and
      // 500000000, the same instant in the form a protobuf timestamp requires.
      if (nanos < 0) {
        seconds -= 1;
        nanos += 1'000'000'000;
      }
      r->mutable_verified_at()->set_seconds(seconds);
      // The narrowing cannot overflow, as nanos now lies between 0 and 999999999.
      r->mutable_verified_at()->set_nanos(static_cast<int32_t>(nanos));
    }
  }
  return resp;
}

Result<RepositoryDetails> Server::repositoryDetails(const Context& ctx, const std::string& virtualStorage,
                                                    const std::string& storage, const std::string& relativePath,
                                                    const std::string& replicaPath) const {
  std::shared_ptr<rpc::ClientConn> conn;
  // Uses find at both levels because conns_ is const and a lookup must not add entries. An unknown
  // virtual storage, an unknown storage and a null connection all end in the same error below.
  if (auto vs = conns_.find(virtualStorage); vs != conns_.end()) {
    if (auto c = vs->second.find(storage); c != vs->second.end()) conn = c->second;
  }
  if (conn == nullptr) return std::unexpected(Errorf("no connection to %q/%q", virtualStorage, storage));

  // The node is asked by replicaPath, where the data lies on its disk, while the details below
  // carry relativePath, the name the client used. Swapping the two would query the wrong directory
  // or expose the internal path.
  CalculateChecksumRequest req;
  req.mutable_repository()->set_storage_name(storage);
  req.mutable_repository()->set_relative_path(replicaPath);
  auto resp = NewRepositoryServiceClient(conn).CalculateChecksum(ctx, req);
  if (!resp) return std::unexpected(resp.error());

  RepositoryDetails details;
  details.mutable_repository()->set_storage_name(storage);
  details.mutable_repository()->set_relative_path(relativePath);
  details.set_checksum(resp->checksum());
  return details;
}

Result<RepositoryReplicasResponse> Server::RepositoryReplicas(const Context& ctx,
                                                              const RepositoryReplicasRequest& req) {
  const std::string& virtualStorage = req.repository().storage_name();
  const std::string& relativePath = req.repository().relative_path();

  // The id comes first because the primary, the assignments and the replica path are all looked up
  // by it.
  auto id = rs_->GetRepositoryID(ctx, virtualStorage, relativePath);
  if (!id) return std::unexpected(orNoRecords(Errorf("get repository id: %w", id.error())));
  auto primary = primaryGetter_->GetPrimary(ctx, virtualStorage, *id);
  if (!primary) return std::unexpected(orNoRecords(Errorf("get primary: %w", primary.error())));
  auto assignments = assignmentStore_->GetHostAssignments(ctx, virtualStorage, *id);
  if (!assignments) return std::unexpected(orNoRecords(Errorf("get host assignments: %w", assignments.error())));

  // Under a legacy election the replicas lie at the path clients know; the
  // nodes confine it to their storages.
  std::string replicaPath = relativePath;
  if (conf_.failover.election_strategy == config::ElectionStrategyPerRepository) {
    auto path = rs_->GetReplicaPath(ctx, *id);
    if (!path) return std::unexpected(orNoRecords(Errorf("get replica path: %w", path.error())));
    replicaPath = *path;
  }

  std::vector<std::string> secondaries;
  bool primaryAssigned = false;
  // Splits the assigned storages while keeping their order: with primary "a" and assignments "b",
  // "a", "c", the secondaries are "b" and "c".
  for (const std::string& storage : *assignments) {
    if (storage == *primary) {
      primaryAssigned = true;
    } else {
      secondaries.push_back(storage);
    }
  }
  // A primary outside the assignments is refused before any node is contacted, since the response
  // has to list it among the assigned replicas.
  if (!primaryAssigned) return std::unexpected(Errorf("primary %q is not an assigned host", *primary));

  RepositoryReplicasResponse resp;
  // The primary is asked alone and first; if it fails, the secondaries are not contacted at all.
  auto primaryDetails = repositoryDetails(ctx, virtualStorage, *primary, relativePath, replicaPath);
  if (!primaryDetails) return std::unexpected(structerr::NewInternal("%w", primaryDetails.error()));
  *resp.mutable_primary() = std::move(*primaryDetails);

  // Each task writes its own slot; the first failure cancels the others.
  std::vector<RepositoryDetails> replicas(secondaries.size());
  TaskGroup group(ctx);
  for (size_t i = 0; i < secondaries.size(); ++i) {
    // i is captured by value because the loop goes on changing it while tasks run. The rest is
    // captured by reference, which holds because those locals outlive the Wait below, and replicas
    // has its full size already, so its slots do not move.
    group.Go([&, i]() -> Error {
      // Uses the group's context rather than ctx, so that a failure in one task reaches the calls
      // still running in the others.
      auto details = repositoryDetails(group.context(), virtualStorage, secondaries[i], relativePath, replicaPath);
      if (!details) return details.error();
      replicas[i] = std::move(*details);
      return Error();
    });
  }
  // The slots may be read only after Wait has returned. One failed secondary fails the whole call,
  // and the primary's checksum already gathered is dropped with it.
  if (Error err = group.Wait()) return std::unexpected(structerr::NewInternal("%w", err));
  // Replicas are listed in assignment order, whichever node answered first.
  for (auto& r : replicas) *resp.add_replicas() = std::move(r);
  return resp;
}

Result<SetAuthoritativeStorageResponse> Server::SetAuthoritativeStorage(const Context& ctx,
                                                                        const SetAuthoritativeStorageRequest& req) {
  // Both names are checked against the configuration first, so a mistyped storage gets a clear
  // answer and does not reach the store. The storage must belong to the virtual storage named, not
  // merely to some other one.
  const auto storages = conf_.StorageNames();
  const auto vs = storages.find(req.virtual_storage());
  if (vs == storages.end()) {
    return std::unexpected(structerr::NewInvalidArgument("unknown virtual storage: %q", req.virtual_storage()));
  }
  if (std::find(vs->second.begin(), vs->second.end(), req.authoritative_storage()) == vs->second.end()) {
    return std::unexpected(
        structerr::NewInvalidArgument("unknown authoritative storage: %q", req.authoritative_storage()));
  }
  if (Error err = rs_->SetAuthoritativeReplica(ctx, req.virtual_storage(), req.relative_path(),
                                               req.authoritative_storage())) {
    // A missing repository is an invalid argument here, whereas GetRepositoryMetadata answers not
    // found. The three names travel as metadata because the message itself does not contain them.
    if (Is(err, datastore::ErrRepositoryNotFound)) {
      return std::unexpected(structerr::NewInvalidArgument("repository does not exist on virtual storage")
                                 .WithMetadata("virtual_storage", Value(req.virtual_storage()))
                                 .WithMetadata("relative_path", Value(req.relative_path()))
                                 .WithMetadata("authoritative_storage", Value(req.authoritative_storage())));
    }
    if (Is(err, datastore::ErrNoRepositoryRecords)) return std::unexpected(structerr::NewFailedPrecondition("%w", err));
    return std::unexpected(structerr::NewInternal("%w", err));
  }
  return SetAuthoritativeStorageResponse();
}

Result<SetReplicationFactorResponse> Server::SetReplicationFactor(const Context& ctx,
                                                                  const SetReplicationFactorRequest& req) {
  // The factor is passed on unchecked; its limits are the store's to enforce, and a breach comes
  // back as an InvalidArgumentError.
  auto storages = assignmentStore_->SetReplicationFactor(ctx, req.virtual_storage(), req.relative_path(),
                                                         req.replication_factor());
  if (!storages) {
    const Error err = Errorf("set replication factor: %w", storages.error());
    // The type is looked for in the store's own error, while the reply wraps err, which adds the
    // name of the failed operation.
    if (As<datastore::InvalidArgumentError>(storages.error()) != nullptr) {
      return std::unexpected(structerr::NewInvalidArgument("%w", err));
    }
    if (Is(err, datastore::ErrNoRepositoryRecords)) return std::unexpected(structerr::NewFailedPrecondition("%w", err));
    return std::unexpected(structerr::NewInternal("%w", err));
  }
  SetReplicationFactorResponse resp;
  // The reply names the storages the store returned, in its order, so the caller sees which ones
  // resulted and not just how many.
  for (const std::string& s : *storages) resp.add_storages(s);
  return resp;
}

Result<MarkUnverifiedResponse> Server::MarkUnverified(const Context& ctx, const MarkUnverifiedRequest& req) {
  Result<int64_t> marked;
  // The selector sets how wide the marking goes: one repository, a whole virtual storage, or one
  // storage within a virtual storage. Each store call returns a count, so the reply is built the
  // same way for all three.
  switch (req.selector_case()) {
    case MarkUnverifiedRequest::kRepositoryId:
      marked = rs_->MarkUnverified(ctx, req.repository_id());
      break;
    case MarkUnverifiedRequest::kVirtualStorage:
      marked = rs_->MarkVirtualStorageUnverified(ctx, req.virtual_storage());
      break;
    case MarkUnverifiedRequest::kStorage:
      marked = rs_->MarkStorageUnverified(ctx, req.storage().virtual_storage(), req.storage().storage());
      break;
    // An empty selector is refused rather than read as a wish to mark everything.
    default:
      return std::unexpected(Errorf("unknown selector: %T", nullptr));
  }
  // Apart from the case of no records, a failure leaves here with the added prefix and no status
  // chosen by this method.
  if (!marked) return std::unexpected(orNoRecords(Errorf("schedule verification: %w", marked.error())));
  MarkUnverifiedResponse resp;
  resp.set_replicas_marked(*marked);
  return resp;
}

}  // namespace ostrel::kestrane::service::info
