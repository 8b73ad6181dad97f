// The cleaner of ApplyBfgObjectMapStream: applies an object map to a
// repository by deleting the internal references that lead to a rewritten
// object, in one reference transaction committed only after the whole map
// was read and found valid.
//
// An internal reference "leads to" an object when it points at it or, for
// a commit, when the object is one of the commit's parents: after a
// rewrite, references to the old history would keep it alive.
//
// Thread safety: a cleaner belongs to one call.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_CLEANUP_CLEANER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_CLEANUP_CLEANER_H_

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/updateref/updateref.h"
#include "internal/log/logger.h"

namespace ostrel::service::cleanup {

// Called for every map line that names a rewritten object, before its
// references are queued for deletion: the two IDs, and whether internal
// references lead to the old one. Its error ends the application.
using forEachFunc = std::function<Error(const Context& ctx, std::string_view oldOID, std::string_view newOID,
                                        bool isInternalReference)>;

// The names of the internal references that lead to each object ID.
using lookupTable = std::unordered_map<std::string, std::vector<std::string>>;

// Reads every internal reference of repo once, with one for-each-ref run.
Result<lookupTable> buildLookupTable(const Context& ctx, const log::Logger& logger, gitcmd::RepositoryExecutor& repo);

class cleaner {
 public:
  // Applies the map that r yields: reads it whole, queueing deletions, and
  // commits them when the map ended cleanly. Any failure before, a line
  // error of the map included, deletes nothing.
  Error applyObjectMap(const Context& ctx, Reader& r);

 private:
  friend Result<cleaner> newCleaner(const Context& ctx, const log::Logger& logger, gitcmd::RepositoryExecutor& repo,
                                    forEachFunc forEach);
  cleaner(log::Logger logger, gitcmd::RepositoryExecutor& repo, forEachFunc forEach, lookupTable table)
      : forEach_(std::move(forEach)), logger_(std::move(logger)), table_(std::move(table)), repo_(repo) {}

  // One map line: the callback, then the deletion of every reference that
  // leads to oldOID and is not queued yet.
  Error processEntry(const Context& ctx, updateref::Updater& updater, std::string_view oldOID,
                     std::string_view newOID);

  forEachFunc forEach_;
  log::Logger logger_;
  lookupTable table_;
  std::unordered_set<std::string> removedRefs_;
  // The repository's zero ID: the new value that deletes a reference.
  git::ObjectID zeroOID_;
  gitcmd::RepositoryExecutor& repo_;
};

// A cleaner of repo, its table built.
Result<cleaner> newCleaner(const Context& ctx, const log::Logger& logger, gitcmd::RepositoryExecutor& repo,
                           forEachFunc forEach);

}  // namespace ostrel::service::cleanup

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_CLEANUP_CLEANER_H_
