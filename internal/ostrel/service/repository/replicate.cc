// ReplicateRepository: makes the request's repository a copy of a source
// repository on another server. A missing target (or a directory that is
// not a repository) is first created from the source's snapshot; then the
// configuration file, the references and objects (a Git fetch through the
// internal SSH transport) and the custom hooks are brought up to date, in
// that order. Every exchange with the source goes through the source
// server's RPCs; this server never reads the source's files.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/git/gitcmd/execution_environment.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/localrepo/fetch.h"
#include "internal/git/reference.h"
#include "internal/git/reference_backend.h"
#include "internal/git/remoterepo/remoterepo.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/repoutil/create.h"
#include "internal/ostrel/repoutil/custom_hooks.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/ostrel/service/repository/stream_chunks.h"
#include "internal/ostrel/service/repository/tar_extract.h"
#include "internal/ostrel/storage/metadata.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/ostrel/transaction/voting.h"
#include "internal/safe/locking_file_writer.h"
#include "internal/structerr/structerr.h"
#include "internal/tempdir/tempdir.h"

namespace ostrel::service::repository {

const Error ErrInvalidSourceRepository = structerr::NewNotFound("invalid source repository");

namespace {

// A reader over the data of a server stream's responses, until its end.
template <typename Resp>
messageReader responseData(rpc::ClientReader<Resp>& stream) {
  return messageReader([&stream]() -> Result<std::string> {
    Result<Resp> next = stream.Recv();
    if (!next) return std::unexpected(next.error());
    return std::move(*next->mutable_data());
  });
}

}  // namespace

Result<RepositoryServiceClient> server::newRepoClient(const Context& ctx, const std::string& storage) const {
  Result<storages::ServerInfo> info = storages::ExtractOstrelServer(ctx, storage);
  if (!info) return std::unexpected(info.error());
  Result<std::shared_ptr<rpc::ClientConn>> conn = conns_->Dial(ctx, info->Address, info->Token);
  if (!conn) return std::unexpected(conn.error());
  return RepositoryServiceClient(*conn);
}

Result<ReplicateRepositoryResponse> server::ReplicateRepository(const Context& rpcCtx,
                                                                const ReplicateRepositoryRequest& request) {
  if (Error err = validate(rpcCtx, request, {storages::WithSkipRepositoryExistenceCheck()})) {
    return std::unexpected(err);
  }
  if (!request.has_source()) {
    return std::unexpected(structerr::NewInvalidArgument("%w", NewError("source repository cannot be empty")));
  }
  if (request.repository().storage_name() == request.source().storage_name()) {
    return std::unexpected(
        structerr::NewInvalidArgument("%w", NewError("repository and source have the same storage")));
  }

  Result<RepositoryServiceClient> source = newRepoClient(rpcCtx, request.source().storage_name());
  if (!source) return std::unexpected(structerr::NewInternal("new client: %w", source.error()));
  RepositoryExistsRequest existsRequest;
  *existsRequest.mutable_repository() = request.source();
  Result<RepositoryExistsResponse> exists = source->RepositoryExists(rpcCtx, existsRequest);
  if (!exists) return std::unexpected(structerr::NewInternal("checking for repo existence: %w", exists.error()));
  if (!exists->exists()) return std::unexpected(ErrInvalidSourceRepository);

  Result<git::ReferenceBackend> backend = sourceReferenceBackend(rpcCtx, *source, request.source());
  if (!backend) {
    if (status::Code(backend.error()) == codes::FailedPrecondition) {
      return std::unexpected(ErrInvalidSourceRepository);
    }
    return std::unexpected(structerr::NewInternal("source reference backend: %w", backend.error()));
  }
  Context ctx = rpcCtx;
  if (*backend == git::ReferenceBackendMVCC) ctx = gitcmd::ContextWithReferenceBackend(ctx, *backend);

  // Only a target that is missing, or a directory that is not a
  // repository, is (re)built; any other failure to look at it is returned,
  // and nothing is moved.
  if (Error err = validateRepository(ctx, &request.repository())) {
    if (!Is(err, storages::ErrRepositoryNotFound) && !Is(err, storages::ErrRepositoryNotValid)) {
      return std::unexpected(structerr::NewInternal("%w", err));
    }
    const storages::RepositoryMessage target(request.repository());
    Result<std::string> path = locator_->GetRepoPath(ctx, &target, {storages::WithRepositoryVerificationSkipped()});
    if (!path) return std::unexpected(structerr::NewInternal("%w", path.error()));
    if (Error createErr = createReplica(ctx, request, *backend, *path)) {
      if (Is(createErr, ErrInvalidSourceRepository)) return std::unexpected(ErrInvalidSourceRepository);
      return std::unexpected(structerr::NewInternal("%w", createErr));
    }
  }

  // The update steps carry the caller's metadata to the source server, less
  // the partitioning hint that names this server's side.
  const Context updateCtx = metadata::IncomingToOutgoing(storages::ContextWithoutPartitioningHint(ctx));
  Error err = syncGitconfig(updateCtx, request);
  if (!err) err = syncReferences(updateCtx, request);
  if (!err) err = syncCustomHooks(updateCtx, request);
  if (err) return std::unexpected(structerr::NewInternal("replicating repository: %w", err));
  return ReplicateRepositoryResponse();
}

Result<git::ReferenceBackend> server::sourceReferenceBackend(const Context& ctx, RepositoryServiceClient& source,
                                                             const ::ostrel::Repository& repo) const {
  RepositoryInfoRequest request;
  *request.mutable_repository() = repo;
  Result<RepositoryInfoResponse> info = source.RepositoryInfo(ctx, request);
  if (!info) return std::unexpected(Errorf("repository info: %w", info.error()));
  switch (info->references().reference_backend()) {
    case REFERENCE_BACKEND_FILES:
      return git::ReferenceBackendFiles;
    case REFERENCE_BACKEND_REFTABLE:
      return git::ReferenceBackendReftables;
    case REFERENCE_BACKEND_MVCC:
      return git::ReferenceBackendMVCC;
    default:
      return std::unexpected(NewError("unknown reference backend"));
  }
}

Error server::createReplica(const Context& ctx, const ReplicateRepositoryRequest& request,
                            const git::ReferenceBackend& backend, const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Errorf("target is not a directory: %q", path);
    Result<tempdir::Dir> aside = tempdir::NewWithoutContext(request.repository().storage_name(), logger_, *locator_);
    if (!aside) return aside.error();
    const std::string to = filepath::Join(aside->Path(), filepath::Base(path));
    if (::rename(path.c_str(), to.c_str()) != 0) {
      return Errorf("error deleting invalid repo: %w", SyscallError("rename " + path, errno));
    }
    logger_.WithField("repo_path", path).WarnContext(ctx, "removed invalid repository");
  } else if (errno != ENOENT) {
    return Errorf("stat target: %w", SyscallError("lstat " + path, errno));
  }

  auto seed = [&](const ::ostrel::Repository& temp) -> Error {
    if (Error err = extractSnapshot(ctx, request.source(), temp)) return Errorf("extracting snapshot: %w", err);
    return Error();
  };
  const storages::RepositoryMessage target(request.repository());
  if (Error err = repoutil::Create(ctx, logger_, locator_, gitCmdFactory_, catfileCache_, *txManager_,
                                   *repositoryCounter_, target, seed, {repoutil::WithReferenceBackend(backend)})) {
    return Errorf("could not create repository from snapshot: %w", Errorf("creating repository: %w", err));
  }
  return Error();
}

Error server::extractSnapshot(const Context& ctx, const ::ostrel::Repository& source,
                              const ::ostrel::Repository& target) {
  Result<RepositoryServiceClient> client = newRepoClient(ctx, source.storage_name());
  if (!client) return Errorf("new client: %w", client.error());
  GetSnapshotRequest request;
  *request.mutable_repository() = source;
  Result<rpc::ClientReader<GetSnapshotResponse>> stream = client->GetSnapshot(ctx, request);
  if (!stream) return Errorf("get snapshot: %w", stream.error());

  Result<GetSnapshotResponse> first = stream->Recv();
  if (!first) {
    const codes::Code code = status::Code(first.error());
    const std::string message = status::Convert(first.error()).message();
    if ((code == codes::NotFound && (message.find("GetRepoPath: not a git repository:") != std::string::npos ||
                                     message.find(storages::ErrRepositoryNotFound.Message()) != std::string::npos)) ||
        (code == codes::FailedPrecondition &&
         message.find(storages::ErrRepositoryNotValid.Message()) != std::string::npos)) {
      return ErrInvalidSourceRepository;
    }
    return Errorf("first snapshot read: %w", first.error());
  }
  bool firstTaken = false;
  messageReader archive([&]() -> Result<std::string> {
    if (!firstTaken) {
      firstTaken = true;
      return std::move(*first->mutable_data());
    }
    Result<GetSnapshotResponse> next = stream->Recv();
    if (!next) return std::unexpected(next.error());
    return std::move(*next->mutable_data());
  });

  const storages::RepositoryMessage message(target);
  Result<std::string> path = locator_->GetRepoPath(ctx, &message, {storages::WithRepositoryVerificationSkipped()});
  if (!path) return Errorf("target path: %w", path.error());
  if (Error err = extractTarToDirectory(ctx, logger_, archive, *path)) return Errorf("extract tar: %w", err);
  return Error();
}

Error server::syncGitconfig(const Context& ctx, const ReplicateRepositoryRequest& request) {
  Result<RepositoryServiceClient> client = newRepoClient(ctx, request.source().storage_name());
  if (!client) return client.error();
  const storages::RepositoryMessage target(request.repository());
  Result<std::string> path = locator_->GetRepoPath(ctx, &target);
  if (!path) return path.error();
  GetConfigRequest configRequest;
  *configRequest.mutable_repository() = request.source();
  Result<rpc::ClientReader<GetConfigResponse>> stream = client->GetConfig(ctx, configRequest);
  if (!stream) return stream.error();
  messageReader config = responseData(*stream);
  if (Error err = writeFile(ctx, filepath::Join(*path, "config"), config)) {
    return Errorf("synchronizing gitconfig: %w", err);
  }
  return Error();
}

Error server::writeFile(const Context& ctx, const std::string& path, Reader& content) {
  if (Error err = os::MkdirAll(filepath::Dir(path), 0700)) return err;
  Result<std::unique_ptr<safe::LockingFileWriter>> writer =
      safe::NewLockingFileWriter(path, {.Mode = 0400, .SeedFromTarget = false});
  if (!writer) return Errorf("creating file writer: %w", writer.error());
  Error err;
  if (Result<int64_t> copied = Copy(**writer, content); !copied) err = copied.error();
  if (!err) err = transaction::CommitLockedFile(ctx, *txManager_, **writer);
  if (Error closeErr = (*writer)->Close(); closeErr && !err) err = closeErr;
  return err;
}

Error server::syncReferences(const Context& ctx, const ReplicateRepositoryRequest& request) {
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  if (Error err = fetchInternalRemote(ctx, *repo, request.source())) {
    return Errorf("synchronizing references: %w", Errorf("fetch internal remote: %w", err));
  }
  return Error();
}

Error server::fetchInternalRemote(const Context& ctx, localrepo::Repo& repo, const ::ostrel::Repository& source) {
  Result<std::unique_ptr<remoterepo::Repo>> remote = remoterepo::New(ctx, source, *conns_);
  if (!remote) return structerr::NewInternal("%w", remote.error());
  Result<git::ReferenceName> head = (*remote)->HeadReference(ctx);
  if (!head) return structerr::NewInternal("getting remote default branch: %w", head.error());
  bool unborn = false;
  if (Result<git::ObjectID> oid = (*remote)->ResolveRevision(ctx, head->Revision()); !oid) {
    if (!Is(oid.error(), git::ErrReferenceNotFound)) {
      return structerr::NewInternal("error calling the remote repo to resolve HEAD reference: %w", oid.error());
    }
    unborn = true;
  }

  StringWriter stderrBuf;
  localrepo::FetchOpts opts;
  opts.Prune = true;
  opts.Tags = localrepo::FetchOptsTagsNone;
  opts.Stderr = &stderrBuf;
  opts.CommandOptions = {
      gitcmd::WithConfig({{"fetch.negotiationAlgorithm", "skipping"}, {"fetch.fsckObjects", "false"}})};
  if (Error err = repo.FetchInternal(ctx, source, {"+refs/*:refs/*"}, opts)) {
    if (As<localrepo::FetchFailedError>(err) != nullptr) {
      return structerr::New("%w", err).WithMetadata("stderr", stderrBuf.str());
    }
    return Errorf("fetch: %w", err);
  }

  // An unborn source HEAD leaves the target's as it is.
  if (unborn) return Error();
  if (Result<git::ObjectID> local = repo.ResolveRevision(ctx, head->Revision()); !local) {
    return structerr::NewInternal("remote default branch does not resolve locally after fetch: %w", local.error());
  }
  Result<git::ReferenceName> localHead = repo.HeadReference(ctx);
  if (!localHead) return structerr::NewInternal("getting HEAD on local repo: %w", localHead.error());
  if (*localHead != *head) {
    if (Error err = repo.SetDefaultBranch(ctx, *txManager_, *head)) {
      return structerr::NewInternal("setting default branch on local repo: %w", err);
    }
  }
  return Error();
}

Error server::syncCustomHooks(const Context& ctx, const ReplicateRepositoryRequest& request) {
  Error err = [&]() -> Error {
    Result<RepositoryServiceClient> client = newRepoClient(ctx, request.source().storage_name());
    if (!client) return Errorf("creating repo client: %w", client.error());
    GetCustomHooksRequest hooksRequest;
    *hooksRequest.mutable_repository() = request.source();
    Result<rpc::ClientReader<GetCustomHooksResponse>> stream = client->GetCustomHooks(ctx, hooksRequest);
    if (!stream) return Errorf("getting custom hooks: %w", stream.error());
    messageReader archive = responseData(*stream);
    const storages::RepositoryMessage target(request.repository());
    if (Error setErr = repoutil::SetCustomHooks(ctx, logger_, *locator_, *txManager_, archive, target)) {
      return Errorf("setting custom hooks: %w", setErr);
    }
    return Error();
  }();
  if (err) return Errorf("synchronizing custom hooks: %w", err);
  return Error();
}

}  // namespace ostrel::service::repository
