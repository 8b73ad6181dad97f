/*
 * Resolves, creates and links object pools, working from storage names, relative paths and the
 * alternates files on disk. FromProto is the common way to a handle: FromRepo turns a member's
 * first alternates entry back into a pool message, Create clones a new repository, and both then
 * hand over to FromProto for the final checks. Linking goes the other way: getRelativeObjectPath
 * computes the wanted entry, linkedToRepository compares it with the present one, and Link writes
 * it under a lock with transaction votes before bitmaps are removed. The free functions read the
 * paths and the alternates file again on each call.
 */
#include "internal/git/objectpool/objectpool.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/stats/stats.h"
#include "internal/ostrel/transaction/voting.h"
#include "internal/safe/locking_file_writer.h"
#include "internal/structerr/structerr.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::objectpool {

// FromProto and FromRepo return these values unwrapped, so a caller can compare the error it gets
// with them directly.
const Error ErrInvalidPoolDir = NewError("invalid object pool directory");
const Error ErrInvalidPoolRepository = NewError("object pool is not a valid git repository");
const Error ErrAlternateObjectDirNotExist = NewError("no alternates directory exists");

const std::string objectPoolRefspec = Sprintf("+refs/*:%s/*", "refs/remotes/origin");

// Checks nothing about the repository: a handle built directly may name a missing pool, while
// FromProto validates before it hands one out.
ObjectPool::ObjectPool(std::shared_ptr<localrepo::Repo> repo, const Dependencies& deps)
    : repo_(std::move(repo)),
      logger_(deps.logger),
      locator_(deps.locator),
      gitCmdFactory_(deps.gitCmdFactory),
      txManager_(deps.txManager),
      housekeepingManager_(deps.housekeepingManager) {}

::ostrel::ObjectPool ObjectPool::ToProto() const {
  ::ostrel::ObjectPool msg;
  msg.mutable_repository()->set_storage_name(repo_->GetStorageName());
  msg.mutable_repository()->set_relative_path(repo_->GetRelativePath());
  return msg;
}

// A path that can't be resolved counts as a missing pool; the error itself is dropped.
bool ObjectPool::Exists(const Context& ctx) const {
  Result<std::string> path = repo_->Path(ctx);
  if (!path) return false;
  struct stat st;
  return ::stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ValidateRepository returns an error, and no error means valid, hence the negation.
bool ObjectPool::IsValid(const Context& ctx) const { return !locator_->ValidateRepository(ctx, repo_.get()); }

Error ObjectPool::Link(const Context& ctx, localrepo::Repo& member) {
  return objectpool::Link(ctx, *repo_, member, *txManager_);
}

// The path lookup skips the repository check so that the location is judged first. A valid
// repository at "plain/repo.git" therefore gives ErrInvalidPoolDir, and a pool path with nothing
// there gives ErrInvalidPoolRepository from the last step.
Result<std::unique_ptr<ObjectPool>> FromProto(const Context& ctx, const Dependencies& deps,
                                              const ::ostrel::ObjectPool& pool) {
  const storages::RepositoryMessage message(pool.repository());
  Result<std::string> poolPath =
      deps.locator->GetRepoPath(ctx, &message, {storages::WithRepositoryVerificationSkipped()});
  if (!poolPath) return std::unexpected(poolPath.error());

  if (!storages::IsPoolRepository(message)) {
    Result<std::string> tempDir = deps.locator->TempDir(message.GetStorageName());
    if (!tempDir) return std::unexpected(Errorf("getting temporary storage directory: %w", tempDir.error()));
    if (!poolPath->starts_with(*tempDir)) return std::unexpected(ErrInvalidPoolDir);
  }

  auto repo = localrepo::New(deps.logger, deps.locator, deps.gitCmdFactory, deps.catfileCache, message);
  auto handle = std::make_unique<ObjectPool>(std::move(repo), deps);
  if (deps.locator->ValidateRepository(ctx, &handle->Repo())) return std::unexpected(ErrInvalidPoolRepository);
  return handle;
}

Result<std::unique_ptr<ObjectPool>> FromRepo(const Context& ctx, const Dependencies& deps,
                                             localrepo::Repo& member) {
  Result<std::string> storagePath = deps.locator->GetStorageByName(ctx, member.GetStorageName());
  if (!storagePath) return std::unexpected(storagePath.error());
  Result<std::string> memberPath = member.Path(ctx);
  if (!memberPath) return std::unexpected(memberPath.error());

  Result<stats::AlternatesInfo> alternates = stats::AlternatesInfoForRepository(*memberPath);
  if (!alternates) return std::unexpected(Errorf("getting alternates info: %w", alternates.error()));
  // A file that holds just comments or blank lines has no entries and is treated like a missing
  // file.
  if (!alternates->Exists || alternates->ObjectDirectories.empty()) {
    return std::unexpected(ErrAlternateObjectDirNotExist);
  }

  // The first entry decides, in absolute form. Relative to the storage it reads, for example,
  // "@pools/ab/cd/x.git/objects", and Dir below cuts "/objects" off to leave the pool's relative
  // path.
  Result<std::string> rel = filepath::Rel(*storagePath, alternates->AbsoluteObjectDirectories().front());
  if (!rel) return std::unexpected(rel.error());

  ::ostrel::ObjectPool pool;
  pool.mutable_repository()->set_storage_name(member.GetStorageName());
  pool.mutable_repository()->set_relative_path(filepath::Dir(*rel));
  const storages::RepositoryMessage message(pool.repository());
  // Comes before FromProto so that an entry leading nowhere is reported as
  // ErrInvalidPoolRepository even when its path is also outside the pool layouts.
  if (deps.locator->ValidateRepository(ctx, &message)) return std::unexpected(ErrInvalidPoolRepository);
  return FromProto(ctx, deps, pool);
}

Result<std::unique_ptr<ObjectPool>> Create(const Context& ctx, const Dependencies& deps,
                                           const ::ostrel::ObjectPool& pool, localrepo::Repo& source) {
  const storages::RepositoryMessage message(pool.repository());
  Result<std::string> poolPath =
      deps.locator->GetRepoPath(ctx, &message, {storages::WithRepositoryVerificationSkipped()});
  if (!poolPath) return std::unexpected(poolPath.error());

  struct stat st;
  // Refuses an empty directory too, which git clone on its own would accept as a target.
  if (::stat(poolPath->c_str(), &st) == 0) {
    return std::unexpected(
        structerr::NewFailedPrecondition("target path exists already").WithMetadata("object_pool_path", *poolPath));
  }
  // ENOENT is the one failure that means the path is free. With another one, such as a denied
  // permission, it is unknown whether something is there.
  if (errno != ENOENT) {
    return std::unexpected(
        structerr::NewInternal("checking object pool existence: %w", SyscallError("stat " + *poolPath, errno))
            .WithMetadata("object_pool_path", *poolPath));
  }

  // Both facts about the source are gathered before the clone starts, so a failure here leaves
  // nothing on disk.
  Result<std::string> sourcePath = source.Path(ctx);
  if (!sourcePath) return std::unexpected(Errorf("getting source repository path: %w", sourcePath.error()));
  Result<git::ObjectHash> hash = source.ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting source repo object hash: %w", hash.error()));

  // Declared before the command, and so destroyed after it, because the command writes into it
  // while running.
  StringWriter cloneStderr;
  auto clone = deps.gitCmdFactory->NewWithoutRepo(
      ctx,
      {.Name = "clone",
       .Flags = {gitcmd::Flag{"--quiet"}, gitcmd::Flag{"--bare"}, gitcmd::Flag{"--local"}},
       .Args = {*sourcePath, *poolPath}},
      {gitcmd::WithRefTxHook(&source, *hash), gitcmd::WithStderr(cloneStderr),
       gitcmd::WithEnv({"GIT_DEFAULT_HASH=" + hash->Format})});
  if (!clone) return std::unexpected(Errorf("spawning clone: %w", clone.error()));
  if (Error err = (*clone)->Wait()) {
    return std::unexpected(Errorf("cloning to pool: %w, stderr: %q", err, localrepo::sanitizedStderr(cloneStderr.str())));
  }

  // Has to follow the clone, since FromProto accepts a repository that is already valid on disk.
  Result<std::unique_ptr<ObjectPool>> created = FromProto(ctx, deps, pool);
  if (!created) return std::unexpected(created.error());

  // The clone recorded the source's path as "remote.origin". The pool does without it because
  // FetchFromOrigin is given the origin as an argument.
  if (Error err = (*created)->Repo().ExecAndWait(
          ctx, {.Name = "config", .Flags = {gitcmd::Flag{"--remove-section"}}, .Args = {"remote.origin"}})) {
    return std::unexpected(Errorf("removing origin remote config: %w", err));
  }
  return created;
}

// Git resolves a relative entry against the member's "objects" directory, so the path starts
// there. For member "x/y/member.git" it climbs four levels:
// "../../../../@pools/ab/cd/x.git/objects".
Result<std::string> getRelativeObjectPath(const Context& ctx, localrepo::Repo& pool, localrepo::Repo& member) {
  Result<std::string> poolPath = pool.Path(ctx);
  if (!poolPath) return std::unexpected(Errorf("getting object pool path: %w", poolPath.error()));
  Result<std::string> memberPath = member.Path(ctx);
  if (!memberPath) return std::unexpected(Errorf("getting repository path: %w", memberPath.error()));
  Result<std::string> rel = filepath::Rel(filepath::Join(*memberPath, "objects"), *poolPath);
  if (!rel) return std::unexpected(rel.error());
  return filepath::Join(*rel, "objects");
}

// Three outcomes: true for the exact entry, false when Link may write the file, and an error for a
// foreign entry, which keeps Link from overwriting a link to another pool.
Result<bool> linkedToRepository(const Context& ctx, localrepo::Repo& pool, localrepo::Repo& member) {
  Result<std::string> poolPath = pool.Path(ctx);
  if (!poolPath) return std::unexpected(Errorf("getting object pool path: %w", poolPath.error()));
  Result<std::string> memberPath = member.Path(ctx);
  if (!memberPath) return std::unexpected(Errorf("getting repo path: %w", memberPath.error()));
  Result<stats::AlternatesInfo> alternates = stats::AlternatesInfoForRepository(*memberPath);
  if (!alternates) return std::unexpected(Errorf("getting alternates info: %w", alternates.error()));
  if (!alternates->Exists || alternates->ObjectDirectories.empty()) return false;

  const std::string& entry = alternates->ObjectDirectories.front();
  Result<std::string> expected = getRelativeObjectPath(ctx, pool, member);
  if (!expected) return std::unexpected(expected.error());
  if (entry == *expected) return true;
  // An absolute link to this pool: not linked as it should be, so the
  // caller rewrites it in relative form.
  if (filepath::Clean(entry) == filepath::Join(*poolPath, "objects")) return false;
  return std::unexpected(Errorf("unexpected alternates content: %q", entry));
}

Result<std::vector<std::string>> getBitmaps(const std::string& repo_path) {
  const std::string packDir = filepath::Join(repo_path, "objects/pack");
  Result<std::vector<std::string>> names = os::ReadDirNames(packDir);
  if (!names) {
    // No pack directory, no bitmaps.
    if (os::IsNotExist(names.error())) return std::vector<std::string>{};
    return std::unexpected(names.error());
  }
  std::vector<std::string> bitmaps;
  for (const std::string& name : *names) {
    // The prefix leaves out the bitmap of a multi-pack index, whose name begins with
    // "multi-pack-index".
    if (name.starts_with("pack-") && name.ends_with(".bitmap")) bitmaps.push_back(filepath::Join(packDir, name));
  }
  return bitmaps;
}

namespace {

// Removes member's bitmaps when the pool has any: Git ignores the bitmaps
// of a repository with alternates, and the pool's serve its objects.
Error removeMemberBitmaps(const Context& ctx, localrepo::Repo& pool, localrepo::Repo& member) {
  Result<std::string> poolPath = pool.Path(ctx);
  if (!poolPath) return poolPath.error();
  Result<std::vector<std::string>> poolBitmaps = getBitmaps(*poolPath);
  if (!poolBitmaps) return poolBitmaps.error();
  // Without a pool bitmap the member keeps its own.
  if (poolBitmaps->empty()) return nullptr;

  Result<std::string> memberPath = member.Path(ctx);
  if (!memberPath) return memberPath.error();
  Result<std::vector<std::string>> memberBitmaps = getBitmaps(*memberPath);
  if (!memberBitmaps) return memberBitmaps.error();
  for (const std::string& bitmap : *memberBitmaps) {
    // A bitmap that vanished since the directory was read is as good as removed.
    if (::unlink(bitmap.c_str()) != 0 && errno != ENOENT) return SyscallError("remove " + bitmap, errno);
  }
  return nullptr;
}

}  // namespace

Error Link(const Context& ctx, localrepo::Repo& pool, localrepo::Repo& member, transaction::Manager& txManager) {
  Result<std::string> alternatesPath = member.InfoAlternatesPath(ctx);
  if (!alternatesPath) return alternatesPath.error();
  Result<std::string> expected = getRelativeObjectPath(ctx, pool, member);
  if (!expected) return expected.error();
  // Runs before the lock is taken, so a member with a foreign entry fails without a vote and
  // without a lock file.
  Result<bool> linked = linkedToRepository(ctx, pool, member);
  if (!linked) return linked.error();

  if (*linked) {
    if (Error err = transaction::VoteOnContext(ctx, txManager, voting::VoteFromData("repository linked"),
                                               voting::Phase::Synchronized)) {
      return Errorf("vote on linked repository: %w", err);
    }
    return nullptr;
  }

  Result<std::unique_ptr<safe::LockingFileWriter>> writer = safe::NewLockingFileWriter(*alternatesPath);
  if (!writer) return Errorf("creating alternates writer: %w", writer.error());
  // Wrapped in a lambda so that the writer is closed below whether writing and committing succeed
  // or fail.
  Error err = [&]() -> Error {
    if (Error err = (*writer)->Write(*expected)) return Errorf("writing alternates: %w", err);
    if (Error err = transaction::CommitLockedFile(ctx, txManager, **writer)) {
      return Errorf("committing alternates: %w", err);
    }
    return nullptr;
  }();
  // The first error wins: a failed close is reported just when nothing failed before it.
  if (Error closeErr = (*writer)->Close(); closeErr && !err) err = Errorf("closing alternates writer: %w", closeErr);
  if (err) return err;

  // Comes after the commit, when the member can already use the pool. An error from here leaves
  // the new link in place.
  return removeMemberBitmaps(ctx, pool, member);
}

}  // namespace ostrel::objectpool
