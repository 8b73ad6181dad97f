/*
 * Serves the calls that work on a whole storage: two walk its repositories on disk, two write and
 * read the pool metadata store, and one queries the platform. The walks send their responses from
 * inside the walk's callback, so results leave while the walk still runs. The two calls that read
 * a stream do the opposite: they gather messages in locals until the client ends its side, and act
 * only then. Between calls nothing is kept here but the dependencies set by the constructor, and
 * two of those, the store and the platform client, may be null.
 */
#include "internal/ostrel/service/internalostrel/server.h"

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/git/stats/stats.h"
#include "internal/ostrel/storage/walk/walk.h"
#include "internal/sqlite/time.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::internalostrel {
namespace {

// Built once on first use; the store calls return copies, so clients get the same code and text
// from either.
const Error& errNoPoolStore() {
  static const Error err = structerr::NewFailedPrecondition("pool metadata store not configured");
  return err;
}

}  // namespace

server::server(const service::Dependencies& deps)
    : logger_(deps.Logger),
      locator_(deps.StorageLocator),
      poolStore_(deps.PoolMetadataStore),
      wendexClient_(deps.WendexClient) {}

std::shared_ptr<server> NewServer(const service::Dependencies& deps) { return std::make_shared<server>(deps); }

// The storage is looked up before the walk starts, so an unknown name fails with no response sent.
Error server::WalkRepos(const WalkReposRequest& req, rpc::ServerWriter<WalkReposResponse>& stream) {
  // An unknown storage is NotFound, whatever code the locator gives it.
  if (Result<std::string> root = locator_->GetStorageByName(stream.context(), req.storage_name()); !root) {
    // The locator's error goes in as text, not wrapped, so its own code does not travel with it.
    return structerr::NewNotFound("looking up storage: %s", root.error().Message());
  }
  Error err = walk::FindRepositories(
      stream.context(), *locator_, req.storage_name(), [&](std::string_view rel, const struct stat& info) {
        WalkReposResponse response;
        response.set_relative_path(std::string(rel));
        response.mutable_modification_time()->set_seconds(info.st_mtim.tv_sec);
        // The nanosecond part stays below one billion, so it fits in 32 bits.
        response.mutable_modification_time()->set_nanos(static_cast<int32_t>(info.st_mtim.tv_nsec));
        return stream.Send(response);
      });
  return err ? structerr::NewInternal("%w", err) : Error();
}

// Answers with one message per repository that borrows objects from a valid pool. Members of
// broken pools are not sent but go to the store, if there is one.
Error server::ScanPoolMetadata(const ScanPoolMetadataRequest& req,
                               rpc::ServerWriter<ScanPoolMetadataResponse>& stream) {
  const Context& ctx = stream.context();
  const std::string& storage = req.storage_name();
  Result<std::string> storagePath = locator_->GetStorageByName(ctx, storage);
  if (!storagePath) return structerr::NewInvalidArgument("get storage: %w", storagePath.error());

  std::set<std::string> broken;  // pool disk paths found broken in this call
  Error err = walk::FindRepositories(ctx, *locator_, storage, [&](std::string_view relView, const struct stat&) {
    const std::string rel(relView);
    Result<stats::AlternatesInfo> alternates = stats::AlternatesInfoForRepository(filepath::Join(*storagePath, rel));
    if (!alternates) return Errorf("read alternates for %q: %w", rel, alternates.error());
    // Without an alternate object directory a repository uses no pool, so it is skipped.
    if (!alternates->Exists || alternates->ObjectDirectories.empty()) return Error();

    // Just the first object directory is taken as the pool's. With a storage at "/s", the entry
    // "/s/pools/p.git/objects" has the parent "/s/pools/p.git", which becomes the disk path
    // "pools/p.git".
    const std::string poolDir = filepath::Dir(alternates->AbsoluteObjectDirectories().front());
    Result<std::string> diskPath = filepath::Rel(*storagePath, poolDir);
    if (!diskPath) return Errorf("compute relative path for pool %q (repo %q): %w", poolDir, rel, diskPath.error());

    // The set is asked first, so a pool found broken for one member is not validated again for the
    // next.
    if (!broken.contains(*diskPath) && !storages::ValidateGitDirectory(poolDir)) {
      ScanPoolMetadataResponse response;
      response.set_relative_path(rel);
      response.set_pool_disk_path(*diskPath);
      return stream.Send(response);
    }
    // Reached for each member of a broken pool: inserting the path again changes nothing, but the
    // record below is made per member.
    broken.insert(*diskPath);
    if (poolStore_) {
      // A failed record is only logged, so trouble with the store does not stop the scan.
      if (Error recordErr = poolStore_->RecordBrokenPool(ctx, storage, rel, *diskPath)) {
        logger_.WithError(recordErr)
            .WithField("storage", storage)
            .WithField("pool_member", rel)
            .WithField("pool", *diskPath)
            .WarnContext(ctx, "failed to record broken pool");
      }
    }
    return Error();
  });
  return err ? structerr::NewInternal("%w", err) : Error();
}

// Collects the whole stream before writing, so an error while receiving leaves the store
// untouched. A stream without messages succeeds and writes nothing.
Error server::StorePoolMetadata(rpc::ServerReader<StorePoolMetadataRequest, StorePoolMetadataResponse>& stream) {
  if (!poolStore_) return errNoPoolStore();

  std::string storage;
  bool first = true;
  std::map<std::string, relational::PoolMetadata> pools;
  for (;;) {
    Result<StorePoolMetadataRequest> req = stream.Recv();
    if (!req) {
      if (Is(req.error(), ErrEOF)) break;
      return structerr::NewInternal("receive: %w", req.error());
    }
    // Only the first message has to name the storage; its name holds for all pools of the stream.
    if (first) {
      storage = req->storage_name();
      if (storage.empty()) return structerr::NewInvalidArgument("storage_name is required");
      first = false;
    }
    // Messages for one pool may come scattered through the stream; the map joins them under the
    // path exactly as sent.
    auto [it, added] = pools.try_emplace(req->pool_disk_path());
    relational::PoolMetadata& pool = it->second;
    if (added) {
      pool.DiskPath = req->pool_disk_path();
      pool.StorageNode = storage;
      pool.UpdatedAt = sqlite::Now();
    }
    pool.Members.push_back(req->relative_path());
    // If several messages mark an upstream for the same pool, the last one wins.
    if (req->is_upstream()) pool.Upstream = req->relative_path();
  }

  if (!pools.empty()) {
    if (Error err = poolStore_->StorePoolData(stream.context(), storage, pools)) {
      return structerr::NewInternal("store pool data: %w", err);
    }
  }
  return stream.SendAndClose(StorePoolMetadataResponse());
}

// Sends the disk path alone; members and upstream stay in the store.
Error server::ListPoolMetadata(const ListPoolMetadataRequest& req,
                               rpc::ServerWriter<ListPoolMetadataResponse>& stream) {
  if (!poolStore_) return errNoPoolStore();
  Error err = poolStore_->ForEachPoolByStorage(
      stream.context(), req.storage_name(), [&](const relational::PoolMetadata& pool) -> Error {
        ListPoolMetadataResponse response;
        response.set_pool_disk_path(pool.DiskPath);
        if (Error sendErr = stream.Send(response)) return structerr::NewInternal("send: %w", sendErr);
        return nullptr;
      });
  return err ? structerr::NewInternal("list pools: %w", err) : Error();
}

Error server::ListPoolUpstreams(
    rpc::ServerReaderWriter<ListPoolUpstreamsRequest, ListPoolUpstreamsResponse>& stream) {
  const Context& ctx = stream.context();
  Result<ListPoolUpstreamsRequest> first = stream.Recv();
  if (!first) return structerr::NewInvalidArgument("receive request: %w", first.error());
  const std::string storage = first->storage_name();
  if (storage.empty()) return structerr::NewInvalidArgument("storage name is required");

  // Paths without one trailing ".git", in the order they first came, each
  // with the path as the client first gave it.
  std::vector<std::string> normalized;
  std::unordered_map<std::string, std::string> given;
  const auto collect = [&](const ListPoolUpstreamsRequest& req) {
    for (const std::string& path : req.pool_disk_paths()) {
      std::string key = path.ends_with(".git") ? path.substr(0, path.size() - 4) : path;
      // The key is copied into the map before it is moved into the list, and a repeated path
      // enters neither.
      if (given.try_emplace(key, path).second) normalized.push_back(std::move(key));
    }
  };
  collect(*first);
  for (;;) {
    Result<ListPoolUpstreamsRequest> next = stream.Recv();
    if (!next) {
      if (Is(next.error(), ErrEOF)) break;
      return structerr::NewInvalidArgument("receive pool disk paths: %w", next.error());
    }
    collect(*next);
  }

  ListPoolUpstreamsResponse response;
  // A missing client matters only when there are paths to ask about; an empty request still gets
  // its answer.
  if (!normalized.empty() && !wendexClient_) {
    return structerr::NewInternal("query Wendex: %w", NewError("no internal API client"));
  }
  for (size_t start = 0; start < normalized.size(); start += kUpstreamBatchSize) {
    // With 1,001 paths the batches cover 0 to 499, 500 to 999 and the single path 1000; the min
    // keeps the last one inside the list.
    const std::vector<std::string> batch(
        normalized.begin() + start, normalized.begin() + std::min(normalized.size(), start + kUpstreamBatchSize));
    Result<std::optional<wendex::ObjectPoolMembersMap>> members =
        wendexClient_->ObjectPoolMembers(ctx, batch, storage, /*upstream_only=*/true);
    if (!members) return structerr::NewInternal("query Wendex: %w", members.error());
    if (!members->has_value()) continue;
    for (const auto& [diskPath, poolMembers] : **members) {
      // A pool gets an upstream only if the platform names exactly one member and that member is
      // public.
      if (poolMembers.size() != 1 || !poolMembers.front().Public) continue;
      // Answers are matched by the path without ".git" and returned under the client's own
      // spelling.
      auto it = given.find(diskPath);
      if (it == given.end()) continue;
      (*response.mutable_upstreams())[it->second] = poolMembers.front().RelativePath;
    }
  }
  // One response carries the results of all batches, and is sent even when it is empty.
  if (Error err = stream.Send(response)) return structerr::NewInternal("send response: %w", err);
  return nullptr;
}

}  // namespace ostrel::service::internalostrel
