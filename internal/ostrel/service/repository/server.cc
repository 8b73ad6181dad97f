/*
 * Builds the record of shared components behind the repository service and answers its short
 * calls: whether a repository exists, whether it has branches, which object format it uses, and
 * its removal. Each of these calls checks the request's repository through the locator first and
 * returns at the first error. RepositoryExists calls validateRepository itself because it must
 * tell the locator's errors apart; the others go through validate.
 */
#include "internal/ostrel/service/repository/server.h"

#include "internal/git/object_id.h"
#include "internal/ostrel/repoutil/remove.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::repository {

// Dependencies without an archive cache get the null cache, so users of archiveCache_ need no
// special case. The licence detector and its cache have their initializers in the class; by
// declaration order they run after bundleURIManager_ and before newBackupManager_, so
// newLicenseCache must not use the latter.
server::server(const service::Dependencies& deps)
    : logger_(deps.Logger),
      conns_(deps.ClientPool),
      locator_(deps.StorageLocator),
      txManager_(deps.TransactionManager),
      gitCmdFactory_(deps.GitCmdFactory),
      cfg_(deps.Cfg),
      backupSink_(deps.BackupSink),
      backupLocator_(deps.BackupLocator),
      catfileCache_(deps.CatfileCache),
      housekeepingManager_(deps.HousekeepingManager),
      repositoryCounter_(deps.RepositoryCounter),
      localRepoFactory_(deps.LocalRepositoryFactory),
      cgroupsManager_(deps.CgroupsManager),
      archiveCache_(deps.ArchiveCache ? deps.ArchiveCache : streamcache::NewNullCache()),
      bundleURIManager_(deps.BundleURIManager),
      newBackupManager_(localBackupManagers(deps)) {}

std::shared_ptr<server> NewServer(const service::Dependencies& deps) { return std::make_shared<server>(deps); }

Error server::validateRepository(const Context& ctx, const ::ostrel::Repository* repo,
                                 const std::vector<storages::ValidateRepositoryOption>& opts) const {
  // A request without a repository still goes to the locator, which then decides the error for it.
  if (repo == nullptr) return locator_->ValidateRepository(ctx, nullptr, opts);
  const storages::RepositoryMessage message(*repo);
  return locator_->ValidateRepository(ctx, &message, opts);
}

Result<RepositoryExistsResponse> server::RepositoryExists(const Context& ctx,
                                                          const RepositoryExistsRequest& request) {
  RepositoryExistsResponse response;
  const ::ostrel::Repository* repo = request.has_repository() ? &request.repository() : nullptr;
  if (Error err = validateRepository(ctx, repo)) {
    // These two errors are the answer "no", not a failed call: a missing path and a directory that
    // is no repository both give exists = false. Other errors, such as an unknown storage, go back
    // to the client.
    if (Is(err, storages::ErrRepositoryNotFound) || Is(err, storages::ErrRepositoryNotValid)) {
      response.set_exists(false);
      return response;
    }
    return std::unexpected(err);
  }
  response.set_exists(true);
  return response;
}

Result<HasLocalBranchesResponse> server::HasLocalBranches(const Context& ctx,
                                                          const HasLocalBranchesRequest& request) {
  if (Error err = validate(ctx, request)) return std::unexpected(err);
  Result<bool> has = localRepoFactory_.Build(request.repository())->HasBranches(ctx);
  if (!has) return std::unexpected(structerr::NewInternal("%w", has.error()));
  HasLocalBranchesResponse response;
  response.set_value(*has);
  return response;
}

Result<ObjectFormatResponse> server::ObjectFormat(const Context& ctx, const ObjectFormatRequest& request) {
  if (Error err = validate(ctx, request)) return std::unexpected(err);
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  const storages::RepositoryMessage message(request.repository());
  // Only the error counts here, the path is dropped: a path the locator cannot give ends the call
  // before Git is asked for the object format.
  if (Result<std::string> path = locator_->GetRepoPath(ctx, &message); !path) {
    return std::unexpected(structerr::New("%w", path.error()));
  }
  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return std::unexpected(structerr::New("detecting object hash: %w", hash.error()));
  ObjectFormatResponse response;
  response.set_format(hash->ProtoFormat);
  return response;
}

Result<RemoveRepositoryResponse> server::RemoveRepository(const Context& ctx,
                                                          const RemoveRepositoryRequest& request) {
  if (Error err = validate(ctx, request)) return std::unexpected(err);
  const storages::RepositoryMessage message(request.repository());
  if (Error err = repoutil::Remove(ctx, logger_, *locator_, *txManager_, *repositoryCounter_, message)) {
    return std::unexpected(err);
  }
  return RemoveRepositoryResponse();
}

}  // namespace ostrel::service::repository
