// The server's own repositories as a backup manager sees them: every
// method of backup::Repository carried out directly on a repository of a
// local storage, with Git run through the repository handle, creation,
// removal and custom hooks through the shared repository utilities (which
// vote with the router when the call takes part in a router transaction),
// and reference resets through `update-ref` transactions.
//
//   std::unique_ptr<backup::Repository> repo = backup::NewLocalRepository(
//       logger, locator, gitCmdFactory, txManager, repoCounter, catfileCache,
//       repoFactory.Build(request.repository()));
//
// Nothing here adds a format of its own: bundles, reference lists and hook
// archives are exactly those of the operations called.
//
// Thread safety: a local repository serves one backup or restore, one
// method at a time (Create replaces its handle). Its iterators belong to
// their caller's thread.
#ifndef OSTREL_INTERNAL_BACKUP_LOCAL_REPOSITORY_H_
#define OSTREL_INTERNAL_BACKUP_LOCAL_REPOSITORY_H_

#include <memory>

#include "internal/backup/backup.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/localrepo/repo.h"
#include "internal/log/logger.h"
#include "internal/ostrel/storage/counter/counter.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/manager.h"

namespace ostrel::backup {

// The backup view of repo. Errors of its methods:
//   Create           "local repository: create: %w" (AlreadyExists
//                    "repository exists already" when it exists)
//   CreateBundle     "local repository: create bundle: %w"
//   Exists           "local repository: exists: %w" (a missing
//                    repository is false, no error)
//   FetchBundle      "local repository: fetch bundle: %w"
//   GetCustomHooks   "get repo path: %w", "local repository: get custom
//                    hooks: %w"
//   HeadReference    "local repository: head reference: %w"
//   ListRefs         the start failure of `for-each-ref`, Internal "local
//                    repository: resolve head: %w"; the walk's "scan
//                    error: %w" and "unexpected reference format"
//   ObjectHash       "local repository: object hash: %w"
//   Remove           "local repository: remove: %w" (a missing repository
//                    is no failure)
//   ResetRefs        InvalidArgument "reset refs: invalid reference %q:
//                    %w" and "reset refs: invalid target of %q: %w" before
//                    anything runs; "get existing refs: %w", "object hash:
//                    %w", "remove refs: %w", "update refs: %w"
//   SetCustomHooks   "local repository: set custom hooks: %w"
//   SetHeadReference SetDefaultBranch's error unchanged
std::unique_ptr<Repository> NewLocalRepository(log::Logger logger, std::shared_ptr<const storages::Locator> locator,
                                               std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory,
                                               std::shared_ptr<transaction::Manager> txManager,
                                               std::shared_ptr<counter::RepositoryCounter> repoCounter,
                                               std::shared_ptr<catfile::Cache> catfileCache,
                                               std::shared_ptr<localrepo::Repo> repo);

}  // namespace ostrel::backup

#endif  // OSTREL_INTERNAL_BACKUP_LOCAL_REPOSITORY_H_
