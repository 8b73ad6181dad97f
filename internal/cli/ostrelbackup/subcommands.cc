// The runs of `create` and `restore`, and the listing and removal of a
// storage's repositories for -remove-all-repositories.
#include <map>
#include <set>
#include <string_view>

#include "internal/backup/layout.h"
#include "internal/backup/manager.h"
#include "internal/backup/operator.h"
#include "internal/backup/pipeline.h"
#include "internal/backup/server_side.h"
#include "internal/backup/sink.h"
#include "internal/base/format.h"
#include "internal/cli/ostrelbackup/jobs.h"
#include "internal/cli/ostrelbackup/ostrelbackup.h"
#include "internal/git/reference_backend.h"
#include "internal/grpc/client/dial.h"
#include "internal/grpc/status/codes.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/structerr/structerr.h"
#include "internal.ostrel.h"
#include "repository.ostrel.h"

namespace ostrel::cli::ostrelbackup {
namespace {

// Closes the run's pool on every way out of run; declared before the
// pipeline, whose workers use the pool, so that they have stopped first.
struct poolCloser {
  // The destructor calls through this pointer without a check, so it must not be null.
  std::shared_ptr<client::Pool> pool;
  // A close error is dropped: a destructor cannot return it, and the run's result is already
  // decided.
  ~poolCloser() { (void)pool->Close(); }
};

std::shared_ptr<client::Pool> newPool() {
  // Both kinds of interceptor are needed, since the tool makes unary calls (RemoveRepository) as
  // well as streaming ones (WalkRepos).
  return client::NewPool({client::WithDialOptions({client::UnaryInterceptor(), client::StreamInterceptor()})});
}

// A negative count would leave a storage's queue without workers; refused
// before anything else happens.
Error checkConcurrency(std::string_view subcommand, int parallel, int parallelStorage) {
  // Zero is let through: with both counts at zero, newPipeline sets no concurrency option.
  if (parallel < 0) return Errorf("%s: parallel cannot be negative: %d", subcommand, parallel);
  if (parallelStorage < 0) return Errorf("%s: parallel-storage cannot be negative: %d", subcommand, parallelStorage);
  return Error();
}

// The run's operator: the server-side adapter, or the tool's own manager
// over the sink of path.
Result<std::shared_ptr<backup::Operator>> newOperator(const Context& ctx, std::string_view subcommand, bool serverSide,
                                                      const std::string& path, const log::Logger& logger,
                                                      const std::shared_ptr<client::Pool>& pool) {
  if (serverSide) {
    // Server-side backups go to the location configured on each server, so a path would have no
    // effect; it is refused rather than silently ignored.
    if (!path.empty()) return std::unexpected(Errorf("%s: path cannot be used with server-side backups", subcommand));
    return std::shared_ptr<backup::Operator>(std::make_shared<backup::ServerSideAdapter>(pool));
  }
  Result<std::shared_ptr<backup::Sink>> sink = backup::ResolveSink(ctx, path);
  if (!sink) return std::unexpected(Errorf("%s: resolve sink: %w", subcommand, sink.error()));
  // The manager, its locator and the operator share one sink, so manifests are looked up in the
  // same place the backups are written to.
  std::shared_ptr<backup::Manager> manager =
      backup::NewManager(*sink, logger, std::make_shared<backup::ManifestLocator>(*sink), pool);
  return backup::NewManagerOperator(std::move(manager), *sink);
}

Result<std::unique_ptr<backup::Pipeline>> newPipeline(const log::Logger& logger, int parallel, int parallelStorage) {
  std::vector<backup::PipelineOption> opts;
  // With one count positive both are passed on, the zero included: parallel 4 and parallelStorage
  // 0 give WithConcurrency(4, 0). With both at zero NewPipeline keeps its own defaults.
  if (parallel > 0 || parallelStorage > 0) opts.push_back(backup::WithConcurrency(parallel, parallelStorage));
  Result<std::unique_ptr<backup::Pipeline>> p = backup::NewPipeline(logger, std::move(opts));
  if (!p) return std::unexpected(Errorf("create pipeline: %w", p.error()));
  return p;
}

// The latest backup ID under prefix; empty, after a warning unless there is
// none at all, when it cannot be found.
std::string latestBackupID(const Context& ctx, backup::Operator& op, const std::string& prefix,
                           const log::Logger& logger) {
  Result<std::string> id = op.ReadLatestBackupID(ctx, prefix);
  if (id) return *id;
  // Having no backup yet is an ordinary state, for instance before the first run, so it earns no
  // warning. Other errors are logged but do not stop the run either.
  if (!Is(id.error(), backup::ErrDoesntExist)) {
    logger.WithError(id.error()).Warn("read latest backup ID failed, will fallback to individual repository lookups");
  }
  return std::string();
}

::ostrel::Repository repositoryOf(const Job& job) {
  ::ostrel::Repository repo;
  repo.set_storage_name(job.StorageName);
  repo.set_relative_path(job.RelativePath);
  repo.set_wx_project_path(job.WxProjectPath);
  return repo;
}

}  // namespace

// Checks the flags first, then builds pool, operator and pipeline, feeds the pipeline one command
// per job and collects the outcome with Done. The backup ID is written only after Done, so the
// marker does not appear ahead of the backups it names. A job that cannot be read returns early
// and leaves the marker unwritten.
Error createSubcommand::run(const Context& ctx, const log::Logger& logger, Reader& in) {
  if (Error err = checkConcurrency("create", parallel, parallelStorage)) return err;
  if (Error err = backup::ValidatePathPrefix(backupPathPrefix)) {
    return Errorf("create: validate backup path prefix: %w", err);
  }
  const poolCloser closer{newPool()};
  auto op = newOperator(ctx, "create", serverSide, backupPath, logger, closer.pool);
  if (!op) return op.error();
  auto pipeline = newPipeline(logger, parallel, parallelStorage);
  if (!pipeline) return pipeline.error();

  // Looked up once, before any job is read, so that the commands of a run all carry the same ID. A
  // full backup skips the lookup and passes an empty one.
  const std::string latest = incremental ? latestBackupID(ctx, **op, backupPathPrefix, logger) : std::string();

  // The first job of a storage names the server its marker goes to.
  std::map<std::string, storages::ServerInfo> servers;
  JobReader jobs(in);
  for (;;) {
    Result<std::optional<Job>> job = jobs.Next();
    if (!job) return Errorf("create: %w", job.error());
    if (!*job) break;
    // try_emplace leaves an existing entry alone: when two jobs of "default" name different
    // servers, the first one stays.
    servers.try_emplace((*job)->StorageName, (*job)->Server);
    // A job names one repository, so the same message serves as Repository and as
    // VanityRepository.
    const ::ostrel::Repository repo = repositoryOf(**job);
    (*pipeline)->Handle(ctx, backup::NewCreateCommand(*op, backup::CreateRequest{.Server = (*job)->Server,
                                                                                 .Repository = repo,
                                                                                 .VanityRepository = repo,
                                                                                 .Incremental = incremental,
                                                                                 .BackupID = backupID,
                                                                                 .LatestBackupID = latest,
                                                                                 .PathPrefix = backupPathPrefix}));
  }
  // Gives, for each storage, the keys of the repositories processed. pipelineErr is held back
  // until the marker is written, so a partly failed run still records its ID.
  auto [processed, pipelineErr] = (*pipeline)->Done();

  // The marker goes with the smallest storage that has a backup of this
  // run, even when other jobs failed.
  for (const auto& [storage, keys] : processed) {
    // A storage without keys is passed over: if "a" has none and "b" has one, the marker goes to
    // "b".
    if (keys.empty()) continue;
    // The lookup in servers finds an entry, because the storages in processed come from jobs that
    // were recorded there before being handled.
    if (Error err = (*op)->WriteBackupID(ctx, backup::WriteBackupIDRequest{.Server = servers[storage],
                                                                           .StorageName = storage,
                                                                           .BackupID = backupID,
                                                                           .PathPrefix = backupPathPrefix})) {
      return Errorf("write backup ID: %w", err);
    }
    // One marker per run is enough, since latestBackupID asks by path prefix and names no storage.
    break;
  }
  if (pipelineErr) return Errorf("create: %w", pipelineErr);
  return Error();
}

// The order of steps protects existing data. The latest ID and the listings are taken before
// anything is restored, and removal comes last, limited to repositories that were listed
// beforehand and not restored. A job that cannot be read, or an error from the pipeline, returns
// before the removal and so deletes nothing.
Error restoreSubcommand::run(const Context& ctx, const log::Logger& logger, Reader& in) {
  if (Error err = checkConcurrency("restore", parallel, parallelStorage)) return err;
  if (Error err = backup::ValidatePathPrefix(backupPathPrefix)) {
    return Errorf("restore: validate backup path prefix: %w", err);
  }
  // Stays unset when no name is given, so that the request can tell "no choice" from a chosen
  // backend. An unknown name fails here, before the pool is created.
  std::optional<git::ReferenceBackend> backend;
  if (!referenceBackend.empty()) {
    Result<git::ReferenceBackend> b = git::ReferenceBackendByName(referenceBackend);
    if (!b) return Errorf("restore: validate reference backend: %w", b.error());
    backend = *b;
  }
  const poolCloser closer{newPool()};
  auto op = newOperator(ctx, "restore", serverSide, backupPath, logger, closer.pool);
  if (!op) return op.error();

  // Kept apart from id, because the lookup may leave id empty. The request then still says that
  // the latest backup is wanted, and it is found for each repository on its own.
  const bool useLatest = backupID.empty();
  std::string id = backupID;
  if (useLatest) id = latestBackupID(ctx, **op, backupPathPrefix, logger);

  // What each storage to clear holds before anything is restored.
  std::map<std::string, std::vector<::ostrel::Repository>> listed;
  // A storage named twice is listed twice but holds one entry in the map, so its repositories are
  // removed once.
  for (const std::string& storage : removeAllRepositories) {
    Result<std::vector<::ostrel::Repository>> repos = listRepositories(ctx, *closer.pool, storage);
    if (!repos) {
      logger.WithError(repos.error()).WithField("storage_name", Value(storage)).Warn("failed to list repositories");
      // The empty entry leaves the removal loop nothing to do for this storage: a failed listing
      // costs the clean-up, not the restore.
      listed[storage] = {};
      continue;
    }
    listed[storage] = std::move(*repos);
  }

  auto pipeline = newPipeline(logger, parallel, parallelStorage);
  if (!pipeline) return pipeline.error();
  JobReader jobs(in);
  for (;;) {
    Result<std::optional<Job>> job = jobs.Next();
    if (!job) return Errorf("restore: %w", job.error());
    if (!*job) break;
    const ::ostrel::Repository repo = repositoryOf(**job);
    (*pipeline)->Handle(ctx, backup::NewRestoreCommand(*op, backup::RestoreRequest{.Server = (*job)->Server,
                                                                                   .Repository = repo,
                                                                                   .VanityRepository = repo,
                                                                                   .AlwaysCreate = (*job)->AlwaysCreate,
                                                                                   .BackupID = id,
                                                                                   .UseLatest = useLatest,
                                                                                   .PathPrefix = backupPathPrefix,
                                                                                   .ReferenceBackend = backend}));
  }
  auto [processed, pipelineErr] = (*pipeline)->Done();
  // Must come before the removal: with failed restores the restored set would be incomplete, and
  // repositories whose restore failed would be deleted as dangling.
  if (pipelineErr) return Errorf("restore: %w", pipelineErr);

  // A job names a repository as written ("a//b.git"), the listing as the
  // server resolved it ("a/b.git"): both are compared cleaned, as the
  // server's locator cleans them, or a restored repository would be
  // removed as dangling.
  std::vector<Error> failures;
  for (const auto& [storage, repos] : listed) {
    std::set<std::string> restored;
    // A storage missing from processed had nothing restored, so its set stays empty and what was
    // listed for it is removed, pool repositories excepted.
    if (auto it = processed.find(storage); it != processed.end()) {
      // Keys are the storage name, a dash and the relative path: "default-a/b.git" loses its first
      // 8 characters and leaves "a/b.git". Cutting by length instead of at the first dash also
      // works for storage names that contain one.
      const std::string keyPrefix = storage + "-";
      for (const std::string& key : it->second) {
        restored.insert(storages::RelativePathKey(std::string_view(key).substr(keyPrefix.size())));
      }
    }
    for (const ::ostrel::Repository& repo : repos) {
      if (restored.contains(storages::RelativePathKey(repo.relative_path()))) continue;
      // Pool repositories stay in place even though no job named them.
      if (storages::IsPoolRepository(storages::RepositoryMessage(repo))) continue;
      // A failed removal does not stop the others; the failures are gathered and returned together
      // with their number.
      if (Error err = removeRepository(ctx, *closer.pool, repo)) {
        failures.push_back(Errorf("storage_name %q relative_path %q: %w", storage, repo.relative_path(), err));
      }
    }
  }
  if (!failures.empty()) {
    return Errorf("remove dangling repositories: %d failures encountered: %w", failures.size(), Join(failures));
  }
  return Error();
}

// Reads the stream to its end and returns either the full list or an error, not a partial list, so
// a broken stream cannot pass for a complete listing.
Result<std::vector<::ostrel::Repository>> listRepositories(const Context& ctx, client::Pool& pool,
                                                           const std::string& storage) {
  Result<storages::ServerInfo> server = storages::ExtractOstrelServer(ctx, storage);
  if (!server) return std::unexpected(Errorf("list repos: %w", server.error()));
  auto conn = pool.Dial(ctx, server->Address, server->Token);
  if (!conn) return std::unexpected(Errorf("list repos: %w", conn.error()));
  WalkReposRequest request;
  request.set_storage_name(storage);
  auto stream = InternalOstrelClient(*conn).WalkRepos(ctx, request);
  if (!stream) return std::unexpected(Errorf("list repos: walk: %w", stream.error()));
  std::vector<::ostrel::Repository> repos;
  for (;;) {
    Result<WalkReposResponse> resp = stream->Recv();
    if (!resp) {
      // ErrEOF is the regular end of the stream; any other error discards what was received so
      // far.
      if (Is(resp.error(), ErrEOF)) break;
      return std::unexpected(Errorf("list repos: receiving messages: %w", resp.error()));
    }
    ::ostrel::Repository repo;
    // Taken from the argument, as only the path is read from the response. removeRepository needs
    // it later to find the server.
    repo.set_storage_name(storage);
    repo.set_relative_path(resp->relative_path());
    repos.push_back(std::move(repo));
  }
  return repos;
}

// The server is found through the storage name inside repo, so that field must be set as well as
// the path.
Error removeRepository(const Context& ctx, client::Pool& pool, const ::ostrel::Repository& repo) {
  Result<storages::ServerInfo> server = storages::ExtractOstrelServer(ctx, repo.storage_name());
  if (!server) return Errorf("remove repo: %w", server.error());
  auto conn = pool.Dial(ctx, server->Address, server->Token);
  if (!conn) return Errorf("remove repo: %w", conn.error());
  RemoveRepositoryRequest request;
  *request.mutable_repository() = repo;
  // NotFound counts as success, because the repository may have disappeared between the listing
  // and this call, and its absence is what was wanted.
  if (auto r = RepositoryServiceClient(*conn).RemoveRepository(ctx, request);
      !r && structerr::GRPCCode(r.error()) != codes::NotFound) {
    return Errorf("remove repo: remove: %w", r.error());
  }
  return Error();
}

}  // namespace ostrel::cli::ostrelbackup
