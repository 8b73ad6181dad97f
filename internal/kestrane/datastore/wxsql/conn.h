// One libpq connection and the statements run on it under a context.
// Internal to wxsql: the pool, transactions and listeners hold these.
//
// Thread safety: a Conn belongs to one thread at a time.
#ifndef OSTREL_INTERNAL_KESTRANE_DATASTORE_WXSQL_CONN_H_
#define OSTREL_INTERNAL_KESTRANE_DATASTORE_WXSQL_CONN_H_

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"

namespace ostrel::kestrane::wxsql {

class Conn {
 public:
  // Connects with the libpq connection string conninfo; ctx bounds the
  // connection's set-up.
  static Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const std::string& conninfo);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement with args bound to $1, $2, ...; the server's error
  // for a failed statement. When ctx ends first, the server cancels the
  // statement and the error is the context's wrapped around the server's.
  Result<ResultPtr> Exec(const Context& ctx, std::string_view query, const Args& args);

  // Whether an idle connection can take a statement: the server has not
  // closed it and no transaction is left open on it.
  bool Reusable();
  // Whether the connection can go back to the pool: usable, with no
  // transaction left open. Reads nothing from the socket.
  bool Idle() const;
  // Whether the connection is usable at all.
  bool Ok() const { return PQstatus(conn_) == CONNECTION_OK; }

  // Waits until the connection's socket is ready for events or ctx ends;
  // the context's error in the latter case.
  Error Wait(const Context& ctx, short events);

  PGconn* raw() const { return conn_; }

 private:
  explicit Conn(PGconn* conn);
  Result<ResultPtr> Collect(const Context& ctx);
  Error ConnectionError(std::string_view what) const;

  PGconn* conn_;
  PGcancel* cancel_ = nullptr;
  // Written when the context of the statement in progress ends.
  int wake_fd_ = -1;
  // A statement may still run on the server: never reuse the connection.
  bool broken_ = false;
};

// The error of a finished statement's result, or none.
Error ResultError(const PGresult* result);

}  // namespace ostrel::kestrane::wxsql

#endif  // OSTREL_INTERNAL_KESTRANE_DATASTORE_WXSQL_CONN_H_
