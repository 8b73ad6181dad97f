/*
 * Turns requests into pool and repository handles, runs the Git work on them and reports failures
 * as errors that carry a status. Checks on the request come before the call that changes a
 * repository, so a refused request leaves the disk as it was. Link and delete open the pool
 * through poolFromRequest, which keeps the cause of a broken pool wrapped so that delete can
 * recognise it and still clear the directory; fetch opens the pool directly with a mapping of its
 * own. Create, link and disconnect pass on the injected transaction manager, while delete hands
 * noVotes to the removal.
 */
#include "internal/ostrel/service/objectpool/server.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/git/objectpool/pool_request.h"
#include "internal/git/stats/stats.h"
#include "internal/ostrel/repoutil/create.h"
#include "internal/ostrel/repoutil/remove.h"
#include "internal/ostrel/storage/fs.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::objectpool {
namespace {

// A function-local static is built on the first call, once even when calls run concurrently, and
// the same object is then returned for the life of the process.
const Error& errMissingOrigin() {
  static const Error err = structerr::NewInvalidArgument("no origin repository");
  return err;
}
const Error& errInvalidPoolDir() {
  // Copies only the text of the pool library's error. Building it on first use also means that
  // error is not read while globals of other translation units may still be initialising.
  static const Error err = structerr::NewInvalidArgument("%s", objpool::ErrInvalidPoolDir.Message());
  return err;
}
const Error& errMVCC() {
  static const Error err =
      structerr::NewInvalidArgument("object pools are not supported for repositories using the MVCC reference backend");
  return err;
}

// A transaction manager that casts nothing: pool deletion takes no part in
// the router's votes, also inside a router transaction.
class noVotes final : public transaction::Manager {
 public:
  Error Stop(const Context&, const txinfo::Transaction&) override { return nullptr; }
  // A null Error is success, so the removal carries on as though the vote had passed, without
  // asking the router.
  Error Vote(const Context&, const txinfo::Transaction&, const voting::Vote&, voting::Phase) override {
    return nullptr;
  }
};

Error validateRepository(const Context& ctx, const storages::Locator& locator, const ::ostrel::Repository& repo) {
  const storages::RepositoryMessage message(repo);
  // A refusal by the locator, whatever its cause, reaches the client as InvalidArgument, with the
  // cause still wrapped.
  if (Error err = locator.ValidateRepository(ctx, &message)) return structerr::NewInvalidArgument("%w", err);
  return nullptr;
}

}  // namespace

server::server(const service::Dependencies& deps)
    : poolDeps_{.logger = deps.Logger,
                .locator = deps.StorageLocator,
                .gitCmdFactory = deps.GitCmdFactory,
                .catfileCache = deps.CatfileCache,
                .txManager = deps.TransactionManager,
                .housekeepingManager = deps.HousekeepingManager},
      repoCounter_(deps.RepositoryCounter),
      repoFactory_(deps.LocalRepositoryFactory) {}

std::shared_ptr<server> NewServer(const service::Dependencies& deps) { return std::make_shared<server>(deps); }

Result<std::unique_ptr<objpool::ObjectPool>> server::poolFromRequest(const Context& ctx,
                                                                    const ::ostrel::ObjectPool& message) const {
  Result<std::unique_ptr<objpool::ObjectPool>> found = objpool::FromProto(ctx, poolDeps_, message);
  if (found) return found;
  const Error& err = found.error();
  if (Is(err, objpool::ErrInvalidPoolDir)) return std::unexpected(errInvalidPoolDir());
  // The %w matters: DeleteObjectPool tests the returned error with Is for
  // ErrInvalidPoolRepository, and a plain-text copy would make it refuse broken pools instead of
  // removing them.
  if (Is(err, objpool::ErrInvalidPoolRepository)) return std::unexpected(structerr::NewFailedPrecondition("%w", err));
  return std::unexpected(structerr::NewInternal("%w", err));
}

Error server::checkReferenceBackend(const Context& ctx, const ::ostrel::Repository& repo) const {
  Result<git::ReferenceBackend> backend = repoFactory_.Build(repo)->ReferenceBackend(ctx);
  if (!backend) return structerr::New("detecting reference backend: %w", backend.error());
  // Backends are told apart by name. A null result means any other backend, so callers go on only
  // when detection worked and did not find MVCC.
  if (backend->Name == git::ReferenceBackendMVCC.Name) return errMVCC();
  return nullptr;
}

Result<CreateObjectPoolResponse> server::CreateObjectPool(const Context& ctx, const CreateObjectPoolRequest& req) {
  // Checked ahead of the pool, so a request with neither a valid pool path nor an origin is told
  // about the origin.
  if (!req.has_origin()) return std::unexpected(errMissingOrigin());
  Result<const ::ostrel::Repository*> poolRepo = objpool::ExtractPool(req);
  if (!poolRepo) return std::unexpected(poolRepo.error());
  const storages::RepositoryMessage target(**poolRepo);
  // The path must have the form of a pool before the origin is opened or anything is created; an
  // ordinary path such as plain.git stops here.
  if (!storages::IsPoolRepository(target)) return std::unexpected(errInvalidPoolDir());
  if (Error err = checkReferenceBackend(ctx, req.origin())) return std::unexpected(err);

  // Captures the request and context by reference, so it must run before this method returns;
  // repoutil::Create calls it with the staging repository to fill.
  const auto seed = [&](const ::ostrel::Repository& staging) -> Error {
    ::ostrel::ObjectPool staged;
    *staged.mutable_repository() = staging;
    // The pool message is built around the staging repository, not the requested path, so the pool
    // library writes where repoutil::Create expects the content.
    Result<std::unique_ptr<objpool::ObjectPool>> created = objpool::Create(ctx, poolDeps_, staged, *repoFactory_.Build(req.origin()));
    return created ? Error() : created.error();
  };
  // Initialisation is skipped because the seed makes the repository itself through
  // objpool::Create.
  if (Error err = repoutil::Create(ctx, poolDeps_.logger, poolDeps_.locator, poolDeps_.gitCmdFactory,
                                   poolDeps_.catfileCache, *poolDeps_.txManager, *repoCounter_, target, seed,
                                   {repoutil::WithSkipInit()})) {
    // The prefix leaves the inner status in place: an occupied path still comes back as
    // AlreadyExists.
    return std::unexpected(structerr::New("creating object pool: %w", err));
  }
  return CreateObjectPoolResponse();
}

Result<DeleteObjectPoolResponse> server::DeleteObjectPool(const Context& ctx, const DeleteObjectPoolRequest& req) {
  Result<const ::ostrel::Repository*> poolRepo = objpool::ExtractPool(req);
  if (!poolRepo) return std::unexpected(poolRepo.error());
  const storages::RepositoryMessage target(**poolRepo);

  Result<std::unique_ptr<objpool::ObjectPool>> pool = poolFromRequest(ctx, req.object_pool());
  // A wrong path or an internal failure ends the call. Only a pool without a valid repository goes
  // on, since there may be a leftover directory to clear.
  if (!pool && !Is(pool.error(), objpool::ErrInvalidPoolRepository)) return std::unexpected(pool.error());
  if (!pool) {
    // No valid repository: nothing to do when nothing is there, and a
    // directory at a pool path (a half-made or broken pool) goes, so that
    // the pool can be created again.
    Result<std::string> path =
        poolDeps_.locator->GetRepoPath(ctx, &target, {storages::WithRepositoryVerificationSkipped()});
    if (!path) return std::unexpected(structerr::NewInternal("%w", path.error()));
    struct stat st;
    // Only ENOENT counts as already deleted, which makes a repeated delete succeed. lstat looks at
    // the entry itself, so a dangling symbolic link still counts as present.
    if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) return DeleteObjectPoolResponse();
    // Guards the removal below: a directory that is no valid repository is deleted only if its
    // path has the form of a pool; otherwise the FailedPrecondition from poolFromRequest is
    // returned.
    if (!storages::IsPoolRepository(target)) return std::unexpected(pool.error());
  }

  noVotes none;
  // Passes the local manager in place of poolDeps_.txManager; using the shared one would bring the
  // votes back.
  if (Error err = repoutil::Remove(ctx, poolDeps_.logger, *poolDeps_.locator, none, *repoCounter_, target)) {
    return std::unexpected(Errorf("remove: %w", err));
  }
  return DeleteObjectPoolResponse();
}

Result<LinkRepositoryToObjectPoolResponse> server::LinkRepositoryToObjectPool(
    const Context& ctx, const LinkRepositoryToObjectPoolRequest& req) {
  if (Error err = validateRepository(ctx, *poolDeps_.locator, req.repository())) return std::unexpected(err);
  Result<const ::ostrel::Repository*> poolRepo = objpool::ExtractPool(req);
  if (!poolRepo) return std::unexpected(poolRepo.error());
  // An alternates entry leading into another storage would be refused by
  // every later reader of it.
  if ((*poolRepo)->storage_name() != req.repository().storage_name()) {
    return std::unexpected(structerr::NewInvalidArgument("repository has different storage than object pool"));
  }
  Result<std::unique_ptr<objpool::ObjectPool>> pool = poolFromRequest(ctx, req.object_pool());
  if (!pool) return std::unexpected(pool.error());
  // Looks at the member, not the pool, and must precede Link, which writes the member's alternates
  // file.
  if (Error err = checkReferenceBackend(ctx, req.repository())) return std::unexpected(err);

  std::shared_ptr<localrepo::Repo> member = repoFactory_.Build(req.repository());
  if (Error err = objpool::Link(ctx, (*pool)->Repo(), *member, *poolDeps_.txManager)) {
    return std::unexpected(structerr::NewInternal("%w", err));
  }
  return LinkRepositoryToObjectPoolResponse();
}

Result<DisconnectGitAlternatesResponse> server::DisconnectGitAlternates(const Context& ctx,
                                                                        const DisconnectGitAlternatesRequest& req) {
  if (Error err = validateRepository(ctx, *poolDeps_.locator, req.repository())) return std::unexpected(err);
  std::shared_ptr<localrepo::Repo> member = repoFactory_.Build(req.repository());
  // The storage root is looked up by the member's own storage name, because the file system handed
  // to Disconnect starts there.
  Result<std::string> storagePath = poolDeps_.locator->GetStorageByName(ctx, member->GetStorageName());
  if (!storagePath) return std::unexpected(Errorf("storage by name: %w", storagePath.error()));

  storages::noopFS fs(*storagePath);
  if (Error err = objpool::Disconnect(ctx, fs, *member, poolDeps_.logger, *poolDeps_.txManager)) {
    return std::unexpected(structerr::NewInternal("%w", err));
  }
  return DisconnectGitAlternatesResponse();
}

Result<FetchIntoObjectPoolResponse> server::FetchIntoObjectPool(const Context& ctx,
                                                                const FetchIntoObjectPoolRequest& req) {
  if (!req.has_origin()) return std::unexpected(structerr::NewInvalidArgument("origin is empty"));
  // Without this check an unset pool would read as storage "", and an origin on "default" would be
  // refused for a storage mismatch instead of the missing pool.
  if (!req.has_object_pool()) return std::unexpected(structerr::NewInvalidArgument("object pool is empty"));
  if (req.origin().storage_name() != req.object_pool().repository().storage_name()) {
    return std::unexpected(structerr::NewInvalidArgument("origin has different storage than object pool"));
  }

  // Bypasses poolFromRequest, so here any failure to open the pool is InvalidArgument; the same
  // broken pool gives FailedPrecondition when linking.
  Result<std::unique_ptr<objpool::ObjectPool>> pool = objpool::FromProto(ctx, poolDeps_, req.object_pool());
  if (!pool) return std::unexpected(structerr::NewInvalidArgument("object pool invalid: %w", pool.error()));
  if (Error err = checkReferenceBackend(ctx, req.origin())) return std::unexpected(err);

  std::shared_ptr<localrepo::Repo> origin = repoFactory_.Build(req.origin());
  if (Error err = (*pool)->FetchFromOrigin(ctx, *origin)) return std::unexpected(structerr::NewInternal("%w", err));

  // Runs after the fetch, so the logged figures describe the pool with the new objects in it.
  stats::LogRepositoryInfo(ctx, poolDeps_.logger, (*pool)->Repo());
  return FetchIntoObjectPoolResponse();
}

Result<GetObjectPoolResponse> server::GetObjectPool(const Context& ctx, const GetObjectPoolRequest& req) {
  if (Error err = validateRepository(ctx, *poolDeps_.locator, req.repository())) return std::unexpected(err);
  std::shared_ptr<localrepo::Repo> member = repoFactory_.Build(req.repository());

  GetObjectPoolResponse response;
  Result<std::unique_ptr<objpool::ObjectPool>> pool = objpool::FromRepo(ctx, poolDeps_, *member);
  if (!pool) {
    // A repository without alternates is the ordinary case of having no pool and stays quiet;
    // other failures are logged with the repository's storage and path.
    if (!Is(pool.error(), objpool::ErrAlternateObjectDirNotExist)) {
      poolDeps_.logger.WithError(pool.error())
          .WithField("storage", req.repository().storage_name())
          .WithField("relative_path", req.repository().relative_path())
          .WarnContext(ctx, "alternates file does not point to valid git repository");
    }
    // Both cases answer OK with object_pool unset, so a client must test has_object_pool rather
    // than wait for an error.
    return response;
  }
  *response.mutable_object_pool() = (*pool)->ToProto();
  return response;
}

}  // namespace ostrel::service::objectpool
