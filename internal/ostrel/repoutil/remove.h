// Removing a repository: it disappears from its path in one rename, under
// its lock and after votes with the router when the request takes part in a
// router transaction; its files are deleted afterwards, out of sight, in the
// storage's temporary area.
//
// Thread safety: as lock.h.
#ifndef OSTREL_INTERNAL_OSTREL_REPOUTIL_REMOVE_H_
#define OSTREL_INTERNAL_OSTREL_REPOUTIL_REMOVE_H_

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/log/logger.h"
#include "internal/ostrel/storage/counter/counter.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::repoutil {

// Removes repository. Inside a router transaction it votes, in turn, on
// "acquiring distributed lock" (preparing, before the lock), "pre-remove"
// (prepared, under the lock, before anything changes) and "post-remove"
// (committed, after the rename), each followed by a space and the
// relative path. The repository count drops by one as soon as the
// repository has left its path, also when a later step (syncing, the
// committed vote) fails: the count follows what is on disk.
//
// Errors (structured, with these codes): NotFound "repository does not
// exist"; FailedPrecondition "repository is already locked"; NotFound
// "repository was concurrently removed" (gone once the lock was taken, or
// while it was being taken);
// Internal "vote on rename: %w" for a failed preparing or prepared vote,
// with nothing changed; Internal "vote on finalizing: %w" for a failed
// committed vote, with the repository removed all the same; Internal for
// the other failures of the steps before the rename ("temporary directory:
// %w", "statting repository: %w", "locking repository for removal: %w",
// "re-statting repository: %w", "staging repository for removal: %w",
// and the locator's errors); "mkdir temp: %w" and "sync removal: %w" keep
// their inner error's code.
Error Remove(const Context& ctx, const log::Logger& logger, const storages::Locator& locator,
             transaction::Manager& txManager, counter::RepositoryCounter& repoCounter,
             const storages::Repository& repository);

// Remove without the counting, deleting the staged repository with
// removeAll (which gets the staging directory's path; a failure is logged
// as "failed removing repository from temporary directory"). `moved` is set
// once the repository has left its path.
Error remove(const Context& ctx, const log::Logger& logger, const storages::Locator& locator,
             transaction::Manager& txManager, const std::function<Error(const std::string&)>& removeAll,
             const storages::Repository& repository, bool& moved);

// Casts the removal vote of phase when the request takes part in a router
// transaction.
Error voteOnAction(const Context& ctx, transaction::Manager& txManager, const storages::Repository& repository,
                   voting::Phase phase);

}  // namespace ostrel::repoutil

#endif  // OSTREL_INTERNAL_OSTREL_REPOUTIL_REMOVE_H_
