// Object pools: bare repositories on a storage that hold the objects a set
// of member repositories (typically the forks of one project) have in
// common. A member borrows the pool's objects through Git's alternates: its
// file "objects/info/alternates" names the pool's object directory by a
// path relative to the member's own "objects" directory.
//
// An `ObjectPool` is the handle of one pool for one request:
//
//   Result<std::unique_ptr<ObjectPool>> pool = FromProto(ctx, deps, request.object_pool());
//   (*pool)->Link(ctx, *member);               // the member borrows from the pool
//   (*pool)->FetchFromOrigin(ctx, *origin);    // the pool follows its origin
//   Disconnect(ctx, fs, *member, logger, txManager);  // the member stands alone again
//
// A pool lies where one of the two pool layouts puts it ("@pools/ab/cd/<64
// hex>.git" or the router's "pools/<2 hex>/<2 hex>/<ID>"), or inside the
// storage's temporary directory while it is being created.
//
// Thread safety: a handle is used by one request at a time; the free
// functions keep no state.
#ifndef OSTREL_INTERNAL_GIT_OBJECTPOOL_OBJECTPOOL_H_
#define OSTREL_INTERNAL_GIT_OBJECTPOOL_OBJECTPOOL_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/housekeeping/manager/manager.h"
#include "internal/git/localrepo/repo.h"
#include "internal/log/logger.h"
#include "internal/ostrel/storage/fs.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/manager.h"
#include "shared.pb.h"

namespace ostrel::objectpool {

// "invalid object pool directory": the pool lies outside the pool layouts
// and outside the storage's temporary directory.
extern const Error ErrInvalidPoolDir;
// "object pool is not a valid git repository".
extern const Error ErrInvalidPoolRepository;
// "no alternates directory exists": the member borrows from no pool.
extern const Error ErrAlternateObjectDirNotExist;

// The refspec that mirrors every reference of the origin below
// "refs/remotes/origin" in the pool.
extern const std::string objectPoolRefspec;

// What a pool handle works with; shared with the server.
struct Dependencies {
  log::Logger logger;
  std::shared_ptr<const storages::Locator> locator;
  std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory;
  // Goes into the pool's repository handle; the pool keeps no reference.
  std::shared_ptr<catfile::Cache> catfileCache;
  std::shared_ptr<transaction::Manager> txManager;
  std::shared_ptr<manager::Manager> housekeepingManager;
};

class ObjectPool {
 public:
  ObjectPool(std::shared_ptr<localrepo::Repo> repo, const Dependencies& deps);

  // The pool repository itself: paths, object hash, running Git.
  localrepo::Repo& Repo() const { return *repo_; }
  const std::shared_ptr<localrepo::Repo>& RepoPtr() const { return repo_; }

  // A message naming only the pool's storage and relative path.
  ::ostrel::ObjectPool ToProto() const;

  // Whether the pool's directory is present and a Git repository.
  bool Exists(const Context& ctx) const;
  // Whether the pool is a valid Git repository for the locator.
  bool IsValid(const Context& ctx) const;

  // Makes member borrow the pool's objects (the free Link with the pool's
  // repository and transaction manager).
  Error Link(const Context& ctx, localrepo::Repo& member);

  // Brings the pool up to date with origin, a repository on the same
  // storage: prunes the references the origin lost, fetches every
  // reference below "refs/remotes/origin" in one atomic update, keeps each
  // object that became unreachable under "refs/dangling/<ID>", logs the
  // reference statistics before and after, and optimises the pool.
  Error FetchFromOrigin(const Context& ctx, localrepo::Repo& origin);

 private:
  Error pruneReferences(const Context& ctx, localrepo::Repo& origin);
  Error rescueDanglingObjects(const Context& ctx);
  Error logStats(const Context& ctx, const std::string& when);

  std::shared_ptr<localrepo::Repo> repo_;
  log::Logger logger_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory_;
  std::shared_ptr<transaction::Manager> txManager_;
  std::shared_ptr<manager::Manager> housekeepingManager_;
};

// The handle of the existing pool a request names. The locator's error for
// the path unchanged; ErrInvalidPoolDir for a path outside the pool layouts
// and the temporary directory ("getting temporary storage directory: %w");
// ErrInvalidPoolRepository when no valid repository is there.
Result<std::unique_ptr<ObjectPool>> FromProto(const Context& ctx, const Dependencies& deps,
                                              const ::ostrel::ObjectPool& pool);

// The handle of the pool member borrows from (the first alternates entry):
// ErrAlternateObjectDirNotExist when it borrows from none, "getting
// alternates info: %w", ErrInvalidPoolRepository when the entry leads to no
// valid repository, then FromProto's errors.
Result<std::unique_ptr<ObjectPool>> FromRepo(const Context& ctx, const Dependencies& deps,
                                             localrepo::Repo& member);

// Clones source into the new pool (git clone --bare --local, in the
// source's object format) and drops the clone's remote. FailedPrecondition
// "target path exists already" (metadata "object_pool_path") when something
// is at the pool's path; what the clone wrote stays when a later step fails.
Result<std::unique_ptr<ObjectPool>> Create(const Context& ctx, const Dependencies& deps,
                                           const ::ostrel::ObjectPool& pool, localrepo::Repo& source);

// Makes member borrow from pool: writes the alternates file (one relative
// entry, no line terminator) under its lock with votes, then removes the
// member's bitmaps when the pool has some. A member already linked gets one
// synchronized vote "repository linked" and no change; one linked by an
// absolute entry to this pool is rewritten; one borrowing from anything else
// fails with "unexpected alternates content: %q".
Error Link(const Context& ctx, localrepo::Repo& pool, localrepo::Repo& member, transaction::Manager& txManager);

// The error of a member whose history is incomplete without its pool.
class connectivityError final : public ErrorNode {
 public:
  explicit connectivityError(Error cause) : text_(cause ? cause.Message() : "<nil>") {}
  std::string Message() const override;
  std::string TypeName() const override { return "objectpool.connectivityError"; }

 private:
  std::string text_;
};

// Turns member back into a self-contained repository: hard-links every
// object file of its single alternate object directory into it (through
// fs, whose root is the storage), moves the alternates file aside to
// "alternates.<seconds>.<12 hex>" and proves with rev-list that nothing is
// missing; when the proof fails (connectivityError) the alternates file is
// restored. A member without alternates succeeds with one synchronized vote.
// The alternate must lie inside the storage, and only regular files are
// linked, never through a symbolic link below the member's "objects":
// otherwise Disconnect fails before anything is linked or moved.
Error Disconnect(const Context& ctx, storages::FS& fs, localrepo::Repo& member, const log::Logger& logger,
                 transaction::Manager& txManager);

// --- Internals, exposed for tests ---------------------------------------------

// The alternates entry that links member to pool.
Result<std::string> getRelativeObjectPath(const Context& ctx, localrepo::Repo& pool, localrepo::Repo& member);
// Whether member's first alternates entry is exactly that entry; false for
// no entry or the absolute path of the pool's object directory.
Result<bool> linkedToRepository(const Context& ctx, localrepo::Repo& pool, localrepo::Repo& member);
// The bitmap files of the repository at repo_path; none without a pack
// directory.
Result<std::vector<std::string>> getBitmaps(const std::string& repo_path);

// The copy order of an object file by its path relative to the object
// directory: loose objects and other files (0), then keep files (1), packs
// (2), indexes (3) and the pack directory's other files (4).
int objectPriority(const std::string& rel);
// The files below objectDir (relative, lexical order within a priority),
// sorted by objectPriority; nothing below "info/". A symbolic link or any
// other entry that is no regular file fails.
Result<std::vector<std::string>> findObjectFiles(const std::string& objectDir);
// "<alternatesPath>.<seconds>.<12 hex>".
Result<std::string> newBackupFile(const std::string& alternatesPath);

}  // namespace ostrel::objectpool

#endif  // OSTREL_INTERNAL_GIT_OBJECTPOOL_OBJECTPOOL_H_
