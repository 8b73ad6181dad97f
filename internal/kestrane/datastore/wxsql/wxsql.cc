/*
 * Carries statements from a pool, a transaction or a listener to a server connection and turns the
 * text that comes back into typed values. A statement on DB borrows a connection through ExecOn
 * for that one call, while Tx holds its connection until Commit or Rollback hands it back.
 * Arg::Text gives parameters their text form, and ScanValue does the reverse for each column of a
 * row. A result owns its rows apart from the connection, so they can be read after the connection
 * has returned to the pool.
 */
#include "internal/kestrane/datastore/wxsql/wxsql.h"

#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/kestrane/datastore/wxsql/conn.h"

namespace ostrel::kestrane::wxsql {
namespace {

// DSN appends this field and LibpqConnString strips it; both use the one constant so that they
// stay in step.
constexpr std::string_view kQueryModeField = "default_query_exec_mode=simple_protocol";

// A value of a keyword/value connection string: libpq reads a backslash as
// taking the next character literally and ends an unquoted value at white
// space, so these are escaped.
void AppendEscaped(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\':
      case '\'':
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case '\v':
      case '\f':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
}

const std::string& FirstSet(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

}  // namespace

std::string DSN(const config::DB& db, bool direct) {
  config::DBConnection c = db;
  if (direct) {
    // Each setting falls back on its own, so a session_pooled section that sets only a host still
    // takes its user and password from the main settings. A port of 0 counts as unset: with 0 in
    // session_pooled and in port_no_proxy, a main port of 5432 is used.
    const config::DBConnection& s = db.session_pooled;
    c.host = FirstSet(s.host, FirstSet(db.host_no_proxy, db.host));
    c.port = s.port != 0 ? s.port : db.port_no_proxy != 0 ? db.port_no_proxy : db.port;
    c.user = FirstSet(s.user, db.user);
    c.password = FirstSet(s.password, db.password);
    c.dbname = FirstSet(s.dbname, db.dbname);
    c.sslmode = FirstSet(s.sslmode, db.sslmode);
    c.sslcert = FirstSet(s.sslcert, db.sslcert);
    c.sslkey = FirstSet(s.sslkey, db.sslkey);
    c.sslrootcert = FirstSet(s.sslrootcert, db.sslrootcert);
  }
  std::string out;
  // A port of 0 or less is left out, and libpq then picks its default. With port 5432, host db and
  // user u the result is "port=5432 host=db user=u default_query_exec_mode=simple_protocol".
  if (c.port > 0) out = Sprintf("port=%d", c.port);
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"host", &c.host},       {"user", &c.user},       {"password", &c.password},
      {"dbname", &c.dbname},   {"sslmode", &c.sslmode}, {"sslcert", &c.sslcert},
      {"sslkey", &c.sslkey},   {"sslrootcert", &c.sslrootcert},
  };
  for (const auto& [key, value] : fields) {
    // An empty value must not be written as a bare "key=": libpq skips blanks after the equals
    // sign and would take the next field as the value.
    if (value->empty()) continue;
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    AppendEscaped(out, *value);
  }
  if (!out.empty()) out += ' ';
  out += kQueryModeField;
  return out;
}

std::string LibpqConnString(std::string_view dsn) {
  // Only a trailing field is removed; other strings pass through unchanged. Just one space goes
  // with it, the separator, so a value that ends in an escaped space keeps that space.
  if (dsn.ends_with(kQueryModeField)) {
    dsn.remove_suffix(kQueryModeField.size());
    if (dsn.ends_with(' ')) dsn.remove_suffix(1);
  }
  return std::string(dsn);
}

// ---------------------------------------------------------------------------
// Errors

std::string PgError::Message() const { return Sprintf("%s: %s (SQLSTATE %s)", severity_, message_, code_); }

errorCondition withConstraintName(std::string name) {
  // The condition owns its copy of the name, so it may outlive the caller's string.
  return [name = std::move(name)](const PgError& e) { return e.ConstraintName() == name; };
}

bool isPgError(const Error& err, std::string_view code, const std::vector<errorCondition>& conditions) {
  // The search goes through wrapped errors, so added context does not hide the server's code. With
  // no conditions the code alone decides.
  const PgError* pg = As<PgError>(err);
  if (pg == nullptr || pg->Code() != code) return false;
  for (const errorCondition& cond : conditions) {
    if (!cond(*pg)) return false;
  }
  return true;
}

bool IsUniqueViolation(const Error& err, std::string_view constraint) {
  return isPgError(err, "23505", {withConstraintName(std::string(constraint))});
}

bool IsQueryCancelled(const Error& err) { return isPgError(err, "57014"); }

// ---------------------------------------------------------------------------
// Parameters

namespace {

Error NoNul(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return NewError("text holds a NUL byte");
  return nullptr;
}

// Quotes every element, so an empty string becomes "" and not a missing element, and a"b becomes
// "a\"b".
std::string QuoteElement(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Writes the special values in PostgreSQL's spelling, which differs from the "nan" and "inf" of
// to_chars. Other values get the shortest text that reads back as the same double, such as 0.1;
// that fits easily in 64 bytes, so ec is not examined.
std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, end);
}

}  // namespace

Result<std::optional<std::string>> Arg::Text() const {
  using R = Result<std::optional<std::string>>;
  return std::visit(
      [](const auto& v) -> R {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (Error err = NoNul(v)) return std::unexpected(err);
          return v;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::string(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          return FloatText(v);
        } else {
          // The three vector types share this branch. The integers 1, 2 and 3 give {1,2,3}, the
          // strings a and b,c give {"a","b,c"}, and an empty vector gives {}.
          std::string out = "{";
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            if constexpr (std::is_same_v<T, std::vector<std::string>>) {
              if (Error err = NoNul(v[i])) return std::unexpected(Errorf("element %d: %w", i, err));
              out += QuoteElement(v[i]);
            } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
              out += v[i] ? "t" : "f";
            } else {
              out += std::to_string(v[i]);
            }
          }
          out += '}';
          return out;
        }
      },
      value_);
}

// ---------------------------------------------------------------------------
// Arrays

Error StringArray::Scan(const std::optional<std::string_view>& value) {
  // The old elements go first and the new ones gather in out until the whole text has been
  // decoded, so after an error the array is empty, never half filled.
  elems_.clear();
  if (!value) return nullptr;
  std::string_view s = *value;
  const auto bad = [&](std::string_view why) { return Errorf("text array: %s", why); };
  // A text with explicit bounds, such as [0:1]={a,b}, starts with a bracket and is refused here.
  // Nested arrays pass this test and fail at the inner brace.
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return bad("not a one-dimensional array");
  s = s.substr(1, s.size() - 2);
  std::vector<std::optional<std::string>> out;
  size_t i = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  // {} is an empty array, but braces around nothing except white space are an error.
  if (s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos) {
    if (!s.empty()) return bad("blank array");
    return nullptr;
  }
  // Each pass reads one element and then needs either the end or a comma. After a comma another
  // element must follow: {a,} comes back here with nothing left and fails as an empty element.
  for (;;) {
    while (i < s.size() && space(s[i])) ++i;
    if (i < s.size() && s[i] == '"') {
      std::string elem;
      for (++i;; ++i) {
        if (i >= s.size()) return bad("unterminated quoted element");
        // A backslash makes the next byte literal, so an escaped quote does not end the element.
        if (s[i] == '\\') {
          if (++i >= s.size()) return bad("unterminated quoted element");
        } else if (s[i] == '"') {
          ++i;
          break;
        }
        elem += s[i];
      }
      out.emplace_back(std::move(elem));
      while (i < s.size() && space(s[i])) ++i;
    } else {
      std::string elem;
      bool escaped = false;
      size_t last_kept = 0;  // length of elem up to its last escaped or non-blank byte
      for (; i < s.size() && s[i] != ','; ++i) {
        char c = s[i];
        if (c == '{' || c == '}' || c == '"') return bad("unexpected character in an element");
        if (c == '\\') {
          if (++i >= s.size()) return bad("dangling backslash");
          elem += s[i];
          escaped = true;
          // An escaped byte counts as kept even when it is a blank, so it survives the trimming
          // below.
          last_kept = elem.size();
          continue;
        }
        elem += c;
        if (!space(c)) last_kept = elem.size();
      }
      // Drops trailing blanks that were not escaped: "a b " becomes "a b", with the inner space
      // kept.
      elem.resize(last_kept);
      if (elem.empty() && !escaped) return bad("empty element");
      // Setting bit 0x20 lowers the case of a letter, so null matches in any case. A quoted or
      // escaped NULL is ordinary text, which is why the quoted branch has no such test.
      if (!escaped && elem.size() == 4 && (elem[0] | 0x20) == 'n' && (elem[1] | 0x20) == 'u' &&
          (elem[2] | 0x20) == 'l' && (elem[3] | 0x20) == 'l') {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::move(elem));
      }
    }
    if (i >= s.size()) break;
    if (s[i] != ',') return bad("expected a comma");
    ++i;
  }
  elems_ = std::move(out);
  return nullptr;
}

std::vector<std::string> StringArray::Slice() const {
  std::vector<std::string> out;
  // Leaving out NULLs shifts the later elements: a, NULL, b gives a, b. Callers that need
  // positions use Elements.
  for (const auto& e : elems_) {
    if (e) out.push_back(*e);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Rows and scanning

namespace {

template <typename T>
Error ParseInt(std::string_view text, T& out) {
  // The whole text must be used up, so 12x fails, although out then already holds 12. The range is
  // that of T: 3000000000 fails for int32_t, and -1 fails for uint64_t.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Errorf("converting %q to an integer: invalid syntax or out of range", text);
  }
  return nullptr;
}

Error ParseFloat(std::string_view text, double& out) {
  if (text == "NaN") {
    out = NAN;
  } else if (text == "Infinity") {
    out = INFINITY;
  } else if (text == "-Infinity") {
    out = -INFINITY;
  } else {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size()) return Errorf("converting %q to a float", text);
  }
  return nullptr;
}

Error ParseBool(std::string_view text, bool& out) {
  // PostgreSQL sends a boolean column as t or f; the long forms appear when a boolean is cast to
  // text.
  if (text == "t" || text == "true") {
    out = true;
  } else if (text == "f" || text == "false") {
    out = false;
  } else {
    return Errorf("converting %q to a boolean", text);
  }
  return nullptr;
}

Error ScanValue(const Dest& dest, const std::optional<std::string_view>& value) {
  return std::visit(
      [&](auto* out) -> Error {
        using T = std::remove_pointer_t<decltype(out)>;
        if constexpr (std::is_same_v<T, StringArray>) {
          return out->Scan(value);
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          *out = value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
          return nullptr;
        } else if constexpr (std::is_same_v<T, std::optional<int64_t>> || std::is_same_v<T, std::optional<bool>>) {
          // NULL clears the destination. Otherwise the value is parsed into a local first, so a
          // parse error leaves the destination as it was.
          if (!value) {
            out->reset();
            return nullptr;
          }
          typename T::value_type v{};
          Error err;
          if constexpr (std::is_same_v<T, std::optional<bool>>) {
            err = ParseBool(*value, v);
          } else {
            err = ParseInt(*value, v);
          }
          if (err) return err;
          *out = v;
          return nullptr;
        } else {
          if (!value) return NewError("converting NULL is unsupported");
          if constexpr (std::is_same_v<T, std::string>) {
            out->assign(*value);
            return nullptr;
          } else if constexpr (std::is_same_v<T, bool>) {
            return ParseBool(*value, *out);
          } else if constexpr (std::is_same_v<T, double>) {
            return ParseFloat(*value, *out);
          } else {
            return ParseInt(*value, *out);
          }
        }
      },
      dest);
}

}  // namespace

// rows_ reads the member result_, not the parameter, which has been moved from by then. This
// relies on result_ being declared first.
Rows::Rows(ResultPtr result) : result_(std::move(result)), rows_(PQntuples(result_.get())) {}

bool Rows::Next() {
  // The cursor starts at -1, before the first row. With two rows it goes 0, 1 and then 2, where it
  // stays, so further calls return false and Scan refuses to read.
  if (result_ == nullptr || row_ + 1 >= rows_) {
    row_ = rows_;
    return false;
  }
  ++row_;
  return true;
}

int Rows::Columns() const { return result_ == nullptr ? 0 : PQnfields(result_.get()); }

Error Rows::Scan(const std::vector<Dest>& dests) {
  if (result_ == nullptr || row_ < 0 || row_ >= rows_) return NewError("sql: Scan called without calling Next");
  const int columns = PQnfields(result_.get());
  if (static_cast<int>(dests.size()) != columns) {
    return Errorf("sql: expected %d destination arguments in Scan, not %d", columns, dests.size());
  }
  for (int c = 0; c < columns; ++c) {
    std::optional<std::string_view> value;
    // PQgetvalue gives an empty string for NULL as well, so only this test tells the two apart.
    // The view points into the result and is valid only while the result lives.
    if (PQgetisnull(result_.get(), row_, c) == 0) {
      value.emplace(PQgetvalue(result_.get(), row_, c), PQgetlength(result_.get(), row_, c));
    }
    // Stops at the first column that fails; the destinations before it have already been written.
    if (Error err = ScanValue(dests[c], value)) {
      return Errorf("sql: Scan error on column index %d, name %q: %w", c, PQfname(result_.get(), c), err);
    }
  }
  return nullptr;
}

Error Row::Scan(const std::vector<Dest>& dests) {
  // The statement's own error comes before ErrNoRows, so a failed query is not mistaken for an
  // empty one. Rows after the first are ignored.
  if (!rows_) return rows_.error();
  if (!rows_->Next()) return ErrNoRows;
  return rows_->Scan(dests);
}

std::vector<Dest> Uint64Provider::To() {
  // Each value has its own allocation because the pointer handed out must stay valid when values_
  // grows. The entry is added before the scan, so a row that fails to scan still leaves one
  // behind.
  values_.push_back(std::make_unique<uint64_t>(0));
  return {values_.back().get()};
}

std::vector<uint64_t> Uint64Provider::Values() const {
  std::vector<uint64_t> out;
  out.reserve(values_.size());
  for (const auto& v : values_) out.push_back(*v);
  return out;
}

Error ScanAll(Rows& rows, DestProvider& provider) {
  while (rows.Next()) {
    if (Error err = rows.Scan(provider.To())) return err;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The pool

class Pool {
 public:
  // Holds idle connections only; one in use belongs to its borrower. Opening a pool stores the
  // connection string and makes no connection.
  explicit Pool(std::string conninfo) : conninfo_(std::move(conninfo)) {}

  // Takes the most recently returned connection first and tries older ones until one is reusable.
  // When none is left, the break also releases the lock, so a slow connect does not hold up other
  // threads.
  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx) {
    for (;;) {
      std::unique_ptr<Conn> conn;
      {
        std::lock_guard lock(mu_);
        if (closed_) return std::unexpected(NewError("sql: database is closed"));
        if (idle_.empty()) break;
        conn = std::move(idle_.back());
        idle_.pop_back();
      }
      // Checked outside the lock; a connection that fails is destroyed at the end of this pass.
      if (conn->Reusable()) return conn;
    }
    return Conn::Connect(ctx, conninfo_);
  }

  void Release(std::unique_ptr<Conn> conn) {
    // A connection that does not report itself idle is destroyed here instead of being lent to the
    // next caller. One returned after Close is destroyed as well.
    if (conn == nullptr || !conn->Idle()) return;
    std::lock_guard lock(mu_);
    if (!closed_) idle_.push_back(std::move(conn));
  }

  void Close() {
    // Declared before the lock so that it is destroyed after it: the connections close once the
    // mutex is free.
    std::vector<std::unique_ptr<Conn>> idle;
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }

 private:
  const std::string conninfo_;
  // Guards idle_ and closed_; conninfo_ is const and needs no lock.
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  bool closed_ = false;
};

namespace {

Result<ResultPtr> ExecOn(Pool& pool, const Context& ctx, std::string_view query, const Args& args) {
  auto conn = pool.Acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto result = (*conn)->Exec(ctx, query, args);
  // The connection goes back after a failed statement too, since Release decides whether to keep
  // it.
  pool.Release(std::move(*conn));
  return result;
}

Result<ExecResult> ToExecResult(Result<ResultPtr> r) {
  if (!r) return std::unexpected(r.error());
  const char* n = PQcmdTuples(r->get());
  // PQcmdTuples gives the count as text, "3" for an UPDATE of three rows, and an empty string for
  // statements without a count, such as CREATE TABLE, which becomes 0.
  return ExecResult(n == nullptr || *n == '\0' ? 0 : std::strtoll(n, nullptr, 10));
}

Result<Rows> ToRows(Result<ResultPtr> r) {
  if (!r) return std::unexpected(r.error());
  return Rows(std::move(*r));
}

}  // namespace

std::shared_ptr<DB> DB::Open(std::string conninfo) {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<DB>(new DB(std::make_shared<Pool>(std::move(conninfo))));
}

DB::~DB() { Close(); }

// An open Tx shares the pool and can still finish after this; its connection is then dropped on
// release.
void DB::Close() { pool_->Close(); }

Result<ExecResult> DB::ExecContext(const Context& ctx, std::string_view query, const Args& args) {
  return ToExecResult(ExecOn(*pool_, ctx, query, args));
}

Result<Rows> DB::QueryContext(const Context& ctx, std::string_view query, const Args& args) {
  return ToRows(ExecOn(*pool_, ctx, query, args));
}

Error DB::PingContext(const Context& ctx) {
  auto r = ExecOn(*pool_, ctx, "", {});
  return r ? nullptr : r.error();
}

Result<std::unique_ptr<Tx>> DB::BeginTx(const Context& ctx) {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  // If BEGIN fails, the connection is destroyed on return and does not go back to the pool.
  if (auto r = (*conn)->Exec(ctx, "BEGIN", {}); !r) return std::unexpected(r.error());
  return std::unique_ptr<Tx>(new Tx(pool_, std::move(*conn)));
}

Result<std::shared_ptr<DB>> OpenDB(const Context& ctx, const config::DB& db) {
  std::shared_ptr<DB> pool = DB::Open(LibpqConnString(DSN(db, false)));
  if (Error err = pool->PingContext(ctx)) {
    pool->Close();
    return std::unexpected(Errorf("send ping: %w", err));
  }
  return pool;
}

// ---------------------------------------------------------------------------
// Transactions

Tx::Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}

// After Commit or Rollback this finds no connection and sends nothing; the error it then gets is
// dropped.
Tx::~Tx() { (void)Rollback(); }

// The move leaves conn_ null, which is how the other methods know that the transaction has ended.
void Tx::Release() { pool_->Release(std::move(conn_)); }

Result<ExecResult> Tx::ExecContext(const Context& ctx, std::string_view query, const Args& args) {
  if (conn_ == nullptr) return std::unexpected(NewError("sql: transaction has already been committed or rolled back"));
  return ToExecResult(conn_->Exec(ctx, query, args));
}

Result<Rows> Tx::QueryContext(const Context& ctx, std::string_view query, const Args& args) {
  if (conn_ == nullptr) return std::unexpected(NewError("sql: transaction has already been committed or rolled back"));
  return ToRows(conn_->Exec(ctx, query, args));
}

Error Tx::Commit() {
  if (conn_ == nullptr) return NewError("sql: transaction has already been committed or rolled back");
  // Runs under a background context, so a caller's context that has already ended does not stop
  // the commit.
  auto r = conn_->Exec(Context::Background(), "COMMIT", {});
  Error err = r ? nullptr : r.error();
  // A transaction that failed earlier ends with a rollback on COMMIT.
  if (!err && std::string_view(PQcmdStatus(r->get())) == "ROLLBACK") err = NewError("commit unexpectedly resulted in rollback");
  // The transaction is over even when COMMIT failed, so a second Commit reports that it has
  // already ended.
  Release();
  return err;
}

Error Tx::Rollback() {
  if (conn_ == nullptr) return NewError("sql: transaction has already been committed or rolled back");
  // Also independent of the caller's context: a rollback is often needed just because that context
  // ended.
  auto r = conn_->Exec(Context::Background(), "ROLLBACK", {});
  Release();
  return r ? nullptr : r.error();
}

// ---------------------------------------------------------------------------
// Listening

Listener::Listener(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::Listen(const Context& ctx, const std::string& conninfo,
                                                   const std::vector<std::string>& channels) {
  // Connects outside the pool, because LISTEN belongs to the session and must stay on this one
  // connection.
  auto conn = Conn::Connect(ctx, conninfo);
  if (!conn) return std::unexpected(Errorf("connect: %w", conn.error()));
  for (const std::string& channel : channels) {
    if (channel.find('\0') != std::string::npos) return std::unexpected(NewError("listen on channel(s): channel holds a NUL byte"));
    // A channel name is an identifier and cannot be bound as a parameter. Quoting also keeps its
    // case: Jobs is sent as LISTEN "Jobs". The returned buffer belongs to the caller, so it is
    // freed once copied into the statement.
    char* quoted = PQescapeIdentifier((*conn)->raw(), channel.data(), channel.size());
    if (quoted == nullptr) return std::unexpected(Errorf("listen on channel(s): %s", PQerrorMessage((*conn)->raw())));
    const std::string statement = std::string("LISTEN ") + quoted;
    PQfreemem(quoted);
    if (auto r = (*conn)->Exec(ctx, statement, {}); !r) return std::unexpected(Errorf("listen on channel(s): %w", r.error()));
  }
  return std::unique_ptr<Listener>(new Listener(std::move(*conn)));
}

Result<Notification> Listener::Receive(const Context& ctx) {
  PGconn* raw = conn_->raw();
  for (;;) {
    // Notifications already read come first: one read can bring several, and waiting on the socket
    // with one still queued could block for no reason.
    if (PGnotify* n = PQnotifies(raw)) {
      Notification out{n->relname, n->extra == nullptr ? "" : n->extra};
      PQfreemem(n);
      return out;
    }
    if (Error err = conn_->Wait(ctx, POLLIN)) return std::unexpected(err);
    // The input may hold no complete notification, so the loop checks the queue again and, if need
    // be, waits once more.
    if (PQconsumeInput(raw) == 0) return std::unexpected(Errorf("receive: %s", PQerrorMessage(raw)));
  }
}

}  // namespace ostrel::kestrane::wxsql
