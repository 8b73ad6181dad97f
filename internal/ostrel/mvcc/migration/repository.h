// The repository handle as the migration to the "mvcc" reference backend
// uses it: Git run in the repository through the command factory (through
// gitcmd::RepositoryExecutor), the repository's paths as the storage
// locator resolves them, and scratch repositories in the storage's
// temporary area. The server's repository handle implements it.
//
// Thread safety: implementations may be used from any thread.
#ifndef OSTREL_INTERNAL_OSTREL_MVCC_MIGRATION_REPOSITORY_H_
#define OSTREL_INTERNAL_OSTREL_MVCC_MIGRATION_REPOSITORY_H_

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/gitcmd/factory.h"
#include "shared.pb.h"

namespace ostrel::migration {

class Repository : public gitcmd::RepositoryExecutor {
 public:
  // A new, empty directory in the storage's temporary area with a handle
  // for it (sharing this handle's services), its absolute path and the
  // function that removes it again.
  struct TempRepository {
    std::shared_ptr<Repository> repo;
    std::string path;
    std::function<void()> cleanup;
  };

  // The repository's directory; the repository must exist and be a Git
  // directory (the locator's error otherwise).
  virtual Result<std::string> Path(const Context& ctx) = 0;
  // The directory, with only the storage and relative-path checks.
  virtual Result<std::string> PathWithoutVerification(const Context& ctx) = 0;
  // Path joined with "objects/info/alternates".
  virtual Result<std::string> InfoAlternatesPath(const Context& ctx) = 0;
  virtual Result<TempRepository> NewTempRepository(const Context& ctx) = 0;
};

// Builds a handle for the repository a request names; never fails (a
// repository that is missing or invalid shows when the handle is used).
using RepositoryFactory = std::function<std::shared_ptr<Repository>(const ::ostrel::Repository& repo)>;

}  // namespace ostrel::migration

#endif  // OSTREL_INTERNAL_OSTREL_MVCC_MIGRATION_REPOSITORY_H_
