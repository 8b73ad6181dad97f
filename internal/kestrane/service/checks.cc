/*
 * Builds four checks as values: a constructor copies what its check needs into a lambda, and no
 * work happens until Run is called. Three of them open the database inside Run, take their result
 * while it is open, close it and then return the verdict; the other hands the work to a ping of
 * the nodes. A failure travels as the returned error, while progress lines are a side output that
 * quiet turns off. The list at the end holds constructors, so a caller first builds a check with
 * its own writer and then runs it.
 */
#include "internal/kestrane/service/checks.h"

#include "internal/base/format.h"
#include "internal/kestrane/datastore/collectors.h"
#include "internal/kestrane/datastore/migrations/migrations.h"
#include "internal/kestrane/datastore/wxsql/migrate.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/kestrane/nodes/ping.h"

namespace ostrel::kestrane::service {
namespace {

// The result of the write is dropped, so a failing writer does not turn a passing check into a
// failed one.
void Print(Writer& w, bool quiet, std::string_view line) {
  if (!quiet) (void)w.Write(std::string(line) + "\n");
}

}  // namespace

// The writer and the quiet flag stay unnamed because this check prints nothing; they are there to
// fit CheckFunc.
Check NewKestraneMigrationCheck(const config::Config& cfg, std::shared_ptr<Writer>, bool) {
  return Check{
      .Run =
          [db_conf = cfg.db](const Context& ctx) -> Error {
            // One 30-second budget covers opening and planning together: if opening takes 10
            // seconds, planning has 20 left.
            auto [open_ctx, cancel] = WithTimeout(ctx, 30 * kSecond);
            auto db = wxsql::OpenDB(open_ctx, db_conf);
            if (!db) return db.error();
            auto plan = wxsql::PlanMigration(open_ctx, **db, migrations::All(), wxsql::MigrateDirection::kUp, 0, false);
            (*db)->Close();
            // The plan's error is looked at after the close, so a failed plan does not leave the
            // database open.
            if (!plan) return plan.error();
            if (!plan->empty()) return Errorf("%d migrations have not been run", plan->size());
            return Error();
          },
      .Name = "kestrane migrations",
      .Description = "confirms whether or not all kestrane migrations have run",
      .Severity = std::string(SeverityFatal),
  };
}

Check NewOstrelNodeConnectivityCheck(const config::Config& cfg, std::shared_ptr<Writer> w, bool quiet) {
  return Check{
      .Run =
          [cfg, w, quiet](const Context& ctx) -> Error {
            // The captured shared_ptr keeps the writer alive for as long as the check exists. The
            // printer is not told of quiet, so PingAll gets it separately.
            nodes::TextPrinter printer(w);
            return nodes::PingAll(ctx, cfg, printer, quiet);
          },
      .Name = "ostrel node connectivity & disk access",
      .Description = "confirms if kestrane can reach all of its ostrel nodes, and whether or not the ostrel nodes "
                     "can read/write from and to its storages.",
      .Severity = std::string(SeverityFatal),
  };
}

Check NewPostgresReadWriteCheck(const config::Config& cfg, std::shared_ptr<Writer> w, bool quiet) {
  return Check{
      .Run =
          [db_conf = cfg.db, w, quiet](const Context& ctx) -> Error {
            auto db = wxsql::OpenDB(ctx, db_conf);
            if (!db) return Errorf("error opening database connection: %w", db.error());
            // The inner lambda turns each early return into a value, so the close below is reached
            // even when no transaction could be started.
            Error err = [&]() -> Error {
              auto tx = (*db)->BeginTx(ctx);
              if (!tx) return Errorf("error starting transaction: %w", tx.error());
              // The test row never stays: the transaction is always rolled back.
              Error result = [&]() -> Error {
                int64_t id = 0;
                // An empty table passes, since ErrNoRows still shows that the query ran. The id is
                // read just to give Scan a destination.
                if (Error read = (*tx)->QueryRowContext(ctx, "SELECT id FROM hello_world").Scan(&id);
                    read && !Is(read, wxsql::ErrNoRows)) {
                  return Errorf("error reading from table: %w", read);
                }
                Print(*w, quiet, "successfully read from database");
                auto res = (*tx)->ExecContext(ctx, "INSERT INTO hello_world (id) VALUES(1)");
                if (!res) return Errorf("error writing to table: %w", res.error());
                // A statement that succeeds without adding exactly one row still counts as a
                // failed write.
                if (res->RowsAffected() != 1) return NewError("failed to insert row");
                Print(*w, quiet, "successfully wrote to database");
                return Error();
              }();
              (void)(*tx)->Rollback();
              // The result was settled before the rollback, whose own error is discarded.
              return result;
            }();
            (*db)->Close();
            return err;
          },
      .Name = "database read/write",
      .Description = "checks if kestrane can write/read to and from the database",
      .Severity = std::string(SeverityFatal),
  };
}

Check NewUnavailableReposCheck(const config::Config& cfg, std::shared_ptr<Writer> w, bool quiet) {
  return Check{
      .Run =
          [cfg, w, quiet](const Context& ctx) -> Error {
            auto db = wxsql::OpenDB(ctx, cfg.db);
            if (!db) return Errorf("error opening database connection: %w", db.error());
            auto counts = datastore::CountUnavailableRepositories(ctx, **db, cfg.VirtualStorageNames());
            (*db)->Close();
            if (!counts) return counts.error();
            // The presence of an entry decides the outcome, not the size of its count.
            if (counts->empty()) {
              Print(*w, quiet, "All repositories are available.");
              return Error();
            }
            for (const auto& [vs, count] : *counts) {
              Print(*w, quiet,
                    count == 1 ? Sprintf("virtual-storage %q has %d repository that is unavailable.", vs, count)
                               : Sprintf("virtual-storage %q has %d repositories that are unavailable.", vs, count));
            }
            // The error carries no counts; those go to the writer alone, so a quiet run reports
            // just that something is unavailable.
            return NewError("repositories unavailable");
          },
      .Name = "unavailable repositories",
      .Description = "lists repositories that are missing a valid primary, hence rendering them unavailable",
      .Severity = std::string(SeverityWarning),
  };
}

std::vector<CheckFunc> Checks() {
  return {NewKestraneMigrationCheck, NewOstrelNodeConnectivityCheck, NewPostgresReadWriteCheck,
          NewUnavailableReposCheck};
}

}  // namespace ostrel::kestrane::service
