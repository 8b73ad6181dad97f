/*
 * Runs statements on one libpq connection so that the end of a context can interrupt the wait for
 * the server. Connect and Collect step through libpq's asynchronous calls and sleep in Wait, which
 * polls the socket together with an eventfd that the context's callback writes to. A statement
 * whose context ends is cancelled on the server and its results are still read, which leaves the
 * connection ready for the next one. If the cancel request cannot be sent, broken_ is set and Idle
 * and Reusable refuse the connection from then on.
 */
#include "internal/kestrane/datastore/wxsql/conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/format.h"

namespace ostrel::kestrane::wxsql {
namespace {

std::string Trimmed(const char* text) {
  std::string s = text == nullptr ? "" : text;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v == nullptr ? "" : v;
}

}  // namespace

void ResultDeleter::operator()(pg_result* r) const { PQclear(r); }

Error ResultError(const PGresult* r) {
  switch (PQresultStatus(r)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return nullptr;
    default:
      break;
  }
  std::string code = Field(r, PG_DIAG_SQLSTATE);
  // Without an SQLSTATE the error does not come from the server but from libpq itself, such as a
  // lost connection, and its text is all there is.
  if (code.empty()) return NewError(Trimmed(PQresultErrorMessage(r)));
  std::string severity = Field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  // The untranslated severity comes first, as the other one follows the server's language setting;
  // it is the fallback for servers that do not send the former.
  if (severity.empty()) severity = Field(r, PG_DIAG_SEVERITY);
  return PgError(std::move(severity), std::move(code), Field(r, PG_DIAG_MESSAGE_PRIMARY),
                 Field(r, PG_DIAG_MESSAGE_DETAIL), Field(r, PG_DIAG_CONSTRAINT_NAME));
}

Conn::Conn(PGconn* conn) : conn_(conn), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Conn::~Conn() {
  // cancel_ is still null when Connect gave up before the connection was established.
  if (cancel_ != nullptr) PQfreeCancel(cancel_);
  PQfinish(conn_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Error Conn::ConnectionError(std::string_view what) const {
  return Errorf("%s: %s", what, Trimmed(PQerrorMessage(conn_)));
}

Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx, const std::string& conninfo) {
  if (Error err = ctx.Err()) return std::unexpected(err);
  PGconn* raw = PQconnectStart(conninfo.c_str());
  if (raw == nullptr) return std::unexpected(NewError("connect: out of memory"));
  // From here conn owns raw, so each early return below also closes the connection.
  std::unique_ptr<Conn> conn(new Conn(raw));
  if (conn->wake_fd_ < 0) return std::unexpected(Errorf("connect: eventfd: %s", std::strerror(errno)));
  if (PQstatus(raw) == CONNECTION_BAD) return std::unexpected(conn->ConnectionError("connect"));
  // Until the first poll, libpq waits to write.
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return std::unexpected(conn->ConnectionError("connect"));
    // Wait asks for the socket anew on each call, which matters here: libpq may switch to another
    // socket while connecting, for example when it tries the next host.
    if (Error err = conn->Wait(ctx, st == PGRES_POLLING_READING ? POLLIN : POLLOUT)) return std::unexpected(err);
    st = PQconnectPoll(raw);
  }
  // Taken only now, as a cancel request needs the backend's process ID and key, which the server
  // sends during the set-up.
  conn->cancel_ = PQgetCancel(raw);
  // The server's notices (a table that already exists, ...) are no
  // failures, and this layer writes nothing to standard error.
  PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
  return conn;
}

Error Conn::Wait(const Context& ctx, short events) {
  std::vector<pollfd> fds = {{PQsocket(conn_), events, 0}};
  ContextCallback on_done;
  if (ctx.CanBeCanceled()) {
    // A context that can never end needs no second descriptor; fds then has one entry, which the
    // size check below relies on.
    fds.push_back({wake_fd_, POLLIN, 0});
    on_done = ctx.OnDone([fd = wake_fd_] {
      const uint64_t one = 1;
      (void)!::write(fd, &one, sizeof(one));
    });
  }
  for (;;) {
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("poll: %s", std::strerror(errno));
    }
    if (fds.size() > 1 && fds[1].revents != 0) {
      // Reading resets the eventfd's counter to zero. A wake-up left over from an earlier
      // statement's context is dropped this way: ctx.Err() is then empty and the loop goes on.
      uint64_t drained;
      (void)!::read(wake_fd_, &drained, sizeof(drained));
      if (Error err = ctx.Err()) return err;
    }
    // Errors and hang-ups count as ready too, so the caller's next libpq call meets the failure
    // and reports it.
    if (fds[0].revents != 0) return nullptr;
  }
}

Result<ResultPtr> Conn::Exec(const Context& ctx, std::string_view query, const Args& args) {
  if (Error err = ctx.Err()) return std::unexpected(err);
  std::vector<std::optional<std::string>> texts;
  texts.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    auto text = args[i].Text();
    if (!text) return std::unexpected(Errorf("argument $%d: %w", i + 1, text.error()));
    texts.push_back(std::move(*text));
  }
  // These point into texts, which must not change until the statement is sent. A null pointer is
  // how libpq takes an SQL NULL, distinct from an empty string.
  std::vector<const char*> values(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) values[i] = texts[i] ? texts[i]->c_str() : nullptr;
  const std::string q(query);

  // With nothing to interrupt the statement, the simpler blocking call does.
  if (!ctx.CanBeCanceled()) {
    ResultPtr r(PQexecParams(conn_, q.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0));
    if (r == nullptr) return std::unexpected(ConnectionError("exec"));
    if (Error err = ResultError(r.get())) return std::unexpected(err);
    return r;
  }
  if (PQsendQueryParams(conn_, q.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                        0) == 0) {
    return std::unexpected(ConnectionError("send query"));
  }
  return Collect(ctx);
}

// Reads the statement's results; when ctx ends first, asks the server to
// cancel it and still reads them, so the connection stays usable.
Result<ResultPtr> Conn::Collect(const Context& ctx) {
  bool cancelled = false;
  ResultPtr kept;
  Error kept_err;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      // Once cancelled, the wait must ignore ctx: it has already ended and would make Wait return
      // at once, over and over.
      Error wait = cancelled ? Wait(Context::Background(), POLLIN) : Wait(ctx, POLLIN);
      if (wait && ctx.Err()) {
        char buf[256];
        if (cancel_ == nullptr || PQcancel(cancel_, buf, sizeof(buf)) == 0) {
          // Without a cancel request the statement runs on: this connection
          // cannot be used again, and the caller must not wait for it.
          broken_ = true;
          return std::unexpected(ctx.Err());
        }
        cancelled = true;
        continue;
      }
      if (wait) return std::unexpected(wait);
      // Leaves only the inner loop; PQgetResult below then hands out what is left, and the
      // connection's state is checked after the loop.
      if (PQconsumeInput(conn_) == 0) break;
    }
    ResultPtr r(PQgetResult(conn_));
    if (r == nullptr) break;
    if (Error err = ResultError(r.get())) {
      // Keeps reading after an error, since libpq takes no new statement until PQgetResult has
      // returned null. The first error wins over later ones and over any result.
      if (!kept_err) kept_err = err;
      continue;
    }
    if (!kept_err) kept = std::move(r);
  }
  if (!kept_err && PQstatus(conn_) != CONNECTION_OK) kept_err = ConnectionError("connection lost");
  if (kept_err) {
    // Wraps both errors, so callers can match the context's as well as the server's. A statement
    // that finished before the cancellation reached it has no error and returns its result, even
    // though ctx has ended.
    if (Error ctx_err = ctx.Err()) return std::unexpected(Errorf("%w: %w", ctx_err, kept_err));
    return std::unexpected(kept_err);
  }
  if (kept == nullptr) return std::unexpected(NewError("no result"));
  return kept;
}

bool Conn::Idle() const {
  // broken_ is checked apart from the status, which can still read OK while an abandoned statement
  // runs on.
  return !broken_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Conn::Reusable() {
  if (!Idle()) return false;
  // A server that ended the session has sent its last message and closed
  // the socket: reading both leaves the connection bad. Several reads, as
  // the closing may arrive after the message.
  for (int i = 0; i < 4; ++i) {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    // A zero timeout makes this a check, not a wait: nothing to read means no sign of a closed
    // session.
    if (::poll(&p, 1, 0) <= 0) break;
    if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK) return false;
  }
  while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
  return PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

}  // namespace ostrel::kestrane::wxsql
