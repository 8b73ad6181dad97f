// Stale data in a repository: finders that name files and directories to
// delete (old temporary objects and quarantine directories, old lock files,
// empty loose references, server information files), and clean-ups that
// repair the repository in place (empty reference directories, empty
// configuration sections, unwanted configuration keys, the attributes
// file). DefaultStaleDataCleanup holds the set the housekeeping manager
// runs before every optimisation.
//
// A finder only looks: the manager removes what it reports. Every finder
// stays inside the repository: it opens directories without following a
// symbolic link, never descends into one, judges a link as itself (its own
// age; never a directory, never a regular file), so every path it reports
// lies below the repository directory and removing it cannot reach outside.
// A file or directory that vanishes while a finder or clean-up looks at it
// is skipped and not counted. Ages are the clock's current time minus a
// file's modification time.
//
// Thread safety: the functions keep no state and take no lock in the
// process; the configuration rewrite takes "config.lock" on disk.
#ifndef OSTREL_INTERNAL_GIT_HOUSEKEEPING_CLEAN_STALE_DATA_H_
#define OSTREL_INTERNAL_GIT_HOUSEKEEPING_CLEAN_STALE_DATA_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/git/housekeeping/optimization_strategy.h"
#include "internal/git/localrepo/repo.h"
#include "internal/ostrel/transaction/manager.h"

namespace ostrel::housekeeping {

// Takes the absolute repository directory; the absolute paths to delete.
// A finder that fails reports nothing.
using FindStaleFileFunc =
    std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& repoPath)>;
// Repairs the repository: how many items it removed, with the count so far
// when it fails.
using CleanupRepoFunc = std::function<std::pair<int, Error>(const Context& ctx, localrepo::Repo& repo)>;
// The same for changes that a router transaction votes on.
using CleanupRepoWithTxManagerFunc =
    std::function<std::pair<int, Error>(const Context& ctx, localrepo::Repo& repo, transaction::Manager& manager)>;

// The names are those under which the manager counts what each removed.
struct CleanStaleDataConfig {
  std::map<std::string, FindStaleFileFunc> StaleFileFinders;
  std::map<std::string, CleanupRepoFunc> RepoCleanups;
  std::map<std::string, CleanupRepoWithTxManagerFunc> RepoCleanupWithTxManagers;
};

// The finders "objects", "objectdirs", "locks", "refs", "reflocks" (1 hour),
// "reftablelocks", "packfilelocks", "packedrefslock", "packedrefsnew" and
// "serverinfo"; the clean-ups "refsemptydir", "configsections" and
// "infoattributes"; the voted clean-ups "configkeys" (remote, extra header
// and obsolete core keys) and "configfullpath" ("wendex.fullpath"). No
// entry depends on another having run first.
CleanStaleDataConfig DefaultStaleDataCleanup(Clock clock = SystemClock);

// Files at any depth below "objects" named "tmp_*" and older than 24 hours.
FindStaleFileFunc FindTemporaryObjects(Clock clock = SystemClock);
// Directories directly in "objects" named "tmp_objdir*" and older than 72
// hours (the caller removes them with their content).
FindStaleFileFunc FindTemporaryObjectDirectories(Clock clock = SystemClock);
// "config.lock", "HEAD.lock", "info/attributes.lock",
// "objects/info/alternates.lock",
// "objects/info/commit-graphs/commit-graph-chain.lock" and
// "objects/pack/multi-pack-index.lock" from 15 minutes of age.
FindStaleFileFunc FindStaleLockfiles(Clock clock = SystemClock);
// Empty files at any depth below "refs" from 24 hours of age.
FindStaleFileFunc FindBrokenLooseReferences(Clock clock = SystemClock);
// Files at any depth below "refs" named "*.lock" from `grace` of age.
FindStaleFileFunc FindStaleReferenceLocks(Duration grace, Clock clock = SystemClock);
// "reftable/tables.list.lock" from 1 hour of age.
FindStaleFileFunc FindStaleReftableLock(Clock clock = SystemClock);
// Regular files "objects/pack/pack-*.keep" from 7 days of age whose content
// begins with "receive-pack " or "fetch-pack " (IsStalePackLockContent):
// the pack lock of a push or fetch that never finished. Only the first
// bytes of a file are read.
FindStaleFileFunc FindStalePackFileLocks(Clock clock = SystemClock);
// "packed-refs.lock" from 1 hour, "packed-refs.new" from 15 minutes of age.
FindStaleFileFunc FindPackedRefsLock(Clock clock = SystemClock);
FindStaleFileFunc FindPackedRefsNew(Clock clock = SystemClock);
// The regular files "info/refs", "info/refs_*", "objects/info/packs" and
// "objects/info/packs_*", whatever their age.
Result<std::vector<std::string>> FindServerInfo(const Context& ctx, const std::string& repoPath);

// Removes the empty directories below "refs" (never "refs" itself) that
// were at least 24 hours old before their children went; checks ctx before
// every directory.
CleanupRepoFunc RemoveRefEmptyDirs(Clock clock = SystemClock);
// Drops the headers of sections without lines from "config"
// (PruneConfigSectionsText), verified by `git config -l` listing the old
// and the new file alike ("section pruning has caused config change"
// otherwise), and replaces the file under "config.lock". Not voted on.
std::pair<int, Error> PruneEmptyConfigSections(const Context& ctx, localrepo::Repo& repo);
// Removes "info/attributes": 1 when it was there.
std::pair<int, Error> RemoveInfoAttributes(const Context& ctx, localrepo::Repo& repo);

// The text of a configuration file less the headers of sections without
// lines (a header directly before another header, or on the last line), and
// how many it dropped. A header is a line that is only a section header of
// Git's syntax ("[name]", "[name \"sub\"]", "[name.sub]") with blanks
// around it; a line holding anything after the closing bracket (a key, a
// comment) is none.
std::pair<std::string, int> PruneConfigSectionsText(std::string_view text);

// Whether the first bytes of a ".keep" file mark the lock of an unfinished
// push or fetch.
bool IsStalePackLockContent(std::string_view head);

}  // namespace ostrel::housekeeping

#endif  // OSTREL_INTERNAL_GIT_HOUSEKEEPING_CLEAN_STALE_DATA_H_
