// Whole-repository operations: the repository lock, removal and creation.
//
// A repository's lock is the file named after its directory with ".lock"
// appended, beside the directory in the same parent, created exclusively.
// Every writer of the whole directory (creation, removal) takes it first;
// nothing waits for it, and there is no lock in memory, so it excludes
// other processes and concurrent requests alike. A lock file left behind
// (by a process that ended while holding it) keeps the repository locked
// until somebody removes it.
//
// Thread safety: the functions keep no state and may run on any number of
// threads; an unlock function may be called from any one thread at a time.
#ifndef OSTREL_INTERNAL_OSTREL_REPOUTIL_LOCK_H_
#define OSTREL_INTERNAL_OSTREL_REPOUTIL_LOCK_H_

#include <functional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/log/logger.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::repoutil {

// Releases a repository lock. Failures are logged ("closing repository
// locker failed"), never reported; calls after the first do nothing.
using UnlockFunc = std::function<void()>;

// Takes repository's lock, creating the directories above the repository
// (mode 0700) when they are missing; the repository itself need not exist.
// While the lock is held an empty file named after the repository directory
// and random digits lies beside the lock file; unlocking removes both.
//
// Errors, with no lock held: the locator's error for the repository
// unchanged; Internal "create directories: %w"; the locking file writer's
// own errors unchanged, among them safe::ErrFileAlreadyLocked ("file
// already locked") when the lock is held, and "file concurrently created"
// or "file concurrently deleted" when the repository appeared or vanished
// while the lock was taken.
Result<UnlockFunc> Lock(const Context& ctx, const log::Logger& logger, const storages::Locator& locator,
                        const storages::Repository& repository);

}  // namespace ostrel::repoutil

#endif  // OSTREL_INTERNAL_OSTREL_REPOUTIL_LOCK_H_
