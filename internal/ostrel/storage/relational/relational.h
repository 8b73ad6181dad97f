// The object-pool metadata store: which object pools exist on which
// storage, which repositories are members of which pool, which member is a
// pool's upstream (the repository the pool was created from), and which
// repositories point at a pool that is broken. It lives in an SQLite file
// (write-ahead journal, synchronous mode NORMAL, a busy time-out of 5000
// milliseconds, enforced foreign keys) whose schema the migrations below
// build and that survives restarts.
//
// Pools and members are keyed by their storage and their relative path on
// it, so one relative path on two storages names two unrelated pools (or
// members). Every operation therefore takes the storage name first.
//
// The state manager (ObjectPoolStateManager) applies pool notifications to
// an optional store, one at a time.
//
// Thread safety: the store has no lock of its own; any number of threads
// may call it and SQLite serialises the writers (a writer that finds the
// database locked waits up to the busy time-out). Readers see the last
// committed state. The state manager serialises its operations.
#ifndef OSTREL_INTERNAL_OSTREL_STORAGE_RELATIONAL_RELATIONAL_H_
#define OSTREL_INTERNAL_OSTREL_STORAGE_RELATIONAL_RELATIONAL_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sqlite/migrate.h"
#include "internal/sqlite/sqlite.h"
#include "internal/sqlite/time.h"

namespace ostrel::relational {

struct PoolMetadata {
  std::string DiskPath;  // the pool's relative path on its storage
  std::string StorageNode;
  std::vector<std::string> Members;  // member relative paths
  std::string Upstream;              // empty when there is none
  sqlite::Time UpdatedAt;            // stored as last_scanned

  friend bool operator==(const PoolMetadata&, const PoolMetadata&) = default;
};

class PoolStore {
 public:
  virtual ~PoolStore() = default;

  // Replaces everything recorded for the storage by `pools` (keyed by pool
  // disk path; each entry's StorageNode is not used), in one transaction:
  // on failure the storage's previous record stays. Members are inserted
  // in list order, the one equal to a non-empty Upstream marked as such; a
  // member listed twice in the storage fails the whole call. Broken pools
  // are not touched.
  virtual Error StorePoolData(const Context& ctx, const std::string& storage,
                              const std::map<std::string, PoolMetadata>& pools) = 0;
  // Records a new pool and, when upstream is not empty, its upstream
  // member, in one transaction. "pool %q already exists" when it does.
  virtual Error CreatePool(const Context& ctx, const std::string& storage, const std::string& pool,
                           const std::string& upstream, const sqlite::Time& last_scanned) = 0;
  // Fails while members still point at the pool; a missing pool is fine.
  virtual Error DeletePool(const Context& ctx, const std::string& storage, const std::string& pool) = 0;
  virtual Error DeletePoolMembers(const Context& ctx, const std::string& storage, const std::string& pool) = 0;
  // Adds the member to the existing pool, or moves it there from another
  // pool of the storage, keeping whether it is an upstream.
  virtual Error AddMember(const Context& ctx, const std::string& storage, const std::string& pool,
                          const std::string& member) = 0;
  // Removes the member from the pool; no such member is no error.
  virtual Error RemoveMember(const Context& ctx, const std::string& storage, const std::string& pool,
                             const std::string& member) = 0;
  // The pool with its members and upstream; none when it is not recorded.
  virtual Result<std::optional<PoolMetadata>> GetPoolByDiskPath(const Context& ctx, const std::string& storage,
                                                                const std::string& pool) = 0;
  // The pool of the member; empty when it is in none.
  virtual Result<std::string> GetPoolForMember(const Context& ctx, const std::string& storage,
                                               const std::string& member) = 0;
  virtual Result<std::vector<std::string>> ListPoolMembers(const Context& ctx, const std::string& storage,
                                                           const std::string& pool) = 0;
  // Every pool of every storage with its upstream (Members stay empty).
  virtual Result<std::vector<PoolMetadata>> ListPools(const Context& ctx) = 0;
  // Calls fn for each pool of the storage, as ListPools gives them, while
  // reading them; the first error of fn stops the iteration and is
  // returned unchanged.
  virtual Error ForEachPoolByStorage(const Context& ctx, const std::string& storage,
                                     const std::function<Error(const PoolMetadata&)>& fn) = 0;
  // Records that the member points at a broken pool, replacing the pool
  // recorded for the member earlier.
  virtual Error RecordBrokenPool(const Context& ctx, const std::string& storage, const std::string& member,
                                 const std::string& pool) = 0;
  virtual Error Close() = 0;
};

class SQLitePoolStore final : public PoolStore {
 public:
  explicit SQLitePoolStore(std::unique_ptr<sqlite::DB> db) : db_(std::move(db)) {}

  Error StorePoolData(const Context& ctx, const std::string& storage,
                      const std::map<std::string, PoolMetadata>& pools) override;
  Error CreatePool(const Context& ctx, const std::string& storage, const std::string& pool, const std::string& upstream,
                   const sqlite::Time& last_scanned) override;
  Error DeletePool(const Context& ctx, const std::string& storage, const std::string& pool) override;
  Error DeletePoolMembers(const Context& ctx, const std::string& storage, const std::string& pool) override;
  Error AddMember(const Context& ctx, const std::string& storage, const std::string& pool,
                  const std::string& member) override;
  Error RemoveMember(const Context& ctx, const std::string& storage, const std::string& pool,
                     const std::string& member) override;
  Result<std::optional<PoolMetadata>> GetPoolByDiskPath(const Context& ctx, const std::string& storage,
                                                        const std::string& pool) override;
  Result<std::string> GetPoolForMember(const Context& ctx, const std::string& storage,
                                       const std::string& member) override;
  Result<std::vector<std::string>> ListPoolMembers(const Context& ctx, const std::string& storage,
                                                   const std::string& pool) override;
  Result<std::vector<PoolMetadata>> ListPools(const Context& ctx) override;
  Error ForEachPoolByStorage(const Context& ctx, const std::string& storage,
                             const std::function<Error(const PoolMetadata&)>& fn) override;
  Error RecordBrokenPool(const Context& ctx, const std::string& storage, const std::string& member,
                         const std::string& pool) override;
  Error Close() override;

 private:
  std::unique_ptr<sqlite::DB> db_;
};

// The schema's migrations, in order.
const std::vector<sqlite::Migration>& Migrations();

// Opens (creating when missing) the database file at path and applies the
// migrations it does not record yet. Errors: "open sqlite database: %w",
// "run migrations: %w".
Result<std::unique_ptr<SQLitePoolStore>> NewSQLitePoolStore(const std::string& path);

// Notifications of changes to object pools, applied to the store.
class ObjectPoolStateManager {
 public:
  virtual ~ObjectPoolStateManager() = default;
  virtual Error NotifyCreatePool(const Context& ctx, const std::string& storage, const std::string& pool,
                                 const std::string& upstream) = 0;
  virtual Error NotifyDeletePool(const Context& ctx, const std::string& storage, const std::string& pool) = 0;
  virtual Error NotifyLinkRepository(const Context& ctx, const std::string& storage, const std::string& pool,
                                     const std::string& member) = 0;
  virtual Error NotifyUnlinkRepository(const Context& ctx, const std::string& storage, const std::string& pool,
                                       const std::string& member) = 0;
};

// A manager over store, or one that accepts every notification and does
// nothing when store is null.
std::shared_ptr<ObjectPoolStateManager> NewObjectPoolStateManager(std::shared_ptr<PoolStore> store);

}  // namespace ostrel::relational

#endif  // OSTREL_INTERNAL_OSTREL_STORAGE_RELATIONAL_RELATIONAL_H_
