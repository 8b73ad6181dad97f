// The router's PostgreSQL layer: a thin layer over libpq that every store
// uses. It builds connection strings from the database section of the
// configuration, keeps a pool of connections, runs statements with bound
// parameters under a context, scans rows, classifies server errors by
// SQLSTATE and constraint name, and listens for notifications.
//
// Statements go unnamed through the extended protocol (PQexecParams):
// parameters are always bound as text and never spliced into the statement,
// so every statement is one statement; a list of statements (a migration)
// is sent one at a time.
//
// A statement follows its context: when the context ends while the
// statement runs, the server is asked to cancel it, and the statement fails
// with the context's error wrapped around the server's (SQLSTATE 57014).
//
// The pool opens connections on demand and keeps those handed back; a
// connection that the server has closed (a restart, an administrator's
// termination) is noticed when it is next taken and replaced. No pool
// limits are set.
//
// Passwords never appear in a log line or an error: errors carry libpq's
// and the server's messages, never the connection string.
//
// Thread safety: DB may be used from any number of threads. Rows, Row, Tx
// and Listener belong to one thread at a time.
#ifndef OSTREL_INTERNAL_KESTRANE_DATASTORE_WXSQL_WXSQL_H_
#define OSTREL_INTERNAL_KESTRANE_DATASTORE_WXSQL_WXSQL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kestrane/config/config.h"

struct pg_conn;
struct pg_result;

namespace ostrel::kestrane::wxsql {

// The PostgreSQL keyword/value connection string of the database section:
// the main settings, or with direct those of connections that need a
// session of their own (session_pooled first, then host_no_proxy and
// port_no_proxy, then the main ones). Values escape backslashes, single
// quotes and white space with a backslash. The last field is always
// "default_query_exec_mode=simple_protocol", which the opener removes
// (libpq does not know the key; this layer sends every statement unnamed).
std::string DSN(const config::DB& db, bool direct);

// A failure reported by the server: its severity, SQLSTATE, message and,
// for constraint violations, the constraint's name. Its text is
// "<severity>: <message> (SQLSTATE <code>)".
class PgError final : public ErrorNode {
 public:
  PgError(std::string severity, std::string code, std::string message, std::string detail, std::string constraint)
      : severity_(std::move(severity)),
        code_(std::move(code)),
        message_(std::move(message)),
        detail_(std::move(detail)),
        constraint_(std::move(constraint)) {}

  std::string Message() const override;
  std::string TypeName() const override { return "wxsql.PgError"; }

  const std::string& Code() const { return code_; }
  const std::string& ServerMessage() const { return message_; }
  const std::string& Detail() const { return detail_; }
  const std::string& ConstraintName() const { return constraint_; }

 private:
  std::string severity_, code_, message_, detail_, constraint_;
};

// A condition on a server error, for isPgError.
using errorCondition = std::function<bool(const PgError&)>;
errorCondition withConstraintName(std::string name);
// Whether err is or wraps a server error with this SQLSTATE for which every
// condition holds.
bool isPgError(const Error& err, std::string_view code, const std::vector<errorCondition>& conditions = {});
// A unique violation (23505) of exactly this constraint.
bool IsUniqueViolation(const Error& err, std::string_view constraint);
// A statement cancelled on the server (57014).
bool IsQueryCancelled(const Error& err);

// QueryRowContext's error when the statement gave no row.
inline const Error ErrNoRows = NewError("sql: no rows in result set");

// A text array column: its elements, each of which may be NULL.
class StringArray {
 public:
  StringArray() = default;
  explicit StringArray(std::vector<std::optional<std::string>> elems) : elems_(std::move(elems)) {}
  // Decodes the array text of a column value; NULL (nullopt) is no array.
  Error Scan(const std::optional<std::string_view>& value);
  // The non-NULL elements in order; nothing for a NULL array.
  std::vector<std::string> Slice() const;
  const std::vector<std::optional<std::string>>& Elements() const { return elems_; }

 private:
  std::vector<std::optional<std::string>> elems_;
};

// One parameter of a statement, sent as text. Arrays are sent as array
// literals whose elements are always quoted and escaped, so an element
// holding a comma, a brace, a quote or the word NULL stays one element. A
// text (or text element) holding a NUL byte is refused: libpq would cut it
// there and the statement would address another value.
class Arg {
 public:
  using Value = std::variant<std::nullptr_t, std::string, int64_t, bool, double, std::vector<std::string>,
                             std::vector<int64_t>, std::vector<bool>>;
  Arg(std::nullptr_t) : value_(nullptr) {}                     // NOLINT
  Arg(std::string s) : value_(std::move(s)) {}                 // NOLINT
  Arg(std::string_view s) : value_(std::string(s)) {}          // NOLINT
  Arg(const char* s) : value_(std::string(s)) {}               // NOLINT
  Arg(int64_t v) : value_(v) {}                                // NOLINT
  Arg(int v) : value_(int64_t{v}) {}                           // NOLINT
  Arg(uint32_t v) : value_(int64_t{v}) {}                      // NOLINT
  Arg(uint64_t v) : value_(static_cast<int64_t>(v)) {}         // NOLINT
  Arg(bool v) : value_(v) {}                                   // NOLINT
  Arg(double v) : value_(v) {}                                 // NOLINT
  Arg(std::vector<std::string> v) : value_(std::move(v)) {}    // NOLINT
  Arg(std::vector<int64_t> v) : value_(std::move(v)) {}        // NOLINT
  Arg(std::vector<bool> v) : value_(std::move(v)) {}           // NOLINT
  template <typename T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}  // NOLINT

  // The text form; nullopt for NULL.
  Result<std::optional<std::string>> Text() const;

 private:
  Value value_;
};
using Args = std::vector<Arg>;

// Where Scan puts a column's value. Text converts to each of these; NULL
// only to the optional ones and StringArray.
using Dest = std::variant<std::string*, int64_t*, int32_t*, uint64_t*, double*, bool*, std::optional<std::string>*,
                          std::optional<int64_t>*, std::optional<bool>*, StringArray*>;

// Anything that gives the destinations of the next row.
class DestProvider {
 public:
  virtual ~DestProvider() = default;
  virtual std::vector<Dest> To() = 0;
};

// Collects one unsigned 64-bit value per row.
class Uint64Provider final : public DestProvider {
 public:
  std::vector<Dest> To() override;
  // The values in row order.
  std::vector<uint64_t> Values() const;

 private:
  std::vector<std::unique_ptr<uint64_t>> values_;
};

// What a statement without rows gives.
class ExecResult {
 public:
  explicit ExecResult(int64_t rows) : rows_(rows) {}
  int64_t RowsAffected() const { return rows_; }

 private:
  int64_t rows_;
};

struct ResultDeleter {
  void operator()(pg_result* r) const;
};
using ResultPtr = std::unique_ptr<pg_result, ResultDeleter>;

// The rows of a statement, all received before the cursor is handed out.
class Rows {
 public:
  Rows() = default;
  explicit Rows(ResultPtr result);

  // Moves to the next row: false after the last.
  bool Next();
  // Scans the current row's columns into dests, in order; there must be one
  // destination per column.
  Error Scan(const std::vector<Dest>& dests);
  template <typename... T>
  Error Scan(T*... dests) {
    return Scan(std::vector<Dest>{dests...});
  }
  // The cursor's own error: none, as the rows are read in full at once.
  Error Err() const { return nullptr; }
  void Close() { result_.reset(); }
  int Columns() const;

 private:
  ResultPtr result_;
  int row_ = -1;
  int rows_ = 0;
};

// The first row of a statement, or the statement's error, reported when
// it is scanned.
class Row {
 public:
  explicit Row(Result<Rows> rows) : rows_(std::move(rows)) {}
  Error Scan(const std::vector<Dest>& dests);
  template <typename... T>
  Error Scan(T*... dests) {
    return Scan(std::vector<Dest>{dests...});
  }

 private:
  Result<Rows> rows_;
};

// Scans every remaining row into the destinations that provider gives for
// it; the first scan error. Neither closes rows nor reports rows.Err().
Error ScanAll(Rows& rows, DestProvider& provider);

// The query interface every store holds, satisfied by the pool and by a
// transaction.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, const Args& args = {}) = 0;
  virtual Result<Rows> QueryContext(const Context& ctx, std::string_view query, const Args& args = {}) = 0;
  Row QueryRowContext(const Context& ctx, std::string_view query, const Args& args = {}) {
    return Row(QueryContext(ctx, query, args));
  }
};

class Conn;
class Pool;

// A transaction on one connection of the pool. Ends with Commit or
// Rollback; destroying an open transaction rolls it back.
class Tx final : public Querier {
 public:
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, const Args& args = {}) override;
  Result<Rows> QueryContext(const Context& ctx, std::string_view query, const Args& args = {}) override;
  Error Commit();
  Error Rollback();

 private:
  friend class DB;
  Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  void Release();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// A pool of connections to one database.
class DB final : public Querier {
 public:
  // A pool on the libpq connection string conninfo; connects nobody yet.
  static std::shared_ptr<DB> Open(std::string conninfo);
  ~DB() override;

  Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, const Args& args = {}) override;
  Result<Rows> QueryContext(const Context& ctx, std::string_view query, const Args& args = {}) override;
  Result<std::unique_ptr<Tx>> BeginTx(const Context& ctx);
  // Connects (or checks an idle connection) and runs an empty statement.
  Error PingContext(const Context& ctx);
  // Closes the idle connections; connections in use close when handed back.
  void Close();

 private:
  explicit DB(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

// Opens the pool on the main connection settings (DSN with direct false)
// and pings the server under ctx; "send ping: %w" when that fails.
Result<std::shared_ptr<DB>> OpenDB(const Context& ctx, const config::DB& db);

// The libpq form of a connection string made by DSN: without the trailing
// default_query_exec_mode field.
std::string LibpqConnString(std::string_view dsn);

// A notification as sent: its channel and payload text.
struct Notification {
  std::string Channel;
  std::string Payload;
};

// The receiver of a notification listener.
class ListenHandler {
 public:
  virtual ~ListenHandler() = default;
  virtual void Connected() = 0;
  virtual void Disconnected(Error err) = 0;
  virtual void Notified(Notification n) = 0;
};

// A connection of its own that listens on channels.
class Listener {
 public:
  // Connects with conninfo ("connect: %w") and listens on channels, names
  // quoted as identifiers ("listen on channel(s): %w").
  static Result<std::unique_ptr<Listener>> Listen(const Context& ctx, const std::string& conninfo,
                                                  const std::vector<std::string>& channels);
  ~Listener();
  // The next notification, waiting for it until ctx ends; an error when the
  // connection is lost or ctx ends.
  Result<Notification> Receive(const Context& ctx);

 private:
  explicit Listener(std::unique_ptr<Conn> conn);
  std::unique_ptr<Conn> conn_;
};

}  // namespace ostrel::kestrane::wxsql

#endif  // OSTREL_INTERNAL_KESTRANE_DATASTORE_WXSQL_WXSQL_H_
