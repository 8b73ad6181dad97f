// Reference write locks of repositories: one holder per repository across
// every router that shares the database.
//
// Only the no-op manager, used when the router runs without a database,
// exists so far; it grants every lock at once.
#ifndef OSTREL_INTERNAL_KESTRANE_DATASTORE_WRITE_LOCK_H_
#define OSTREL_INTERNAL_KESTRANE_DATASTORE_WRITE_LOCK_H_

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel::kestrane::datastore {

// The lock ID of a repository: "<virtual storage>|<relative path>".
using LockID = std::string;
inline LockID repoLockID(const std::string& virtual_storage, const std::string& relative_path) {
  return virtual_storage + "|" + relative_path;
}

// An acquired lock.
struct RepoLock {
  std::function<Error()> Unlock;
  std::function<Error(const Context&)> Renew;
};

class WriteLockManager {
 public:
  virtual ~WriteLockManager() = default;
  // Blocks until the transaction holds the repository's lock.
  virtual Result<RepoLock> Lock(const Context& ctx, const std::string& virtual_storage,
                                const std::string& relative_path, uint64_t txn_id) = 0;
};

// Grants every lock at once; Unlock and Renew do nothing.
class NoopWriteLockManager final : public WriteLockManager {
 public:
  Result<RepoLock> Lock(const Context&, const std::string&, const std::string&, uint64_t) override {
    return RepoLock{[] { return Error(); }, [](const Context&) { return Error(); }};
  }
};

}  // namespace ostrel::kestrane::datastore

#endif  // OSTREL_INTERNAL_KESTRANE_DATASTORE_WRITE_LOCK_H_
