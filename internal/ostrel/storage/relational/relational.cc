/*
 * Stores object pools and their member repositories in SQLite, and offers a manager that turns
 * pool events into store changes. Opening the store brings the schema up to date before it is
 * handed out. Each store method acquires its own connection; changes of several statements run in
 * one immediate transaction, single statements stand alone. The schema carries the main rules: a
 * repository belongs to at most one pool per storage, a pool has at most one upstream, and a pool
 * with members cannot be deleted. Code that writes must therefore insert pools before members and
 * delete members before pools.
 */
#include "internal/ostrel/storage/relational/relational.h"

#include <string_view>

namespace ostrel::relational {

namespace {

// Run on every new connection. The busy time-out comes first, so that the
// switch to the write-ahead journal waits for a concurrent opener too.
constexpr char kConnectionSetup[] =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;";

// The order of the columns here fixes the order of the bound arguments in StorePoolData and
// CreatePool.
constexpr char kInsertPool[] = "INSERT INTO pools (disk_path, storage, last_scanned) VALUES (?, ?, ?)";
constexpr char kInsertMember[] =
    "INSERT INTO pool_members (member_disk_path, pool_disk_path, is_upstream, storage) VALUES (?, ?, ?, ?)";

// Pools with their upstream (empty when none); ForEachPoolByStorage adds
// a condition on the storage.
constexpr char kSelectPools[] =
    "SELECT p.disk_path, p.storage, p.last_scanned, COALESCE(m.member_disk_path, '') FROM pools p "
    "LEFT JOIN pool_members m ON m.storage = p.storage AND m.pool_disk_path = p.disk_path AND m.is_upstream = 1";

// Goes by SQLite's message text, which is the same for a primary key conflict as for a unique
// index.
bool IsUniqueViolation(const Error& err) { return err.Message().find("UNIQUE constraint failed") != std::string::npos; }

// Runs work inside a write transaction on conn, committing when it
// succeeds and rolling back (with the rollback's failure joined) when not.
Error InTransaction(sqlite::Conn& conn, const std::function<Error()>& work) {
  // An immediate transaction takes the write lock at the start, so the work does not fail halfway
  // on upgrading from a read lock. If this fails, nothing is open and no rollback is due.
  if (Error err = conn.BeginImmediate()) return Errorf("begin transaction: %w", err);
  Error err = work();
  if (!err) {
    if (Error commit = conn.Commit()) err = Errorf("commit transaction: %w", commit);
  }
  // Reached after failed work and after a failed commit alike, so the connection is not left
  // inside an open transaction.
  if (err) return Join(err, conn.Rollback());
  return Error();
}

// A pool row of kSelectPools.
Result<PoolMetadata> ScanPool(const sqlite::Stmt& stmt) {
  PoolMetadata pool;
  Result<std::string> disk_path = stmt.ScanText(0);
  if (!disk_path) return std::unexpected(disk_path.error());
  Result<std::string> storage = stmt.ScanText(1);
  if (!storage) return std::unexpected(storage.error());
  Result<std::string> scanned = stmt.ScanText(2);
  if (!scanned) return std::unexpected(scanned.error());
  Result<sqlite::Time> updated_at = sqlite::ParseTime(*scanned);
  if (!updated_at) return std::unexpected(updated_at.error());
  pool.DiskPath = std::move(*disk_path);
  pool.StorageNode = std::move(*storage);
  pool.UpdatedAt = *updated_at;
  // The queries make this column non-null, by COALESCE or by selecting a literal, so it is read
  // without an error path.
  pool.Upstream = stmt.Text(3);
  return pool;
}

// Runs one statement on a connection of its own.
template <typename... Args>
Error ExecOne(sqlite::DB& db, const Context& ctx, std::string_view sql, const Args&... args) {
  Result<std::unique_ptr<sqlite::Conn>> conn = db.Acquire(ctx);
  if (!conn) return conn.error();
  return (*conn)->Exec(sql, args...);
}

// The first column of the query's first row; empty without rows.
template <typename... Args>
Result<std::string> QueryText(sqlite::DB& db, const Context& ctx, std::string_view sql, const Args&... args) {
  Result<std::unique_ptr<sqlite::Conn>> conn = db.Acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  Result<sqlite::Stmt> stmt = (*conn)->Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (Error err = stmt->BindAll(args...)) return std::unexpected(err);
  Result<bool> row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->Text(0) : std::string();
}

}  // namespace

// The schema steps, oldest first. Each Down list undoes its Up list in reverse: indexes before
// their tables, and pool_members before pools, because it refers to pools.
const std::vector<sqlite::Migration>& Migrations() {
  // Allocated once and never destroyed, so the reference stays valid even while other static
  // objects are torn down at exit.
  static const auto* migrations = new std::vector<sqlite::Migration>{
      {
          .Id = "20260211151213_initial_schema",
          .Up =
              {
                  "CREATE TABLE pools ("
                  " disk_path TEXT NOT NULL,"
                  " storage TEXT NOT NULL,"
                  " last_scanned DATETIME NOT NULL,"
                  " PRIMARY KEY (storage, disk_path))",
                  "CREATE TABLE pool_members ("
                  " member_disk_path TEXT NOT NULL,"
                  " pool_disk_path TEXT NOT NULL,"
                  " is_upstream INTEGER NOT NULL DEFAULT 0,"
                  " storage TEXT NOT NULL,"
                  " PRIMARY KEY (storage, member_disk_path),"
                  " FOREIGN KEY (storage, pool_disk_path) REFERENCES pools (storage, disk_path) ON DELETE RESTRICT)",
                  "CREATE INDEX idx_pool_members_pool_disk_path ON pool_members (storage, pool_disk_path)",
                  "CREATE UNIQUE INDEX idx_pool_members_one_upstream_per_pool ON pool_members (storage, pool_disk_path)"
                  " WHERE is_upstream = 1",
              },
          .Down =
              {
                  "DROP INDEX idx_pool_members_one_upstream_per_pool",
                  "DROP INDEX idx_pool_members_pool_disk_path",
                  "DROP TABLE pool_members",
                  "DROP TABLE pools",
              },
      },
      {
          .Id = "20260415000000_broken_pools",
          .Up =
              {
                  "CREATE TABLE broken_pools ("
                  " pool_member TEXT NOT NULL,"
                  " storage TEXT NOT NULL,"
                  " pool TEXT NOT NULL,"
                  " PRIMARY KEY (pool_member, storage))",
                  "CREATE INDEX idx_broken_pools_storage ON broken_pools (storage)",
              },
          .Down =
              {
                  "DROP INDEX idx_broken_pools_storage",
                  "DROP TABLE broken_pools",
              },
      },
  };
  return *migrations;
}

Result<std::unique_ptr<SQLitePoolStore>> NewSQLitePoolStore(const std::string& path) {
  Result<std::unique_ptr<sqlite::DB>> db = sqlite::DB::Open(path, kConnectionSetup);
  if (!db) return std::unexpected(Errorf("open sqlite database: %w", db.error()));
  // The store is built only once the schema is current. When a migration fails the database is
  // closed again, and the migration's error is reported, not that of the close.
  if (Result<int> applied = sqlite::MigrateUp(Context(), **db, Migrations()); !applied) {
    (void)(*db)->Close();
    return std::unexpected(Errorf("run migrations: %w", applied.error()));
  }
  return std::make_unique<SQLitePoolStore>(std::move(*db));
}

Error SQLitePoolStore::Close() { return db_->Close(); }

// Replaces all that is stored about one storage with the given pools. Readers see either the old
// set or the new one, and any failure keeps the old. An empty map clears the storage; other
// storages and the broken_pools table are not touched.
Error SQLitePoolStore::StorePoolData(const Context& ctx, const std::string& storage,
                                     const std::map<std::string, PoolMetadata>& pools) {
  Result<std::unique_ptr<sqlite::Conn>> conn = db_->Acquire(ctx);
  if (!conn) return Errorf("begin transaction: %w", conn.error());
  return InTransaction(**conn, [&]() -> Error {
    // Members go first, because the foreign key refuses to delete a pool that still has some.
    if (Error err = (*conn)->Exec("DELETE FROM pool_members WHERE storage = ?", storage)) {
      return Errorf("delete pool members: %w", err);
    }
    if (Error err = (*conn)->Exec("DELETE FROM pools WHERE storage = ?", storage)) {
      return Errorf("delete pools: %w", err);
    }
    // Prepared once and run again for each row, which spares parsing the SQL for every pool and
    // member.
    Result<sqlite::Stmt> insert_pool = (*conn)->Prepare(kInsertPool);
    if (!insert_pool) return Errorf("prepare pool statement: %w", insert_pool.error());
    Result<sqlite::Stmt> insert_member = (*conn)->Prepare(kInsertMember);
    if (!insert_member) return Errorf("prepare member statement: %w", insert_member.error());

    // The map's key and the storage argument are what is stored; the DiskPath and StorageNode
    // inside the value are not consulted.
    for (const auto& [disk_path, pool] : pools) {
      // SQLite refuses new bindings on a statement that has run until it is reset. Each step runs
      // only if the one before succeeded, so err holds the first failure.
      Error err = insert_pool->Reset();
      if (!err) err = insert_pool->BindAll(disk_path, storage, sqlite::FormatTime(pool.UpdatedAt));
      if (!err) err = insert_pool->Exec();
      if (err) return Errorf("insert pool %s: %w", disk_path, err);
      // The pool's row is in place by now, as the foreign key demands. A repository listed under
      // two pools breaks the primary key and rolls everything back.
      for (const std::string& member : pool.Members) {
        // The upstream is marked only where it appears among the members. With upstream "a" and
        // members "a" and "b", the rows get 1 and 0; with "b" alone no row is marked, and the pool
        // later reads as having no upstream.
        const int64_t is_upstream = !pool.Upstream.empty() && pool.Upstream == member ? 1 : 0;
        err = insert_member->Reset();
        if (!err) err = insert_member->BindAll(member, disk_path, is_upstream, storage);
        if (!err) err = insert_member->Exec();
        if (err) return Errorf("insert member %s for pool %s: %w", member, disk_path, err);
      }
    }
    return Error();
  });
}

// Adds a pool and, if one is named, its upstream as first member. Both rows share a transaction,
// so a repository that already belongs to a pool makes the member insert fail and takes the new
// pool's row back with it.
Error SQLitePoolStore::CreatePool(const Context& ctx, const std::string& storage, const std::string& pool,
                                  const std::string& upstream, const sqlite::Time& last_scanned) {
  Result<std::unique_ptr<sqlite::Conn>> conn = db_->Acquire(ctx);
  if (!conn) return Errorf("begin transaction: %w", conn.error());
  return InTransaction(**conn, [&]() -> Error {
    if (Error err = (*conn)->Exec(kInsertPool, pool, storage, sqlite::FormatTime(last_scanned))) {
      // The database's text is replaced by one naming the pool. Only the pool insert is translated
      // this way; a conflict on the member below keeps the database's error.
      if (IsUniqueViolation(err)) return Errorf("pool %q already exists", pool);
      return Errorf("create pool: %w", err);
    }
    if (!upstream.empty()) {
      if (Error err = (*conn)->Exec(kInsertMember, upstream, pool, int64_t{1}, storage)) {
        return Errorf("add upstream member: %w", err);
      }
    }
    return Error();
  });
}

// Deleting an unknown pool succeeds, since removing no row is no error. A pool that still has
// members is refused by the foreign key, so call DeletePoolMembers first.
Error SQLitePoolStore::DeletePool(const Context& ctx, const std::string& storage, const std::string& pool) {
  Error err = ExecOne(*db_, ctx, "DELETE FROM pools WHERE storage = ? AND disk_path = ?", storage, pool);
  return err ? Errorf("delete pool: %w", err) : Error();
}

// Removes the upstream's row along with the others; the pool's own row stays.
Error SQLitePoolStore::DeletePoolMembers(const Context& ctx, const std::string& storage, const std::string& pool) {
  Error err = ExecOne(*db_, ctx, "DELETE FROM pool_members WHERE storage = ? AND pool_disk_path = ?", storage, pool);
  return err ? Errorf("delete pool members: %w", err) : Error();
}

// Links a repository to a pool that must exist already. If the repository is in another pool of
// the storage, its row is moved: a member of "p1" added to "p2" is afterwards in "p2" alone.
// Adding an upstream to its own pool again leaves its mark in place.
Error SQLitePoolStore::AddMember(const Context& ctx, const std::string& storage, const std::string& pool,
                                 const std::string& member) {
  Error err = ExecOne(*db_, ctx,
                      "INSERT INTO pool_members (member_disk_path, pool_disk_path, is_upstream, storage) "
                      "VALUES (?, ?, 0, ?) "
                      "ON CONFLICT (storage, member_disk_path) DO UPDATE SET pool_disk_path = excluded.pool_disk_path",
                      member, pool, storage);
  return err ? Errorf("add member: %w", err) : Error();
}

// The pool is part of the condition, so a repository that has since moved to another pool keeps
// its new row. Removing what is not there is no error.
Error SQLitePoolStore::RemoveMember(const Context& ctx, const std::string& storage, const std::string& pool,
                                    const std::string& member) {
  Error err =
      ExecOne(*db_, ctx, "DELETE FROM pool_members WHERE storage = ? AND pool_disk_path = ? AND member_disk_path = ?",
              storage, pool, member);
  return err ? Errorf("remove member: %w", err) : Error();
}

// Keeps one entry per repository and storage, and a later report overwrites the pool named in it.
// The table has no foreign key, so the pool need not exist in pools.
Error SQLitePoolStore::RecordBrokenPool(const Context& ctx, const std::string& storage, const std::string& member,
                                        const std::string& pool) {
  Error err = ExecOne(*db_, ctx,
                      "INSERT INTO broken_pools (pool_member, storage, pool) VALUES (?, ?, ?) "
                      "ON CONFLICT (pool_member, storage) DO UPDATE SET pool = excluded.pool",
                      member, storage, pool);
  return err ? Errorf("record broken pool: %w", err) : Error();
}

// Puts a pool together from three queries: its own row, its members, its upstream. An unknown pool
// gives an empty optional, not an error.
Result<std::optional<PoolMetadata>> SQLitePoolStore::GetPoolByDiskPath(const Context& ctx, const std::string& storage,
                                                                       const std::string& pool) {
  // Declared outside the block, which ends the first query and gives up its connection before the
  // calls below acquire theirs.
  PoolMetadata out;
  {
    Result<std::unique_ptr<sqlite::Conn>> conn = db_->Acquire(ctx);
    if (!conn) return std::unexpected(Errorf("scan pool: %w", conn.error()));
    Result<sqlite::Stmt> stmt =
        (*conn)->Prepare("SELECT disk_path, storage, last_scanned, '' FROM pools WHERE storage = ? AND disk_path = ?");
    if (!stmt) return std::unexpected(Errorf("scan pool: %w", stmt.error()));
    if (Error err = stmt->BindAll(storage, pool)) return std::unexpected(Errorf("scan pool: %w", err));
    Result<bool> row = stmt->Step();
    if (!row) return std::unexpected(Errorf("scan pool: %w", row.error()));
    // Leaves before the other queries; without this row there can be no members either, thanks to
    // the foreign key.
    if (!*row) return std::nullopt;
    Result<PoolMetadata> scanned = ScanPool(*stmt);
    if (!scanned) return std::unexpected(Errorf("scan pool: %w", scanned.error()));
    out = std::move(*scanned);
  }

  Result<std::vector<std::string>> members = ListPoolMembers(ctx, storage, pool);
  if (!members) return std::unexpected(Errorf("get pool members: %w", members.error()));
  out.Members = std::move(*members);

  // The partial unique index allows one such row at most, so taking the first loses nothing. The
  // result replaces the empty placeholder that the first query selected.
  Result<std::string> upstream = QueryText(
      *db_, ctx,
      "SELECT member_disk_path FROM pool_members WHERE storage = ? AND pool_disk_path = ? AND is_upstream = 1", storage,
      pool);
  if (!upstream) return std::unexpected(Errorf("get upstream: %w", Errorf("query upstream: %w", upstream.error())));
  out.Upstream = std::move(*upstream);
  return out;
}

// The primary key on storage and member allows one row at most; a repository in no pool gives an
// empty string.
Result<std::string> SQLitePoolStore::GetPoolForMember(const Context& ctx, const std::string& storage,
                                                      const std::string& member) {
  Result<std::string> pool = QueryText(
      *db_, ctx, "SELECT pool_disk_path FROM pool_members WHERE storage = ? AND member_disk_path = ?", storage, member);
  if (!pool) return std::unexpected(Errorf("query pool for member: %w", pool.error()));
  return pool;
}

// Includes the upstream, in no promised order, as the query has no ORDER BY. An unknown pool gives
// an empty list.
Result<std::vector<std::string>> SQLitePoolStore::ListPoolMembers(const Context& ctx, const std::string& storage,
                                                                  const std::string& pool) {
  Result<std::unique_ptr<sqlite::Conn>> conn = db_->Acquire(ctx);
  if (!conn) return std::unexpected(Errorf("query members: %w", conn.error()));
  Result<sqlite::Stmt> stmt =
      (*conn)->Prepare("SELECT member_disk_path FROM pool_members WHERE storage = ? AND pool_disk_path = ?");
  // Folds the failures of preparing and binding into one check; the statement is used only when it
  // was prepared.
  Error err = stmt ? stmt->BindAll(storage, pool) : stmt.error();
  if (err) return std::unexpected(Errorf("query members: %w", err));
  std::vector<std::string> members;
  for (;;) {
    Result<bool> row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return members;
    Result<std::string> member = stmt->ScanText(0);
    if (!member) return std::unexpected(Errorf("scan member: %w", member.error()));
    members.push_back(std::move(*member));
  }
}

// Covers the pools of every storage. The join adds only the upstream's row, so each pool appears
// once, and Members stays empty; GetPoolByDiskPath fills it for a single pool.
Result<std::vector<PoolMetadata>> SQLitePoolStore::ListPools(const Context& ctx) {
  Result<std::unique_ptr<sqlite::Conn>> conn = db_->Acquire(ctx);
  if (!conn) return std::unexpected(Errorf("query pools: %w", conn.error()));
  Result<sqlite::Stmt> stmt = (*conn)->Prepare(kSelectPools);
  if (!stmt) return std::unexpected(Errorf("query pools: %w", stmt.error()));
  std::vector<PoolMetadata> pools;
  for (;;) {
    Result<bool> row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return pools;
    Result<PoolMetadata> pool = ScanPool(*stmt);
    if (!pool) return std::unexpected(Errorf("scan pool: %w", pool.error()));
    pools.push_back(std::move(*pool));
  }
}

// Hands over the pools of one storage one at a time without gathering them, with Members empty as
// in ListPools. The first error from fn ends the walk and is returned unwrapped.
Error SQLitePoolStore::ForEachPoolByStorage(const Context& ctx, const std::string& storage,
                                            const std::function<Error(const PoolMetadata&)>& fn) {
  Result<std::unique_ptr<sqlite::Conn>> conn = db_->Acquire(ctx);
  if (!conn) return Errorf("query pools: %w", conn.error());
  // The shared query ends in the join's condition, so a WHERE clause can follow directly; the
  // leading space keeps the two apart.
  Result<sqlite::Stmt> stmt = (*conn)->Prepare(std::string(kSelectPools) + " WHERE p.storage = ?");
  Error err = stmt ? stmt->BindAll(storage) : stmt.error();
  if (err) return Errorf("query pools: %w", err);
  for (;;) {
    Result<bool> row = stmt->Step();
    if (!row) return row.error();
    if (!*row) return Error();
    Result<PoolMetadata> pool = ScanPool(*stmt);
    if (!pool) return Errorf("scan pool: %w", pool.error());
    // The query is still open here and its connection held, so a store method called from fn
    // acquires a second one.
    if (Error cb = fn(*pool)) return cb;
  }
}

namespace {

// Passes pool events on to the store, one at a time. Without a store each notification succeeds
// and does nothing, so callers need not ask whether pools are being tracked.
class objectPoolStateManager final : public ObjectPoolStateManager {  // NOLINT: the name its users know.
 public:
  explicit objectPoolStateManager(std::shared_ptr<PoolStore> store) : store_(std::move(store)) {}

  Error NotifyCreatePool(const Context& ctx, const std::string& storage, const std::string& pool,
                         const std::string& upstream) override {
    if (!store_) return Error();
    std::lock_guard lock(mu_);
    // A new pool counts as scanned at the moment of its creation.
    return store_->CreatePool(ctx, storage, pool, upstream, sqlite::Now());
  }

  Error NotifyDeletePool(const Context& ctx, const std::string& storage, const std::string& pool) override {
    if (!store_) return Error();
    // Held across both deletions, so no link through this manager can add a member in between and
    // make the second one fail.
    std::lock_guard lock(mu_);
    // If this succeeds and the next step fails, the pool remains without members; repeating the
    // notification then finishes the job.
    if (Error err = store_->DeletePoolMembers(ctx, storage, pool)) return Errorf("delete pool members: %w", err);
    return store_->DeletePool(ctx, storage, pool);
  }

  Error NotifyLinkRepository(const Context& ctx, const std::string& storage, const std::string& pool,
                             const std::string& member) override {
    if (!store_) return Error();
    std::lock_guard lock(mu_);
    // The pool must have been announced before, or the foreign key refuses the member.
    return store_->AddMember(ctx, storage, pool, member);
  }

  Error NotifyUnlinkRepository(const Context& ctx, const std::string& storage, const std::string& pool,
                               const std::string& member) override {
    if (!store_) return Error();
    std::lock_guard lock(mu_);
    return store_->RemoveMember(ctx, storage, pool, member);
  }

 private:
  // Orders the changes made through this manager only; other users of the same store are not held
  // up by it.
  std::mutex mu_;
  // Never changes after construction, which is why the null checks can come before the lock is
  // taken.
  const std::shared_ptr<PoolStore> store_;
};

}  // namespace

// A null store is accepted and gives a manager that ignores all events.
std::shared_ptr<ObjectPoolStateManager> NewObjectPoolStateManager(std::shared_ptr<PoolStore> store) {
  return std::make_shared<objectPoolStateManager>(std::move(store));
}

}  // namespace ostrel::relational
