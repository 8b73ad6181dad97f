/*
 * Answers questions about a repository on another server by calling that server. New picks the
 * server from the request's metadata and takes a connection from the pool; the methods then copy
 * repo_ into a request message and send it over conn_. ResolveRevision also goes through
 * ObjectHash, whose answer is kept in the handle, to turn the returned hex text into an object ID.
 */
#include "internal/git/remoterepo/remoterepo.h"

#include "commit.ostrel.h"
#include "internal/ostrel/storage/servers.h"
#include "ref.ostrel.h"
#include "repository.ostrel.h"

namespace ostrel::remoterepo {

Result<std::unique_ptr<Repo>> New(const Context& ctx, const ::ostrel::Repository& repo, client::Pool& pool) {
  auto server = storages::ExtractOstrelServer(ctx, repo.storage_name());
  if (!server) return std::unexpected(Errorf("remote repository: %w", server.error()));
  auto conn = pool.Dial(ctx, server->Address, server->Token);
  if (!conn) return std::unexpected(Errorf("dial: %w", conn.error()));
  // The constructor is private and open to New as a friend, which std::make_unique is not.
  return std::unique_ptr<Repo>(new Repo(repo, std::move(*conn)));
}

Result<git::ObjectHash> Repo::ObjectHash(const Context& ctx) {
  // A failed lookup returns normally from the lambda, so the flag is set and the error stays for
  // later callers; there is no retry.
  std::call_once(detectObjectHashOnce_, [&] {
    ObjectFormatRequest req;
    *req.mutable_repository() = repo_;
    auto resp = RepositoryServiceClient(conn_).ObjectFormat(ctx, req);
    if (!resp) {
      objectHashErr_ = resp.error();
      return;
    }
    auto hash = git::ObjectHashByProto(resp->format());
    if (!hash) {
      objectHashErr_ = hash.error();
      return;
    }
    objectHash_ = *hash;
  });
  // call_once makes the finished lookup visible to each caller that returns from it, and nothing
  // writes these members afterwards, so they are read without a lock.
  if (objectHashErr_) return std::unexpected(objectHashErr_);
  return objectHash_;
}

Result<git::ObjectID> Repo::ResolveRevision(const Context& ctx, const git::Revision& revision) {
  FindCommitRequest req;
  *req.mutable_repository() = repo_;
  req.set_revision(revision.String());
  auto resp = CommitServiceClient(conn_).FindCommit(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  // A missing commit and an empty ID both count as not found. Testing this first spares an unknown
  // revision the object format call.
  if (!resp->has_commit() || resp->commit().id().empty()) return std::unexpected(git::ErrReferenceNotFound);

  auto hash = ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));
  auto oid = hash->FromHex(resp->commit().id());
  if (!oid) return std::unexpected(Errorf("parsing object ID: %w", oid.error()));
  return *oid;
}

Result<bool> Repo::HasBranches(const Context& ctx) {
  HasLocalBranchesRequest req;
  *req.mutable_repository() = repo_;
  auto resp = RepositoryServiceClient(conn_).HasLocalBranches(ctx, req);
  if (!resp) return std::unexpected(Errorf("has local branches: %w", resp.error()));
  return resp->value();
}

// Serves both public methods, which differ only in head_only.
Result<git::ReferenceName> Repo::defaultBranch(const Context& ctx, bool head_only) {
  FindDefaultBranchNameRequest req;
  *req.mutable_repository() = repo_;
  req.set_head_only(head_only);
  auto resp = RefServiceClient(conn_).FindDefaultBranchName(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  return git::ReferenceName(resp->name());
}

Result<git::ReferenceName> Repo::GetDefaultBranch(const Context& ctx) { return defaultBranch(ctx, false); }

Result<git::ReferenceName> Repo::HeadReference(const Context& ctx) { return defaultBranch(ctx, true); }

}  // namespace ostrel::remoterepo
