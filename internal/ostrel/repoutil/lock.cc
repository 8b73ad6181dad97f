/*
 * Takes a repository's lock through a locking file writer opened on the repository's own path, and
 * returns a closure that closes this writer and so releases the lock.
 */
#include "internal/ostrel/repoutil/lock.h"

#include <memory>

#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/safe/locking_file_writer.h"
#include "internal/structerr/structerr.h"

namespace ostrel::repoutil {

Result<UnlockFunc> Lock(const Context& ctx, const log::Logger& logger, const storages::Locator& locator,
                        const storages::Repository& repository) {
  auto path = locator.GetRepoPath(ctx, &repository, {storages::WithRepositoryVerificationSkipped()});
  if (!path) return std::unexpected(path.error());

  if (Error err = os::MkdirAll(filepath::Dir(*path), 0700)) {
    return std::unexpected(structerr::NewInternal("create directories: %w", err));
  }

  // The writer serves only for its lock: nothing is written through it and
  // it is never committed.
  auto created = safe::NewLockingFileWriter(*path);
  if (!created) return std::unexpected(created.error());
  std::shared_ptr<safe::LockingFileWriter> locker = std::move(*created);

  // A failed attempt must not leave the writer's own file behind, so the writer is closed here
  // too; the caller gets the locking error, while one from closing is only logged.
  if (Error err = locker->Lock()) {
    if (Error closeErr = locker->Close()) {
      logger.WithError(closeErr).ErrorContext(ctx, "closing repository locker failed");
    }
    return std::unexpected(err);
  }

  // std::function needs a copyable callable, so the writer is held by a shared pointer and copies
  // of the closure close the same one.
  return UnlockFunc([ctx, logger, locker] {
    if (Error err = locker->Close()) logger.WithError(err).ErrorContext(ctx, "closing repository locker failed");
  });
}

}  // namespace ostrel::repoutil
