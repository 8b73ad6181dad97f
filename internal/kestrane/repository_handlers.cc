/*
 * Answers a handful of repository and object pool calls in the router itself, from the database's
 * records and, where those do not suffice, by calling nodes. Every handler reads its one request
 * and checks it before the database is asked. Those that call nodes then translate between the
 * client's names (virtual storage and relative path) and a node's names (storage and replica
 * path). Both removals run through one parameterised routine, which deletes the record first and
 * learns from the result which replicas to remove. The handlers share just their dependencies,
 * which registration copies once and binds to each of them.
 */
#include "internal/kestrane/repository_handlers.h"

#include <charconv>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal.pb.h"
#include "internal/base/format.h"
#include "internal/git/objectpool/objectpool.h"
#include "internal/git/objectpool/pool_request.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/structerr/structerr.h"
#include "objectpool.ostrel.h"
#include "proxy/proxy.h"
#include "repository.ostrel.h"

namespace ostrel::kestrane {

namespace {

// The call's one request; "receive request: %w" when it cannot be read.
template <typename Req>
Result<Req> receive(rpc::ServerStream& stream) {
  Req req;
  if (Error err = stream.RecvMsg(req)) return std::unexpected(Errorf("receive request: %w", err));
  return req;
}

// Wrapping with %w keeps the sentinel matchable through Is, while the client sees InvalidArgument
// with the sentinel's own text, such as "storage name not set".
Error invalid(const Error& sentinel) { return structerr::NewInvalidArgument("%w", sentinel); }

// The removal of a repository from the database and every replica, shared
// by RemoveRepository and DeleteObjectPool.
struct removeRepositoryHandler {
  // Reads the request; the repository to remove.
  std::function<Result<Repository>(rpc::ServerStream&)> parseRequest;
  // Removes one replica, named by the rewritten repository, on one node.
  std::function<Error(const Context&, const std::shared_ptr<rpc::ClientConn>&, const Repository&)> proxyRequest;
  // Makes a fresh, empty response for each call. The base class pointer lets the shared routine
  // send it without knowing which RPC it serves.
  std::function<std::unique_ptr<google::protobuf::Message>()> buildResponse;
  // Whether a repository the database does not hold fails the call.
  bool errorOnNotFound = false;

  // Const because one static instance serves concurrent calls: whatever belongs to a single call
  // must live in locals, not in members.
  Error operator()(const Dependencies& deps, rpc::ServerStream& stream) const;
};

Error removeRepositoryHandler::operator()(const Dependencies& deps, rpc::ServerStream& stream) const {
  // The repository stays in this frame until the end: virtualStorage refers into it and the
  // replica tasks read it by reference, so it must not be moved from or changed below.
  auto repo = parseRequest(stream);
  if (!repo) return repo.error();
  const std::string& virtualStorage = repo->storage_name();

  // The result carries the storages that held a replica and the replica path. Once the record is
  // deleted the code below has no other source for either.
  auto deleted = deps.RepositoryStore->DeleteRepository(stream.context(), virtualStorage, repo->relative_path());
  if (!deleted) {
    // With errorOnNotFound unset, an unknown repository gets the same empty response as a
    // completed removal, and no node is contacted, since there are no storages to go through.
    if (Is(deleted.error(), datastore::ErrRepositoryNotFound)) {
      if (errorOnNotFound) return structerr::NewNotFound("repository does not exist");
      if (Error err = stream.SendMsg(*buildResponse())) return err;
      return Error();
    }
    return Errorf("delete repository: %w", deleted.error());
  }

  // The record is gone: a replica left behind now would never be removed,
  // so the replica calls outlive a caller that goes away, though not their
  // own 10 seconds.
  auto [ctx, cancel] = WithTimeout(WithoutCancel(stream.context()), 10 * kSecond);
  // A virtual storage without connections skips the replica calls altogether; the call still
  // succeeds, as the record is gone.
  const auto vs = deps.Conns.find(virtualStorage);
  if (vs != deps.Conns.end()) {
    // The vector's scope does the waiting: each jthread joins in its destructor, so leaving this
    // block waits for every replica call. The tasks use ctx, repo and deleted by reference, so the
    // vector must not outlive them, nor may cancel run before the join.
    std::vector<std::jthread> tasks;
    for (const std::string& storage : deleted->Storages) {
      const auto conn = vs->second.find(storage);
      // A storage no longer configured has no node to ask.
      if (conn == vs->second.end()) continue;
      // storage and conn are captured by copy because the loop variable and the iterator belong to
      // one iteration, while the task runs on past it.
      tasks.emplace_back([&, storage, conn = conn->second] {
        // Each task rewrites its own copy, as the others read repo at the same time. A request for
        // "default" and "repo.git" thus becomes "ostrel-2" and the replica path for one task,
        // "ostrel-3" and the same path for another.
        Repository replica = *repo;
        replica.set_storage_name(storage);
        replica.set_relative_path(deleted->ReplicaPath);
        if (Error err = proxyRequest(ctx, conn, replica)) {
          deps.Logger.WithField("virtual_storage", virtualStorage)
              .WithField("relative_path", repo->relative_path())
              .WithField("storage", storage)
              .WithError(err)
              .ErrorContext(ctx, "failed deleting repository");
        }
      });
    }
  }
  // Reached once all replica calls have ended. The send result is kept so that cancel releases the
  // timeout's context on success and failure alike.
  Error err = stream.SendMsg(*buildResponse());
  cancel();
  return err;
}

}  // namespace

// Checks run from the outside in, so the first missing part names the error: an empty storage name
// is reported even if the path is empty too.
Error RepositoryExistsHandler(const Dependencies& deps, rpc::ServerStream& stream) {
  auto req = receive<RepositoryExistsRequest>(stream);
  if (!req) return req.error();
  if (!req->has_repository()) return invalid(storages::ErrRepositoryNotSet);
  const Repository& repo = req->repository();
  if (repo.storage_name().empty()) return invalid(storages::ErrStorageNotSet);
  if (repo.relative_path().empty()) return invalid(storages::ErrRepositoryPathNotSet);

  // A repository exists for clients exactly when the database records it,
  // whatever the nodes' disks hold.
  auto exists = deps.RepositoryStore->RepositoryExists(stream.context(), repo.storage_name(), repo.relative_path());
  if (!exists) return Errorf("repository exists: %w", exists.error());
  RepositoryExistsResponse resp;
  resp.set_exists(*exists);
  if (Error err = stream.SendMsg(resp)) return Errorf("send response: %w", err);
  return Error();
}

Error RemoveRepositoryHandler(const Dependencies& deps, rpc::ServerStream& stream) {
  // Built once, on the first call; initialisation of a function-local static is thread-safe in
  // C++. The lambdas capture nothing, so concurrent calls can share the instance.
  static const removeRepositoryHandler handler{
      .parseRequest = [](rpc::ServerStream& stream) -> Result<Repository> {
        auto req = receive<RemoveRepositoryRequest>(stream);
        if (!req) return std::unexpected(req.error());
        if (!req->has_repository()) return std::unexpected(invalid(storages::ErrRepositoryNotSet));
        // Copied out, as req ends with this lambda.
        return req->repository();
      },
      .proxyRequest = [](const Context& ctx, const std::shared_ptr<rpc::ClientConn>& conn,
                         const Repository& replica) -> Error {
        RemoveRepositoryRequest req;
        *req.mutable_repository() = replica;
        auto resp = NewRepositoryServiceClient(conn).RemoveRepository(ctx, req);
        // The node's response carries nothing the caller needs, so only success or its error is
        // passed on.
        return resp ? Error() : resp.error();
      },
      .buildResponse = [] { return std::make_unique<RemoveRepositoryResponse>(); },
      .errorOnNotFound = true,
  };
  return handler(deps, stream);
}

// Deleting the same pool twice succeeds both times, because errorOnNotFound is false here.
Error DeleteObjectPoolHandler(const Dependencies& deps, rpc::ServerStream& stream) {
  static const removeRepositoryHandler handler{
      .parseRequest = [](rpc::ServerStream& stream) -> Result<Repository> {
        auto req = receive<DeleteObjectPoolRequest>(stream);
        if (!req) return std::unexpected(req.error());
        auto pool = objectpool::ExtractPool(*req);
        if (!pool) return std::unexpected(pool.error());
        // Checked on the client's path, before the record is touched: "recorded.git" is refused
        // here, so this RPC cannot remove an ordinary repository. The replica path sent to the
        // nodes later is not put through this check.
        if (!storages::IsWendexPoolRepository(storages::RepositoryMessage(**pool))) {
          return std::unexpected(invalid(objectpool::ErrInvalidPoolDir));
        }
        return **pool;
      },
      .proxyRequest = [](const Context& ctx, const std::shared_ptr<rpc::ClientConn>& conn,
                         const Repository& replica) -> Error {
        DeleteObjectPoolRequest req;
        *req.mutable_object_pool()->mutable_repository() = replica;
        auto resp = NewObjectPoolServiceClient(conn).DeleteObjectPool(ctx, req);
        return resp ? Error() : resp.error();
      },
      .buildResponse = [] { return std::make_unique<DeleteObjectPoolResponse>(); },
      .errorOnNotFound = false,
  };
  return handler(deps, stream);
}

Error GetObjectPoolHandler(const Dependencies& deps, rpc::ServerStream& stream) {
  auto req = receive<GetObjectPoolRequest>(stream);
  if (!req) return req.error();
  // Reading the field before has_repository is checked is fine: protobuf returns a default
  // instance for an unset message, whose strings are empty.
  const Repository& repo = req->repository();
  if (!req->has_repository() || repo.storage_name().empty() || repo.relative_path().empty()) {
    return invalid(storages::ErrRepositoryNotSet);
  }
  const std::string& virtualStorage = repo.storage_name();

  // The route names one node, its connection and the path the repository has there; that path may
  // differ from the client's.
  auto route = deps.Router->RouteRepositoryAccessor(stream.context(), virtualStorage, repo.relative_path(), false);
  if (!route) {
    // Each kind of routing failure gets its own status: an unknown virtual storage is the client's
    // mistake, an unknown repository is NotFound with metadata that names it for the log. Anything
    // else keeps the code it came with.
    if (Is(route.error(), nodes::ErrVirtualStorageNotExist)) {
      return structerr::NewInvalidArgument("route RPC: %w", route.error());
    }
    if (Is(route.error(), datastore::ErrRepositoryNotFound)) {
      return structerr::NewNotFound("route RPC: %w", route.error())
          .WithMetadata("storage_name", virtualStorage)
          .WithMetadata("relative_path", repo.relative_path());
    }
    return Errorf("route RPC: %w", route.error());
  }

  // Built anew with just storage and path, so nothing else the client set on the repository
  // reaches the node.
  GetObjectPoolRequest onNode;
  onNode.mutable_repository()->set_storage_name(route->Node.Storage);
  onNode.mutable_repository()->set_relative_path(route->ReplicaPath);
  // Unlike a removal, this call runs under the caller's own context and ends with it.
  auto answer = NewObjectPoolServiceClient(route->Node.Connection).GetObjectPool(stream.context(), onNode);
  if (!answer) return Errorf("get object pool: %w", answer.error());

  GetObjectPoolResponse resp;
  // Without a pool the response stays empty, which is how the client learns that the repository
  // has none.
  if (answer->has_object_pool()) {
    // A pool the router placed lies under a path derived from its own
    // repository ID; clients know it by the path they created it at.
    std::string poolPath = answer->object_pool().repository().relative_path();
    if (storages::IsKestranePoolRepository(storages::RepositoryMessage(answer->object_pool().repository()))) {
      // The last path component is the ID: a path ending in "/42" gives "42". Without a slash
      // rfind returns npos, npos + 1 wraps to 0 and the whole path is taken. The view points into
      // poolPath, which must stay unchanged until parsing is done.
      const std::string_view id_text = std::string_view(poolPath).substr(poolPath.rfind('/') + 1);
      int64_t id = 0;
      const auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
      // from_chars stops at the first character that does not fit, so "42x" parses as 42 without
      // an error code; comparing end with the end of the text rejects it. Empty or overflowing
      // text sets ec.
      if (ec != std::errc() || end != id_text.data() + id_text.size()) {
        return Errorf("parsing repository ID: %w", NewError(Sprintf("%q: value out of range", id_text)));
      }
      auto md = deps.RepositoryStore->GetRepositoryMetadata(stream.context(), id);
      if (!md) return Errorf("get Kestrane repository metadata: %w", md.error());
      poolPath = md->RelativePath;
    }
    Repository* pool = resp.mutable_object_pool()->mutable_repository();
    // The node answered with its own storage name; the client must get back the virtual storage it
    // asked for.
    pool->set_storage_name(virtualStorage);
    pool->set_relative_path(poolPath);
  }
  if (Error err = stream.SendMsg(resp)) return err;
  return Error();
}

Error BackupRepositoryHandler(const Dependencies& deps, rpc::ServerStream& stream) {
  auto req = receive<BackupRepositoryRequest>(stream);
  if (!req) return req.error();
  if (!req->has_repository()) return invalid(storages::ErrRepositoryNotSet);
  const Repository& repo = req->repository();

  // Filled by one of the two branches below. An empty replicaPath afterwards means that the
  // database does not hold the repository and the client's path is kept.
  RouterNode node;
  std::string replicaPath;
  auto route = deps.Router->RouteRepositoryAccessor(stream.context(), repo.storage_name(), repo.relative_path(), false);
  if (route) {
    node = route->Node;
    replicaPath = route->ReplicaPath;
  } else if (Is(route.error(), datastore::ErrRepositoryNotFound)) {
    // A repository the database does not hold goes, under the client's
    // path, to any healthy node, which answers for it. A path under the
    // router's own root names a replica of some other repository, never
    // one of the client's.
    if (storages::IsKestraneRepository(storages::RepositoryMessage(repo))) {
      return structerr::NewInvalidArgument("relative path %q lies under the replica paths", repo.relative_path());
    }
    auto picked = deps.Router->RouteStorageAccessor(stream.context(), repo.storage_name());
    if (!picked) return picked.error();
    node = std::move(*picked);
  } else {
    return route.error();
  }

  // Copies the whole request, so the backup ID and other fields reach the node; only the
  // repository's storage and path are rewritten.
  BackupRepositoryRequest onNode = *req;
  onNode.mutable_repository()->set_storage_name(node.Storage);
  if (!replicaPath.empty()) onNode.mutable_repository()->set_relative_path(replicaPath);
  auto resp = NewRepositoryServiceClient(node.Connection).BackupRepository(stream.context(), onNode);
  // Returned without a prefix, so the client sees the node's code and message as the node gave
  // them.
  if (!resp) return resp.error();
  if (Error err = stream.SendMsg(*resp)) return err;
  return Error();
}

Error WalkReposHandler(const Dependencies& deps, rpc::ServerStream& stream) {
  auto req = receive<WalkReposRequest>(stream);
  if (!req) return req.error();
  if (req->storage_name().empty()) return invalid(storages::ErrStorageNotSet);

  // The full list is read before the first send, so a database failure comes before any path. A
  // failed send can still end the stream after some paths have gone out.
  auto paths = deps.RepositoryStore->ListRepositoryPaths(stream.context(), req->storage_name());
  if (!paths) return structerr::NewInternal("list repository paths: %w", paths.error());
  for (const std::string& path : *paths) {
    WalkReposResponse resp;
    resp.set_relative_path(path);
    if (Error err = stream.SendMsg(resp)) return structerr::NewInternal("send repository path: %w", err);
  }
  return Error();
}

void RegisterRepositoryHandlers(rpc::ServiceRegistrar& server, const Dependencies& deps) {
  // The handlers of this server share one copy.
  auto shared = std::make_shared<const Dependencies>(deps);
  // Each bound handler holds a reference to the shared copy, so the caller's deps may end once
  // registration returns. The handler is a plain function pointer, copied by value.
  auto bind = [shared](Error (*handler)(const Dependencies&, rpc::ServerStream&)) -> rpc::StreamHandler {
    return [shared, handler](rpc::ServerStream& stream) { return handler(*shared, stream); };
  };
  proxy::RegisterStreamHandlers(server, "ostrel.RepositoryService",
                                {{"RemoveRepository", bind(RemoveRepositoryHandler)},
                                 {"RepositoryExists", bind(RepositoryExistsHandler)},
                                 {"BackupRepository", bind(BackupRepositoryHandler)}});
  proxy::RegisterStreamHandlers(server, "ostrel.ObjectPoolService",
                                {{"DeleteObjectPool", bind(DeleteObjectPoolHandler)},
                                 {"GetObjectPool", bind(GetObjectPoolHandler)}});
  proxy::RegisterStreamHandlers(server, "ostrel.InternalOstrel", {{"WalkRepos", bind(WalkReposHandler)}});
}

}  // namespace ostrel::kestrane
