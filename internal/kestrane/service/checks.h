// The router's start-up checks: whether its database is migrated, its nodes
// reachable and serving their storages, its database readable and
// writable, and every repository available. The `check` subcommand runs
// them one after the other and prints a report; the readiness call of the
// router's server service runs the same list.
//
// A constructor only copies the configuration; each run opens and closes
// its own database connection, so checks share nothing.
//
// Thread safety: a Check may be run from any thread; runs of different
// checks may overlap. The writer must take writes from the thread running
// the check.
#ifndef OSTREL_INTERNAL_KESTRANE_SERVICE_CHECKS_H_
#define OSTREL_INTERNAL_KESTRANE_SERVICE_CHECKS_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/kestrane/config/config.h"

namespace ostrel::kestrane::service {

// How bad a failed check is.
using Severity = std::string;
inline constexpr std::string_view SeverityFatal = "fatal";
inline constexpr std::string_view SeverityWarning = "warning";

struct Check {
  // Performs the check; no error means passed.
  std::function<Error(const Context& ctx)> Run;
  std::string Name;
  std::string Description;
  service::Severity Severity;  // SeverityFatal or SeverityWarning
};

// Builds a check from the configuration, the writer its progress lines go
// to and whether to leave those lines out.
using CheckFunc = std::function<Check(const config::Config& cfg, std::shared_ptr<Writer> w, bool quiet)>;

// "kestrane migrations": fails with "%d migrations have not been run" while
// migrations are pending (an unknown recorded one fails the plan).
Check NewKestraneMigrationCheck(const config::Config& cfg, std::shared_ptr<Writer> w, bool quiet);
// "ostrel node connectivity & disk access": every node address dials,
// serves and has its storages readable and writable.
Check NewOstrelNodeConnectivityCheck(const config::Config& cfg, std::shared_ptr<Writer> w, bool quiet);
// "database read/write": a read and an insert in a transaction that is
// always rolled back.
Check NewPostgresReadWriteCheck(const config::Config& cfg, std::shared_ptr<Writer> w, bool quiet);
// "unavailable repositories" (a warning): fails with "repositories
// unavailable" when a repository has no valid primary.
Check NewUnavailableReposCheck(const config::Config& cfg, std::shared_ptr<Writer> w, bool quiet);

// The four, in the order they run everywhere.
std::vector<CheckFunc> Checks();

}  // namespace ostrel::kestrane::service

#endif  // OSTREL_INTERNAL_KESTRANE_SERVICE_CHECKS_H_
