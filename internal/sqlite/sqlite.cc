#include "internal/sqlite/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace ostrel::sqlite {

// One open connection of the library.
struct ConnHandle {
  explicit ConnHandle(sqlite3* db) : db(db) {}
  ~ConnHandle() { sqlite3_close_v2(db); }
  ConnHandle(const ConnHandle&) = delete;
  ConnHandle& operator=(const ConnHandle&) = delete;
  sqlite3* const db;
};

namespace {

Error ErrorOf(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return SQLiteError(rc & 0xff, extended, msg != nullptr ? msg : sqlite3_errstr(rc));
}

// Called by the library while a statement runs: non-zero interrupts it.
int InterruptWhenDone(void* ctx) { return static_cast<const Context*>(ctx)->Done() ? 1 : 0; }

// How many virtual-machine steps pass between two looks at the context.
constexpr int kProgressSteps = 1000;

// Idle connections kept for reuse; more are opened when tasks need them
// and closed when given back beyond this number.
constexpr size_t kMaxIdle = 2;

}  // namespace

class Pool {
 public:
  Pool(std::string path, std::string setup) : path_(std::move(path)), setup_(std::move(setup)) {}

  Result<std::unique_ptr<ConnHandle>> Get() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return std::unexpected(NewError("sql: database is closed"));
      if (!idle_.empty()) {
        std::unique_ptr<ConnHandle> handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    return OpenConn();
  }

  void Put(std::unique_ptr<ConnHandle> handle) {
    std::lock_guard lock(mu_);
    if (!closed_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(handle));
  }

  void Close() {
    std::vector<std::unique_ptr<ConnHandle>> idle;
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }

 private:
  Result<std::unique_ptr<ConnHandle>> OpenConn() {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    auto handle = std::make_unique<ConnHandle>(db);  // closes db on every way out
    if (rc != SQLITE_OK) return std::unexpected(ErrorOf(db, rc));
    sqlite3_extended_result_codes(db, 1);
    if (const int setup_rc = sqlite3_exec(db, setup_.c_str(), nullptr, nullptr, nullptr); setup_rc != SQLITE_OK) {
      return std::unexpected(ErrorOf(db, setup_rc));
    }
    return handle;
  }

  const std::string path_;
  const std::string setup_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<ConnHandle>> idle_;
};

// ---------------------------------------------------------------------------
// Stmt

Stmt::Stmt(Stmt&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    Close();
    conn_ = std::exchange(other.conn_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() { Close(); }

Error Stmt::Bind(int index, std::string_view value) {
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return rc == SQLITE_OK ? Error() : conn_->LastError(rc);
}

Error Stmt::Bind(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  return rc == SQLITE_OK ? Error() : conn_->LastError(rc);
}

Result<bool> Stmt::Step() {
  if (Error err = conn_->ctx_.Err()) return std::unexpected(err);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(conn_->LastError(rc));
}

Error Stmt::Exec() {
  for (;;) {
    Result<bool> row = Step();
    if (!row) return row.error();
    if (!*row) return Error();
  }
}

std::string Stmt::Text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t Stmt::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Stmt::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Result<std::string> Stmt::ScanText(int column) const {
  if (IsNull(column)) return std::unexpected(NewError("converting NULL to string is unsupported"));
  return Text(column);
}

Error Stmt::Reset() {
  const int rc = sqlite3_reset(stmt_);
  return rc == SQLITE_OK ? Error() : conn_->LastError(rc);
}

void Stmt::Close() {
  if (stmt_ != nullptr) sqlite3_finalize(std::exchange(stmt_, nullptr));
}

// ---------------------------------------------------------------------------
// Conn

Conn::Conn(std::shared_ptr<Pool> pool, std::unique_ptr<ConnHandle> handle, const Context& ctx)
    : pool_(std::move(pool)), handle_(std::move(handle)), ctx_(ctx) {
  // ctx_ lives as long as this Conn, which is never moved (callers hold it
  // by pointer).
  sqlite3_progress_handler(db(), kProgressSteps, &InterruptWhenDone, &ctx_);
}

Conn::~Conn() {
  sqlite3_progress_handler(db(), 0, nullptr, nullptr);
  // A transaction left open by a failed caller must not reach the next one.
  if (sqlite3_get_autocommit(db()) == 0) sqlite3_exec(db(), "ROLLBACK", nullptr, nullptr, nullptr);
  pool_->Put(std::move(handle_));
}

sqlite3* Conn::db() const { return handle_->db; }

Error Conn::LastError(int rc) const {
  if ((rc & 0xff) == SQLITE_INTERRUPT) {
    if (Error err = ctx_.Err()) return err;
  }
  return ErrorOf(db(), rc);
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (Error err = ctx_.Err()) return std::unexpected(err);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(LastError(rc));
  }
  return Stmt(const_cast<Conn*>(this), stmt);
}

Error Conn::ExecScript(std::string_view sql) {
  if (Error err = ctx_.Err()) return err;
  const std::string text(sql);
  const int rc = sqlite3_exec(db(), text.c_str(), nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Error() : LastError(rc);
}

int64_t Conn::Changes() const { return sqlite3_changes64(db()); }

Error Conn::Begin() { return ExecScript("BEGIN"); }
Error Conn::BeginImmediate() { return ExecScript("BEGIN IMMEDIATE"); }
Error Conn::Commit() { return ExecScript("COMMIT"); }

Error Conn::Rollback() {
  // Runs also when the context has ended: a transaction must not stay open.
  // Some failures end the transaction by themselves; then there is nothing
  // left to roll back.
  if (sqlite3_get_autocommit(db()) != 0) return Error();
  const int rc = sqlite3_exec(db(), "ROLLBACK", nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Error() : ErrorOf(db(), rc);
}

// ---------------------------------------------------------------------------
// DB

DB::~DB() { pool_->Close(); }

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, std::string setup) {
  auto pool = std::make_shared<Pool>(path, std::move(setup));
  // The first connection opens (and creates) the file now, so that a bad
  // path fails here and not at the first statement.
  Result<std::unique_ptr<ConnHandle>> first = pool->Get();
  if (!first) return std::unexpected(first.error());
  pool->Put(std::move(*first));
  return std::unique_ptr<DB>(new DB(std::move(pool)));
}

Result<std::unique_ptr<Conn>> DB::Acquire(const Context& ctx) {
  if (Error err = ctx.Err()) return std::unexpected(err);
  Result<std::unique_ptr<ConnHandle>> handle = pool_->Get();
  if (!handle) return std::unexpected(handle.error());
  return std::unique_ptr<Conn>(new Conn(pool_, std::move(*handle), ctx));
}

Error DB::Close() {
  pool_->Close();
  return Error();
}

}  // namespace ostrel::sqlite
