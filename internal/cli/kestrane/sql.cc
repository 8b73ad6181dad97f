/*
 * Implements the database subcommands that ping the server, apply migrations, roll them back and
 * show their state. Each action first sends the log to standard error at error level and reads the
 * configuration, then does its work and returns the first failure as an Error. The ping and the
 * upward migration open a connection through openDB and have to close it on each path after that.
 * The downward and status actions hand the whole configuration to the datastore functions instead.
 * Results go to the command's own writer.
 */
#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

#include <unistd.h>

#include "internal/base/format.h"
#include "internal/cli/kestrane/subcommands.h"
#include "internal/kestrane/datastore/migrate.h"
#include "internal/kestrane/datastore/migrations/migrations.h"
#include "internal/kestrane/datastore/wxsql/migrate.h"
#include "internal/log/logger.h"
#include "internal/texttable/texttable.h"

namespace ostrel::cli::kestrane {
namespace {

namespace k = ::ostrel::kestrane;

// The result is dropped on purpose with the cast, so a logger that can't be set up doesn't stop
// the command.
void configureLogger() { (void)log::Configure(std::make_shared<FdWriter>(STDERR_FILENO), "text", "error"); }

std::string commandName(const Command& cmd) { return "kestrane " + cmd.Name(); }

// The local time as 2006-01-02T15:04:05.
std::string timestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// A time as "2006-01-02 15:04:05.999999999 +0000 UTC": the fraction without
// trailing zeros, none when whole.
std::string timeText(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder.
  // Borrowing a second fixes it: for -1 ns, secs goes from 0 to -1 and frac becomes 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &utc);
  std::string out = text;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // to_string gives no leading zeros, so pad to nine digits first: 5000000 becomes 005000000 and
    // is then trimmed to 005. The trimming stops because frac isn't zero.
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + " +0000 UTC";
}

}  // namespace

Error sqlPingAction(const Context&, Command& cmd, Env& env) {
  configureLogger();
  auto cfg = readConfig(cmd.String("config"), &env.secrets);
  if (!cfg) return cfg.error();
  auto db = openDB(cmd.Err(), cfg->db);
  if (!db) return db.error();
  Error err = k::datastore::CheckPostgresVersion(*db->db);
  // Closed before the result is looked at, so both outcomes release the connection.
  db->close();
  if (err) return Errorf("%s: fail: %w", commandName(cmd), err);
  (void)cmd.Out().Write(Sprintf("%s: OK\n", commandName(cmd)));
  return Error();
}

Error sqlMigrateAction(const Context& ctx, Command& cmd, Env& env) {
  configureLogger();
  auto cfg = readConfig(cmd.String("config"), &env.secrets);
  if (!cfg) return cfg.error();
  auto db = openDB(cmd.Err(), cfg->db);
  if (!db) return db.error();
  // Closes the connection on each return below, also when a migration fails halfway through the
  // plan.
  struct Closer {
    OpenedDB& db;
    ~Closer() { db.close(); }
  } closer{*db};

  const std::string name = commandName(cmd);
  const bool ignore_unknown = cmd.Bool("ignore-unknown");
  auto plan = k::wxsql::PlanMigration(ctx, *db->db, k::migrations::All(), k::wxsql::MigrateDirection::kUp, 0,
                                      ignore_unknown);
  if (!plan) return Errorf("%s: plan migrations: %w", name, plan.error());
  Writer& out = cmd.Out();
  if (plan->empty()) {
    (void)out.Write(Sprintf("%s: all migrations are up\n", name));
    return Error();
  }
  (void)out.Write(Sprintf("%s: migrations to apply: %d\n\n", name, plan->size()));
  int total = 0;
  for (const k::migrations::Migration* m : *plan) {
    (void)out.Write(Sprintf("=  %s %v: migrating\n", timestamp(), m->Id));
    const auto start = std::chrono::steady_clock::now();
    if (cmd.Bool("verbose")) (void)out.Write(Sprintf("\t%v\n", m->Up));
    auto applied = k::wxsql::MigrateSome(*m, *db->db, ignore_unknown);
    // Stops at the first failure. Migrations applied earlier in the loop are not undone here.
    if (!applied) return Errorf("%s: fail: %w", timestamp(), applied.error());
    const Duration elapsed = Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
    if (*applied == 0) {
      (void)out.Write(Sprintf("== %s %v: skipped (%s)\n", timestamp(), m->Id, elapsed));
    } else {
      (void)out.Write(Sprintf("== %s %v: applied (%s)\n", timestamp(), m->Id, elapsed));
      // One call can report more than one migration: 3 prints a warning about 2 additional ones,
      // and all 3 count in the total.
      if (*applied > 1) {
        (void)out.Write(Sprintf("warning: %v additional migrations were applied successfully\n", *applied - 1));
      }
    }
    total += *applied;
  }
  (void)out.Write(Sprintf("\n%s: OK (applied %d migrations)\n", name, total));
  return Error();
}

Error sqlMigrateDownAction(const Context&, Command& cmd, Env& env) {
  configureLogger();
  auto cfg = readConfig(cmd.String("config"), &env.secrets);
  if (!cfg) return cfg.error();
  // front() needs a non-empty list, so a guard has to insist on the argument before this action
  // runs.
  const std::string& arg = cmd.Args().front();
  int64_t max = 0;
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), max);
  // from_chars stops at the first character it can't use, so "2x" parses as 2 and is refused only
  // because end falls short.
  if (ec != std::errc() || end != arg.data() + arg.size() || arg.empty()) {
    return Errorf("parsing %q: %s", arg,
                  ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  }
  if (max < 1) return NewError("number of migrations to roll back must be 1 or more");
  // Clamped before narrowing: 3000000000 becomes 2147483647 rather than wrapping.
  const int count = static_cast<int>(std::min<int64_t>(max, INT32_MAX));
  Writer& out = cmd.Out();
  if (cmd.Bool("f")) {
    auto done = k::datastore::MigrateDown(*cfg, count);
    if (!done) return done.error();
    (void)out.Write(Sprintf("OK (applied %d \"down\" migrations)\n", *done));
    return Error();
  }
  auto planned = k::datastore::MigrateDownPlan(*cfg, count);
  if (!planned) return planned.error();
  std::string text = "DRY RUN -- would roll back:\n\n";
  for (const std::string& id : *planned) text += Sprintf("- %s\n", id);
  text += "\nTo apply these migrations run with -f\n";
  (void)out.Write(text);
  return Error();
}

Error sqlMigrateStatusAction(const Context&, Command& cmd, Env& env) {
  configureLogger();
  auto cfg = readConfig(cmd.String("config"), &env.secrets);
  if (!cfg) return cfg.error();
  auto status = k::datastore::MigrateStatus(*cfg);
  if (!status) return status.error();
  texttable::Table table(cmd.Out(), texttable::Style{.max_width = 60});
  table.SetHeader({"Migration", "Applied"});
  // The map is ordered by ID, bytewise.
  for (const auto& [id, row] : *status) {
    // An unknown row is shown as such even if it has an applied time.
    const std::string applied = row.Unknown ? "unknown migration" : row.Migrated ? timeText(row.AppliedAt) : "no";
    if (Error err = table.Append({id, applied})) return Errorf("append: %w", err);
  }
  return table.Render();
}

}  // namespace ostrel::cli::kestrane
