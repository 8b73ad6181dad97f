// The migrator: moves one repository from the "files" or "reftable"
// reference backend to the "mvcc" backend while RPCs keep using it.
//
// The bulk of the references is converted by a dry run of Git's own
// reference migration (the "mvcc" Git build) while reads and writes go on.
// Only the final part runs with writes excluded (between `block` and
// `unblock`): for "files", replaying the loose references into the new
// store and checking that `packed-refs` was not replaced; for "reftable",
// checking that the table list did not change; then switching the
// configuration to the new backend and moving the new HEAD and refs into
// place. Paths inside the repository directory:
//
//   packed-refs, reftable/   the old store; removed after the switch
//   refs/, HEAD              replaced by the dry run's stand-ins
//   config                   core.repositoryformatversion = 1,
//                            extensions.refstorage = mvcc
//   mvcc/                    the new store, promoted from the dry run
//   refs.mvcc-old/           the old refs while they are swapped
//   ref_migration.*/         the dry run's result (mvcc/, HEAD, refs/)
//
// Every failure leaves the repository either on its old backend (the new
// store rolled back) or switched to "mvcc" with a swap the next attempt
// completes: the staged directory is kept whenever the configuration may
// have switched, and before anything else an attempt finishes an
// interrupted swap, with writes excluded, and removes what the old backend
// left behind.
//
// Thread safety: one migration of a repository at a time (the handler runs
// them on one worker).
#ifndef OSTREL_INTERNAL_OSTREL_MVCC_MIGRATION_MIGRATOR_H_
#define OSTREL_INTERNAL_OSTREL_MVCC_MIGRATION_MIGRATOR_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/git/object_id.h"
#include "internal/log/logger.h"
#include "internal/ostrel/mvcc/migration/repository.h"

namespace ostrel::migration {

// Exclusive access to the repository was not obtained in time (returned by
// the block function of the migration interceptor).
inline const Error ErrBlockTimeout = NewError("timed out acquiring write lock");
// Housekeeping holds the repository.
inline const Error errHousekeepingRunning = NewError("housekeeping is running");
// `packed-refs` was replaced after the dry run.
inline const Error errPackedRefsModified = NewError("packed-refs modified");
// The repository already uses "mvcc".
inline const Error errAlreadyMigrated = NewError("already migrated");
// A pool repository, or one linked to a pool.
inline const Error errPooledRepository = NewError("repository is part of an object pool");
// The backend switch is committed; a later step failed.
inline const Error errPostSwapCleanup = NewError("post-swap cleanup failed");
// The table list changed after the dry run.
inline const Error errReftableModified = NewError("reftable modified during the dry-run");

struct migrationStats {
  // Bytes of the packed-refs file migrated; 0 without one and for reftable.
  int64_t packedRefsSize = 0;
  // Loose references replayed (HEAD not counted); 0 for reftable.
  int numLooseRefs = 0;
  // How long writes to the repository were blocked.
  Duration writeBlocked;
};

// Called with the name of each step of a migration just before (or, for
// "after ..." names, just after) it runs; an error it returns is taken as
// the step's failure. Tests use it to fail every step in turn and to change
// the repository at a chosen moment.
using stepHook = std::function<Error(std::string_view step)>;

// Migrates the repository. `block` acquires exclusive access (the caller
// binds the migration's context into it) and `unblock` releases it; after
// a successful `block`, `unblock` runs on every path. Errors are wrapped as
// the steps name them and carry the sentinels above.
std::pair<migrationStats, Error> migrate(const Context& ctx, const log::Logger& logger, Repository& repo,
                                         const std::function<Error()>& block, const std::function<Error()>& unblock,
                                         const stepHook& hook = nullptr);

// Whether a switch of the repository at path to "mvcc" left work undone:
// its configuration names "mvcc" and `refs` is missing, or the old refs or
// a staged directory are still there.
bool swapInterrupted(const Context& ctx, const std::string& path);

// A loose reference file's content: a symbolic reference to `value`, or an
// object ID.
struct looseReference {
  bool symbolic = false;
  std::string value;
};

// Parses the content of the loose reference refname: after trimming white
// space, "ref: <target>" or an object ID of hash in lower-case hexadecimal
// ("invalid loose reference %q: %w" otherwise).
Result<looseReference> parseLooseReference(std::string_view refname, std::string_view content,
                                           const git::ObjectHash& hash);

// The result directory that the dry run's standard output names
// ("couldn't find migration directory" when it names none).
Result<std::string> parseDryRunOutput(std::string_view output);

}  // namespace ostrel::migration

#endif  // OSTREL_INTERNAL_OSTREL_MVCC_MIGRATION_MIGRATOR_H_
