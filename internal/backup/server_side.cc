/*
 * Turns backup operations into calls on the server that holds the data. Create, Restore and
 * WriteBackupID copy the request's server, let setContextServerInfo complete it from the context,
 * dial it through the pool, fill an RPC message and wrap a failure under their own "server-side
 * ..." prefix. Reading the latest backup ID has no single target, so it walks the servers of the
 * context until one gives an ID or reports that it has none. Skips and missing markers become
 * ErrSkipped and ErrDoesntExist, which callers can test for without knowing gRPC codes.
 */
#include "internal/backup/server_side.h"

#include <string_view>
#include <vector>

#include "internal/backup/manager.h"
#include "internal/base/format.h"
#include "internal/git/reference_backend.h"
#include "internal/grpc/status/codes.h"
#include "internal/grpc/status/status.h"
#include "internal/structerr/structerr.h"
#include "backup.ostrel.h"
#include "repository.ostrel.h"

namespace ostrel::backup {
namespace {

// Whether the failure's status carries a detail of type Detail.
template <typename Detail>
bool hasDetail(const Error& err) {
  // Only the type name counts, not the detail's content. The name is fully qualified, so the
  // SkippedError of BackupRepositoryResponse and that of RestoreRepositoryResponse do not match
  // each other.
  const std::string& name = Detail::descriptor()->full_name();
  for (const auto& d : status::Convert(err).Details()) {
    if (d->GetTypeName() == name) return true;
  }
  return false;
}

}  // namespace

Error ServerSideAdapter::Create(const Context& ctx, const CreateRequest& request) {
  // A copy, because the request is const and the lookup fills in the address and token when the
  // request has neither. A token without an address is an error.
  storages::ServerInfo server = request.Server;
  if (Error err = setContextServerInfo(ctx, server, request.Repository.storage_name())) {
    return Errorf("server-side create: %w", err);
  }
  auto conn = pool_->Dial(ctx, server.Address, server.Token);
  if (!conn) return Errorf("server-side create: %w", conn.error());

  BackupRepositoryRequest rpc;
  *rpc.mutable_repository() = request.Repository;
  *rpc.mutable_vanity_repository() = request.VanityRepository;
  rpc.set_backup_id(request.BackupID);
  rpc.set_incremental(request.Incremental);
  rpc.set_latest_backup_id(request.LatestBackupID);
  rpc.set_path_prefix(request.PathPrefix);
  auto r = RepositoryServiceClient(*conn).BackupRepository(ctx, rpc);
  if (r) return Error();
  if (structerr::GRPCCode(r.error()) == codes::NotFound || hasDetail<BackupRepositoryResponse::SkippedError>(r.error())) {
    // %s keeps only the server's text: the result matches ErrSkipped but no longer carries the
    // code or details of the RPC's error.
    return Errorf("server-side create: %w: %s", ErrSkipped, r.error().Message());
  }
  return Errorf("server-side create: %w", r.error());
}

Error ServerSideAdapter::Restore(const Context& ctx, const RestoreRequest& request) {
  storages::ServerInfo server = request.Server;
  if (Error err = setContextServerInfo(ctx, server, request.Repository.storage_name())) {
    return Errorf("server-side restore: %w", err);
  }
  auto conn = pool_->Dial(ctx, server.Address, server.Token);
  if (!conn) return Errorf("server-side restore: %w", conn.error());

  ::ostrel::ReferenceBackend backend = REFERENCE_BACKEND_UNSPECIFIED;
  // Without a choice the field stays UNSPECIFIED. A backend that cannot be converted fails here,
  // before any RPC is sent.
  if (request.ReferenceBackend) {
    auto proto = git::ReferenceBackendToProto(*request.ReferenceBackend);
    if (!proto) return Errorf("server-side restore: %w", proto.error());
    backend = *proto;
  }
  RestoreRepositoryRequest rpc;
  *rpc.mutable_repository() = request.Repository;
  *rpc.mutable_vanity_repository() = request.VanityRepository;
  rpc.set_always_create(request.AlwaysCreate);
  rpc.set_backup_id(request.BackupID);
  rpc.set_use_latest(request.UseLatest);
  rpc.set_path_prefix(request.PathPrefix);
  rpc.set_reference_backend(backend);
  auto r = RepositoryServiceClient(*conn).RestoreRepository(ctx, rpc);
  if (r) return Error();
  // NotFound stays a failure here, unlike in Create: on a restore it can mean that the backup is
  // missing, and reporting that as a skip would hide it.
  if (hasDetail<RestoreRepositoryResponse::SkippedError>(r.error())) {
    return Errorf("server-side restore: %w: %s", ErrSkipped, r.error().Message());
  }
  return structerr::New("server-side restore: %w", r.error());
}

Error ServerSideAdapter::WriteBackupID(const Context& ctx, const WriteBackupIDRequest& request) {
  storages::ServerInfo server = request.Server;
  // There is no repository in this request; the storage name alone selects the server, and it is
  // sent along in the RPC too.
  if (Error err = setContextServerInfo(ctx, server, request.StorageName)) {
    return Errorf("server-side write backup id: %w", err);
  }
  auto conn = pool_->Dial(ctx, server.Address, server.Token);
  if (!conn) return Errorf("server-side write backup id: %w", conn.error());
  ::ostrel::WriteBackupIDRequest rpc;
  rpc.set_storage_name(request.StorageName);
  rpc.set_backup_id(request.BackupID);
  rpc.set_path_prefix(request.PathPrefix);
  if (auto r = BackupServiceClient(*conn).WriteBackupID(ctx, rpc); !r) {
    return structerr::New("server-side write backup id: %w", r.error());
  }
  return Error();
}

Result<std::string> ServerSideAdapter::ReadLatestBackupID(const Context& ctx, const std::string& prefix) {
  auto servers = storages::ExtractOstrelServers(ctx);
  if (!servers) {
    return std::unexpected(Errorf("server-side read latest backup id: extract ostrel servers: %w", servers.error()));
  }
  // Metadata can be readable and still name no server, as the JSON text null does. Without this
  // check the loop would not run and the joined error would give no cause.
  if (servers->empty()) {
    return std::unexpected(NewError("server-side read latest backup id: no ostrel servers found in context"));
  }
  // The map is ordered by storage name, byte by byte.
  std::vector<Error> failures;
  for (const auto& [storage, server] : *servers) {
    Result<std::string> id = readLatestBackupID(ctx, server, storage, prefix);
    // Failures collected so far are dropped once a server answers: with a unavailable and b
    // holding "id8", the result is plain "id8".
    if (id) return id;
    // One storage without a marker ends the search.
    if (Is(id.error(), ErrDoesntExist)) return id;
    // Any other failure, a failed dial included, is noted under its storage and the next server is
    // tried.
    failures.push_back(structerr::New("storage %q: %w", storage, id.error()));
  }
  // Reached only when every server failed for some reason other than a missing marker.
  return std::unexpected(structerr::New("server-side read latest backup id: %w", Join(failures)));
}

Result<std::string> ServerSideAdapter::readLatestBackupID(const Context& ctx, const storages::ServerInfo& server,
                                                          const std::string& storage, const std::string& prefix) {
  auto conn = pool_->Dial(ctx, server.Address, server.Token);
  if (!conn) return std::unexpected(conn.error());
  ReadLatestBackupIDRequest rpc;
  rpc.set_storage_name(storage);
  rpc.set_path_prefix(prefix);
  auto r = BackupServiceClient(*conn).ReadLatestBackupID(ctx, rpc);
  if (!r) {
    // Replaced rather than wrapped, so that the loop in ReadLatestBackupID recognises it and its
    // caller receives ErrDoesntExist itself, without a prefix.
    if (structerr::GRPCCode(r.error()) == codes::NotFound) return std::unexpected(ErrDoesntExist);
    // Left bare: the public method adds the storage name and the prefix.
    return std::unexpected(r.error());
  }
  return r->backup_id();
}

}  // namespace ostrel::backup
