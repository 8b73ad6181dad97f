// The repository service: the RPCs that work on whole repositories
// (existence, creation, removal, reference writes, bundles, snapshots,
// custom hooks and the configuration file).
//
// One server record is built for every RPC server the process starts (each
// outside listener and the internal socket) from the shared dependency
// record; it holds only long-lived components owned elsewhere, so calls
// never share state through it. Each call validates its request's
// repository first, then builds a repository handle and runs Git as child
// processes that belong to the call. RPCs without a handler here answer
// Unimplemented.
//
// Thread safety: the record is immutable after NewServer; any number of
// calls may run at once.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_SERVER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_SERVER_H_

#include <memory>
#include <vector>

#include "internal/backup/backup.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/cgroups/cgroups.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/housekeeping/manager/manager.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/client/pool.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/ostrel/storage/counter/counter.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/streamcache/streamcache.h"
#include "internal/oxlune/tarvex/tarvex.h"
#include "internal/structerr/structerr.h"
#include "internal/unarycache/unarycache.h"
#include "repository.ostrel.h"

namespace ostrel::service::repository {

class server final : public RepositoryServiceServer {
 public:
  explicit server(const service::Dependencies& deps);

  Result<RepositoryExistsResponse> RepositoryExists(const Context& ctx, const RepositoryExistsRequest& request) override;
  Result<HasLocalBranchesResponse> HasLocalBranches(const Context& ctx, const HasLocalBranchesRequest& request) override;
  Result<ObjectFormatResponse> ObjectFormat(const Context& ctx, const ObjectFormatRequest& request) override;
  Result<RemoveRepositoryResponse> RemoveRepository(const Context& ctx, const RemoveRepositoryRequest& request) override;

  Result<WriteRefResponse> WriteRef(const Context& ctx, const WriteRefRequest& request) override;

  Result<CreateRepositoryResponse> CreateRepository(const Context& ctx, const CreateRepositoryRequest& request) override;
  Result<CreateRepositoryFromURLResponse> CreateRepositoryFromURL(
      const Context& ctx, const CreateRepositoryFromURLRequest& request) override;

  Error CreateBundle(const CreateBundleRequest& request, rpc::ServerWriter<CreateBundleResponse>& stream) override;
  Error CreateBundleFromRefList(
      rpc::ServerReaderWriter<CreateBundleFromRefListRequest, CreateBundleFromRefListResponse>& stream) override;
  Error CreateRepositoryFromBundle(
      rpc::ServerReader<CreateRepositoryFromBundleRequest, CreateRepositoryFromBundleResponse>& stream) override;
  Error FetchBundle(rpc::ServerReader<FetchBundleRequest, FetchBundleResponse>& stream) override;
  Result<GenerateBundleURIResponse> GenerateBundleURI(const Context& ctx,
                                                      const GenerateBundleURIRequest& request) override;

  Error GetSnapshot(const GetSnapshotRequest& request, rpc::ServerWriter<GetSnapshotResponse>& stream) override;
  Result<CreateRepositoryFromSnapshotResponse> CreateRepositoryFromSnapshot(
      const Context& ctx, const CreateRepositoryFromSnapshotRequest& request) override;
  Error GetConfig(const GetConfigRequest& request, rpc::ServerWriter<GetConfigResponse>& stream) override;
  Error GetCustomHooks(const GetCustomHooksRequest& request, rpc::ServerWriter<GetCustomHooksResponse>& stream) override;
  Error BackupCustomHooks(const BackupCustomHooksRequest& request,
                          rpc::ServerWriter<BackupCustomHooksResponse>& stream) override;
  Error SetCustomHooks(rpc::ServerReader<SetCustomHooksRequest, SetCustomHooksResponse>& stream) override;
  Error RestoreCustomHooks(rpc::ServerReader<RestoreCustomHooksRequest, RestoreCustomHooksResponse>& stream) override;

  // Queries over a revision's tree and history (raw_changes.cc, attributes.cc,
  // fast_export.cc, search.cc).
  Error GetRawChanges(const GetRawChangesRequest& request, rpc::ServerWriter<GetRawChangesResponse>& stream) override;
  Result<GetFileAttributesResponse> GetFileAttributes(const Context& ctx,
                                                      const GetFileAttributesRequest& request) override;
  Error GetInfoAttributes(const GetInfoAttributesRequest& request,
                          rpc::ServerWriter<GetInfoAttributesResponse>& stream) override;
  Result<FindMergeBaseResponse> FindMergeBase(const Context& ctx, const FindMergeBaseRequest& request) override;
  Error FastExport(const FastExportRequest& request, rpc::ServerWriter<FastExportResponse>& stream) override;
  Result<FsckResponse> Fsck(const Context& ctx, const FsckRequest& request) override;
  Error SearchFilesByContent(const SearchFilesByContentRequest& request,
                             rpc::ServerWriter<SearchFilesByContentResponse>& stream) override;
  Error SearchFilesByName(const SearchFilesByNameRequest& request,
                          rpc::ServerWriter<SearchFilesByNameResponse>& stream) override;

  // Archives of a tree (archive.cc).
  Error GetArchive(const GetArchiveRequest& request, rpc::ServerWriter<GetArchiveResponse>& stream) override;

  // Maintenance (optimize.cc).
  Result<OptimizeRepositoryResponse> OptimizeRepository(const Context& ctx,
                                                        const OptimizeRepositoryRequest& request) override;
  Result<PruneUnreachableObjectsResponse> PruneUnreachableObjects(
      const Context& ctx, const PruneUnreachableObjectsRequest& request) override;

  // Measurements (sizes.cc).
  Result<RepositorySizeResponse> RepositorySize(const Context& ctx, const RepositorySizeRequest& request) override;
  Result<GetObjectDirectorySizeResponse> GetObjectDirectorySize(const Context& ctx,
                                                                const GetObjectDirectorySizeRequest& request) override;
  Result<RepositoryInfoResponse> RepositoryInfo(const Context& ctx, const RepositoryInfoRequest& request) override;
  Error ObjectsSize(rpc::ServerReader<ObjectsSizeRequest, ObjectsSizeResponse>& stream) override;

  // Comparing replicas (checksum.cc).
  Result<CalculateChecksumResponse> CalculateChecksum(const Context& ctx,
                                                      const CalculateChecksumRequest& request) override;

  // Copying another server's replica (replicate.cc).
  Result<ReplicateRepositoryResponse> ReplicateRepository(const Context& ctx,
                                                          const ReplicateRepositoryRequest& request) override;

  // Fetching from a remote outside the system (fetch_remote.cc).
  Result<FetchRemoteResponse> FetchRemote(const Context& ctx, const FetchRemoteRequest& request) override;

  // Copying between repositories of the deployment (forks.cc).
  Result<CreateForkResponse> CreateFork(const Context& ctx, const CreateForkRequest& request) override;
  Result<FetchSourceBranchResponse> FetchSourceBranch(const Context& ctx,
                                                      const FetchSourceBranchRequest& request) override;
  // Licence detection (license.cc).
  Result<FindLicenseResponse> FindLicense(const Context& ctx, const FindLicenseRequest& request) override;
  // A record whose licence detection runs detector instead of the process's.
  static std::shared_ptr<server> withLicenseDetector(const service::Dependencies& deps,
                                                     std::shared_ptr<const tarvex::Detector> detector);

  // Server-side backups (backup.cc).
  Result<BackupRepositoryResponse> BackupRepository(const Context& ctx,
                                                    const BackupRepositoryRequest& request) override;
  Result<RestoreRepositoryResponse> RestoreRepository(const Context& ctx,
                                                      const RestoreRepositoryRequest& request) override;
  // A record whose backups run the managers newBackupManager makes instead
  // of those over the server's own repositories.
  static std::shared_ptr<server> withBackup(const service::Dependencies& deps,
                                            ::ostrel::backup::ManagerFactory newBackupManager);

 private:
  // The locator's ValidateRepository of the request's repository (none when
  // the request has none), its error unchanged.
  Error validateRepository(const Context& ctx, const ::ostrel::Repository* repo,
                           const std::vector<storages::ValidateRepositoryOption>& opts = {}) const;
  // The standard validation: InvalidArgument "%w" around the locator's
  // error, whose own code wins.
  template <typename Req>
  Error validate(const Context& ctx, const Req& request,
                 const std::vector<storages::ValidateRepositoryOption>& opts = {}) const {
    const ::ostrel::Repository* repo = request.has_repository() ? &request.repository() : nullptr;
    if (Error err = validateRepository(ctx, repo, opts)) return structerr::NewInvalidArgument("%w", err);
    return Error();
  }

  // The two names of each custom-hook operation.
  template <typename Req, typename Resp>
  Error getCustomHooks(const Req& request, rpc::ServerWriter<Resp>& stream);
  template <typename Req, typename Resp>
  Error setCustomHooks(rpc::ServerReader<Req, Resp>& stream);

  // Downloads the snapshot the request names and unpacks it into path.
  Error untarSnapshot(const Context& ctx, const std::string& path,
                      const CreateRepositoryFromSnapshotRequest& request) const;

  Error writeRef(const Context& ctx, const WriteRefRequest& request);
  Error updateRef(const Context& ctx, localrepo::Repo& repo, const WriteRefRequest& request);

  // Starts the clone of CreateRepositoryFromURL into path.
  Result<std::shared_ptr<command::Command>> cloneFromURLCommand(const Context& ctx, const std::string& url,
                                                               const std::string& resolvedAddress,
                                                               const std::string& path,
                                                               const std::string& authorizationHeader, bool mirror,
                                                               std::vector<gitcmd::CmdOpt> opts) const;

  // Writes the archive of the validated request into writer through the
  // archive cache: Git's archive of archivePath (or of the tree there when
  // the request elides it) without the excludes, piped through
  // compressArgs when there are any.
  Error handleArchive(const Context& ctx, std::shared_ptr<localrepo::Repo> repo, const GetArchiveRequest& request,
                      const std::string& format, const std::vector<std::string>& compressArgs,
                      const std::string& archivePath, const std::vector<std::string>& excludes, Writer& writer);

  // The checks of OptimizeRepository before its strategy is looked at.
  Error validateOptimizeRepositoryRequest(const Context& ctx, const OptimizeRepositoryRequest& request) const;
  // The offloading and rehydration strategies' checks and manager calls.
  Error offloadRepository(const Context& ctx, localrepo::Repo& repo);
  Error rehydrateRepository(const Context& ctx, localrepo::Repo& repo);

  // Replication (replicate.cc): a client of the repository service of the
  // server that holds storage, from the request's "ostrel-servers".
  Result<RepositoryServiceClient> newRepoClient(const Context& ctx, const std::string& storage) const;
  Result<git::ReferenceBackend> sourceReferenceBackend(const Context& ctx, RepositoryServiceClient& source,
                                                       const ::ostrel::Repository& repo) const;
  Error createReplica(const Context& ctx, const ReplicateRepositoryRequest& request,
                      const git::ReferenceBackend& backend, const std::string& path);
  Error extractSnapshot(const Context& ctx, const ::ostrel::Repository& source, const ::ostrel::Repository& target);
  Error syncGitconfig(const Context& ctx, const ReplicateRepositoryRequest& request);
  Error writeFile(const Context& ctx, const std::string& path, Reader& content);
  Error syncReferences(const Context& ctx, const ReplicateRepositoryRequest& request);
  Error fetchInternalRemote(const Context& ctx, localrepo::Repo& repo, const ::ostrel::Repository& source);
  Error syncCustomHooks(const Context& ctx, const ReplicateRepositoryRequest& request);

  // FetchRemote (fetch_remote.cc): the fetch and both reference
  // transactions, answering (tags changed, repository changed); the
  // remote's configuration handed to Git through its environment.
  Result<std::pair<bool, bool>> fetchRemoteAtomic(const Context& ctx, const FetchRemoteRequest& request);
  Error buildFetchRemoteConfig(const Context& ctx, localrepo::FetchOpts& opts, const FetchRemoteRequest& request) const;

  log::Logger logger_;
  std::shared_ptr<client::Pool> conns_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<transaction::Manager> txManager_;
  std::shared_ptr<gitcmd::CommandFactory> gitCmdFactory_;
  config::Cfg cfg_;
  // Server-side backups (backup.cc): both set, or the RPCs are not configured.
  std::shared_ptr<::ostrel::backup::Sink> backupSink_;
  std::shared_ptr<::ostrel::backup::Locator> backupLocator_;
  std::shared_ptr<catfile::Cache> catfileCache_;
  std::shared_ptr<manager::Manager> housekeepingManager_;
  std::shared_ptr<counter::RepositoryCounter> repositoryCounter_;
  localrepo::Factory localRepoFactory_;
  std::shared_ptr<cgroups::Manager> cgroupsManager_;
  std::shared_ptr<streamcache::Cache> archiveCache_;
  std::shared_ptr<bundleuri::GenerationManager> bundleURIManager_;

  // Licence detection (license.cc): the answer for the commit, uncached.
  Result<FindLicenseResponse> findLicense(const Context& ctx, localrepo::Repo& repo,
                                          const std::string& commitID) const;
  // The licence cache over findLicense; a failure to build it aborts.
  std::shared_ptr<unarycache::Cache<std::string, FindLicenseResponse>> newLicenseCache();
  std::shared_ptr<const tarvex::Detector> licenseDetector_ = tarvex::NewDetector();
  // Answers per repository and commit, at most 100.
  std::shared_ptr<unarycache::Cache<std::string, FindLicenseResponse>> licenseCache_ = newLicenseCache();

  // Backups and bundle URIs (backup.cc).
  Error validateBackupRepositoryRequest(const Context& ctx, const BackupRepositoryRequest& request) const;
  Error validateRestoreRepositoryRequest(const Context& ctx, const RestoreRepositoryRequest& request) const;
  // A fresh manager for one call.
  Result<std::unique_ptr<::ostrel::backup::Manager>> backupManager() const;
  // Managers over the server's own repositories (NewManagerLocal).
  static ::ostrel::backup::ManagerFactory localBackupManagers(const service::Dependencies& deps);
  ::ostrel::backup::ManagerFactory newBackupManager_;
};

// NotFound "invalid source repository": the source of a replication does not
// exist or is not a valid repository. Always returned unwrapped.
extern const Error ErrInvalidSourceRepository;

// The repository service of the server's shared components.
std::shared_ptr<server> NewServer(const service::Dependencies& deps);

// Deletes the remote "origin", and with it its remote-tracking references,
// from a freshly created repository, under the reference-transaction hook.
// Errors: "detecting object hash: %w", "remote cmd start: %w", "remote cmd
// wait: %w" (Git exits non-zero, e.g. without such a remote).
Error removeOriginInRepo(const Context& ctx, localrepo::Repo& repo);

}  // namespace ostrel::service::repository

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_SERVER_H_
