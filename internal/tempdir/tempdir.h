// Temporary directories inside a storage's temporary area "+ostrel/tmp":
// quarantines, staging repositories, bundles being built and repositories
// moved out of the way. They lie on the repositories' file system, so their
// contents can be moved into place by renaming.
//
// A directory lives until the caller runs its cleanup function, its owner
// removes or renames it, or the cleaner that StartCleaning runs finds it
// seven days old, whichever comes first. The cleaner removes an old enough
// directory even while a request still uses it.
//
// Thread safety: the creators may be called from any number of threads; no
// two calls get the same directory.
#ifndef OSTREL_INTERNAL_TEMPDIR_TEMPDIR_H_
#define OSTREL_INTERNAL_TEMPDIR_TEMPDIR_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/storage/storage.h"
#include "shared.pb.h"

namespace ostrel::tempdir {

// A created temporary directory.
class Dir {
 public:
  Dir(log::Logger logger, std::string path) : logger_(std::move(logger)), path_(std::move(path)) {}
  // The directory's absolute path.
  const std::string& Path() const { return path_; }

 private:
  log::Logger logger_;
  std::string path_;
};

// Removes the directory with everything inside; failures are logged. Safe
// to run more than once.
using CleanupFunc = std::function<void()>;

// What the cleaner aborts with when asked to clean a directory that is not
// a temporary area: a text, thrown as a crash, so no directory other than a
// temporary area is ever cleaned.
class invalidCleanRoot : public std::string {
 public:
  using std::string::string;
};

// A new directory "<prefix><random number>" in the storage's temporary area
// (which is created when missing), mode 0700.
Result<std::tuple<Dir, CleanupFunc>> NewWithPrefix(const Context& ctx, std::string_view storage_name,
                                                   std::string_view prefix, const log::Logger& logger,
                                                   const storages::Locator& locator);

// A new, empty directory "repo<random number>" and the repository message
// that names it (relative path "+ostrel/tmp/repo..."). The locator resolves
// the repository until the cleanup function runs.
Result<std::tuple<::ostrel::Repository, Dir, CleanupFunc>> NewRepository(const Context& ctx,
                                                                        std::string_view storage_name,
                                                                        const log::Logger& logger,
                                                                        const storages::Locator& locator);

// A new directory "<storage>-repositories.old.<unix seconds>.<random
// number>" for a repository moved out of the way; its owner removes it.
Result<Dir> NewWithoutContext(std::string_view storage_name, const log::Logger& logger,
                              const storages::Locator& locator);

// Starts the cleaner: a detached task that, at once and then `interval`
// after each pass ends, removes the entries of every storage's temporary
// area that were last modified seven days ago or earlier. A directory
// shared by several storages is cleaned once, under the name that sorts
// first. The task runs until the process exits or the cleaner aborts.
void StartCleaning(const log::Logger& logger, std::shared_ptr<const storages::Locator> locator,
                   const std::vector<config::Storage>& storages, Duration interval);

}  // namespace ostrel::tempdir

#endif  // OSTREL_INTERNAL_TEMPDIR_TEMPDIR_H_
