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

Error invalid(const Error& sentinel) { return structerr::NewInvalidArgument("%w", sentinel); }

}  // namespace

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

Error WalkReposHandler(const Dependencies& deps, rpc::ServerStream& stream) {
  auto req = receive<WalkReposRequest>(stream);
  if (!req) return req.error();
  if (req->storage_name().empty()) return invalid(storages::ErrStorageNotSet);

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
  auto bind = [shared](Error (*handler)(const Dependencies&, rpc::ServerStream&)) -> rpc::StreamHandler {
    return [shared, handler](rpc::ServerStream& stream) { return handler(*shared, stream); };
  };
  proxy::RegisterStreamHandlers(server, "ostrel.RepositoryService",
                                {{"RepositoryExists", bind(RepositoryExistsHandler)}});
  proxy::RegisterStreamHandlers(server, "ostrel.InternalOstrel", {{"WalkRepos", bind(WalkReposHandler)}});
}

}  // namespace ostrel::kestrane
