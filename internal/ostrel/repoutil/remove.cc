/*
 * Takes a repository out of service by renaming it into a fresh staging directory and deleting it
 * from there. The order carries the guarantees: a first stat, the preparing vote, the lock, a
 * second stat, the prepared vote, the rename, the optional sync and the committed vote. Up to the
 * rename a failure leaves the repository in place; after it the repository is gone whatever is
 * returned. Cleanup sits on a defer stack, so it also runs on the early returns.
 */
#include "internal/ostrel/repoutil/remove.h"

#include <cerrno>
#include <cstdio>

#include "internal/base/defer.h"
#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/ostrel/repoutil/lock.h"
#include "internal/ostrel/repoutil/util.h"
#include "internal/ostrel/transaction/voting.h"
#include "internal/safe/errors.h"
#include "internal/safe/syncer.h"
#include "internal/structerr/structerr.h"

namespace ostrel::repoutil {

// The phase selects the step name, and the vote is made from that name, a space and the relative
// path, so nodes agree only when they remove the same path at the same step. Phase Prepared for
// group/repo.git votes on "pre-remove group/repo.git".
Error voteOnAction(const Context& ctx, transaction::Manager& txManager, const storages::Repository& repository,
                   voting::Phase phase) {
  return transaction::RunOnContext(ctx, [&](const txinfo::Transaction& tx) {
    const char* step = "";
    switch (phase) {
      case voting::Phase::Preparing:
        step = "acquiring distributed lock";
        break;
      case voting::Phase::Prepared:
        step = "pre-remove";
        break;
      case voting::Phase::Committed:
        step = "post-remove";
        break;
      default:
        return Errorf("no removal vote for phase %d", static_cast<int>(phase));
    }
    const voting::Vote vote = voting::VoteFromData(std::string(step) + " " + repository.GetRelativePath());
    return txManager.Vote(ctx, tx, vote, phase);
  });
}

Error Remove(const Context& ctx, const log::Logger& logger, const storages::Locator& locator,
             transaction::Manager& txManager, counter::RepositoryCounter& repoCounter,
             const storages::Repository& repository) {
  bool moved = false;
  const Error err = remove(ctx, logger, locator, txManager, removeOwnTree, repository, moved);
  // The flag decides, not the error: a failed sync or committed vote returns an error although the
  // repository has left its path.
  if (moved) repoCounter.Decrement(repository);
  return err;
}

Error remove(const Context& ctx, const log::Logger& logger, const storages::Locator& locator,
             transaction::Manager& txManager, const std::function<Error(const std::string&)>& removeAll,
             const storages::Repository& repository, bool& moved) {
  moved = false;
  auto path = locator.GetRepoPath(ctx, &repository, {storages::WithRepositoryVerificationSkipped()});
  if (!path) return structerr::NewInternal("%w", path.error());

  auto tempDir = locator.TempDir(repository.GetStorageName());
  if (!tempDir) return structerr::NewInternal("temporary directory: %w", tempDir.error());
  if (Error err = os::MkdirAll(*tempDir, 0700)) return structerr::NewInternal("%w", err);

  // This check comes before the first vote, so a missing repository ends here without involving
  // the router.
  if (const int e = statErrno(*path); e == ENOENT) {
    return structerr::NewNotFound("repository does not exist");
  } else if (e != 0) {
    return structerr::NewInternal("statting repository: %w", SyscallError("stat " + *path, e));
  }

  if (Error err = voteOnAction(ctx, txManager, repository, voting::Phase::Preparing)) {
    return structerr::NewInternal("vote on rename: %w", err);
  }

  auto unlock = Lock(ctx, logger, locator, repository);
  if (!unlock) {
    if (Is(unlock.error(), safe::ErrFileAlreadyLocked)) {
      return structerr::NewFailedPrecondition("repository is already locked");
    }
    // Another removal that held the lock a moment ago took the repository
    // away while this one was taking the lock.
    if (statErrno(*path) == ENOENT) return structerr::NewNotFound("repository was concurrently removed");
    return structerr::NewInternal("locking repository for removal: %w", unlock.error());
  }
  // Unlocking comes last: the files go while the lock still keeps a new
  // repository from appearing meanwhile.
  DeferStack onReturn;
  onReturn.Push(*unlock);

  // The first stat ran without the lock, so another removal may have finished in between; only
  // this answer holds while the lock is kept.
  if (const int e = statErrno(*path); e == ENOENT) {
    return structerr::NewNotFound("repository was concurrently removed");
  } else if (e != 0) {
    return structerr::NewInternal("re-statting repository: %w", SyscallError("stat " + *path, e));
  }

  if (Error err = voteOnAction(ctx, txManager, repository, voting::Phase::Prepared)) {
    return structerr::NewInternal("vote on rename: %w", err);
  }

  // The staging directory lies in the storage's own temporary area because rename cannot cross
  // file systems. Its name keeps the repository's, as in "repo.git+removed-123".
  auto staging = os::MkdirTemp(*tempDir, filepath::Base(*path) + "+removed-*");
  if (!staging) return Errorf("mkdir temp: %w", staging.error());
  // Pushed after the unlock and so run before it. It also clears the empty staging directory when
  // the rename fails, and its own failure is logged without changing the result.
  onReturn.Push([&, dir = *staging] {
    if (Error err = removeAll(dir)) {
      logger.WithError(err).ErrorContext(ctx, "failed removing repository from temporary directory");
    }
  });

  const std::string destination = filepath::Join(*staging, "repo");
  if (::rename(path->c_str(), destination.c_str()) != 0) {
    return structerr::NewInternal("staging repository for removal: %w",
                                  SyscallError("rename " + *path + " " + destination, errno));
  }
  // Set before the sync and the last vote, since neither of their failures brings the repository
  // back.
  moved = true;

  // The rename changed the old parent directory, so that directory is synced, and this happens
  // before the committed vote announces the removal.
  if (storages::NeedsSync(ctx)) {
    if (Error err = safe::NewSyncer().SyncParent(ctx, *path)) return Errorf("sync removal: %w", err);
  }

  if (Error err = voteOnAction(ctx, txManager, repository, voting::Phase::Committed)) {
    return structerr::NewInternal("vote on finalizing: %w", err);
  }
  return nullptr;
}

}  // namespace ostrel::repoutil
