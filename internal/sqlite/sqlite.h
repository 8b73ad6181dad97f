// A thin layer over the SQLite library: a pool of connections to one
// database file, prepared statements with positional parameters, and
// transactions, each owning its library handle.
//
// A DB hands each task a connection of its own (Conn) for as long as the
// task holds it, and takes it back for the next task afterwards; SQLite
// serialises the writers of all connections through the file's locks, so
// the pool needs no lock of its own around statements. Every new
// connection runs the set-up statements given to Open (pragmas).
//
// A connection follows the context it was acquired with: a statement that
// runs while the context ends is interrupted and fails with the context's
// error.
//
// Thread safety: DB may be used from any number of threads. A Conn, and the
// statements prepared on it, belong to one thread at a time; statements
// must be destroyed before their Conn.
#ifndef OSTREL_INTERNAL_SQLITE_SQLITE_H_
#define OSTREL_INTERNAL_SQLITE_SQLITE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ostrel::sqlite {

// A failure reported by the library: its message (such as
// "UNIQUE constraint failed: pools.disk_path") and result codes.
class SQLiteError final : public ErrorNode {
 public:
  SQLiteError(int code, int extended_code, std::string message)
      : code_(code), extended_code_(extended_code), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string TypeName() const override { return "sqlite.SQLiteError"; }
  // The primary result code (SQLITE_CONSTRAINT, SQLITE_BUSY, ...).
  int Code() const { return code_; }
  // The extended result code (SQLITE_CONSTRAINT_UNIQUE, ...).
  int ExtendedCode() const { return extended_code_; }

 private:
  int code_;
  int extended_code_;
  std::string message_;
};

class Conn;
class Pool;
struct ConnHandle;

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  ~Stmt();

  Error Bind(int index, std::string_view value);
  Error Bind(int index, int64_t value);
  // Binds args to the parameters 1, 2, ... in order.
  template <typename... Args>
  Error BindAll(const Args&... args) {
    int index = 0;
    Error err;
    ((err = err ? err : Bind(++index, args)), ...);
    return err;
  }

  // Runs the statement to its next row: true when a row is ready, false
  // when the statement is done.
  Result<bool> Step();
  // Runs the statement to its end, ignoring rows.
  Error Exec();

  // The column of the current row: its text, empty for NULL.
  std::string Text(int column) const;
  int64_t Int(int column) const;
  bool IsNull(int column) const;
  // The column's text; "converting NULL to string is unsupported" for NULL.
  Result<std::string> ScanText(int column) const;

  // Makes the statement ready to run again; its bindings stay.
  Error Reset();
  // Finalizes the statement (the library reports nothing new here: a
  // failure was already the result of the step that failed). Later calls,
  // and the destructor, do nothing.
  void Close();

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}

  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One connection, acquired from a DB for one task and given back when
// the Conn is destroyed.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Prepares one statement.
  Result<Stmt> Prepare(std::string_view sql);
  // Prepares, binds and runs one statement, ignoring its rows.
  template <typename... Args>
  Error Exec(std::string_view sql, const Args&... args) {
    Result<Stmt> stmt = Prepare(sql);
    if (!stmt) return stmt.error();
    if (Error err = stmt->BindAll(args...)) return err;
    return stmt->Exec();
  }
  // Runs any number of statements without parameters.
  Error ExecScript(std::string_view sql);

  // The number of rows the last finished statement changed.
  int64_t Changes() const;

  // Transactions. BEGIN IMMEDIATE takes the write lock at once (waiting up
  // to the busy time-out for it), so a transaction that writes never fails
  // half-way for a lock that a reader upgraded first.
  Error Begin();
  Error BeginImmediate();
  Error Commit();
  Error Rollback();

 private:
  friend class DB;
  friend class Stmt;
  Conn(std::shared_ptr<Pool> pool, std::unique_ptr<ConnHandle> handle, const Context& ctx);
  sqlite3* db() const;

  // The library's error for the result code rc, or the context's error
  // when the context ended (which interrupts the statement).
  Error LastError(int rc) const;

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<ConnHandle> handle_;
  Context ctx_;
};

// A database file and its connections.
class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Opens the file for reading and writing, creating it when missing (its
  // directory must exist), and runs `setup` on its first connection, and
  // later on every further one.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, std::string setup);

  // A connection for the calling task; ctx governs its statements.
  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx);

  // Closes the idle connections; connections in use close when they are
  // given back. Acquire fails afterwards. Later calls do nothing.
  Error Close();

 private:
  explicit DB(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

}  // namespace ostrel::sqlite

#endif  // OSTREL_INTERNAL_SQLITE_SQLITE_H_
