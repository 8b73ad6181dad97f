/*
 * Builds the ostrel-backup command line with CLI11 and hands control to create or restore. The
 * options are bound straight to the fields of the subcommand structs kept in Impl, so parsing
 * fills the very objects that run afterwards. Arguments pass through normaliseArgs, then the
 * parser, then runAction, which prepares the logger and the servers before it calls the
 * subcommand's run. Help, version and usage errors are answered in Run itself, and an Error from a
 * subcommand turns into exit status 1.
 */
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include "internal/base/format.h"
#include "internal/cli/ostrelbackup/ostrelbackup.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/version/version.h"

namespace ostrel::cli::ostrelbackup {
namespace {

constexpr char kParallelStorageUsage[] =
    "maximum number of parallel backups per storage. Note: actual parallelism when combined with `-parallel` "
    "depends on the order the repositories are received.";

std::string versionText() { return Sprintf("%s, version %v", "Ostrel Backup", version::GetVersionString()); }

// The time as 14 digits, year to second, in UTC.
std::string timestampID(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // A four-digit year gives 14 characters plus the terminator, well within 32 bytes.
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &tm);
  return buf;
}

// hardware_concurrency may return 0 when the count is not known; 1 then keeps the default
// parallelism positive.
int numProcessors() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

// The flags that take no value: "-incremental" alone sets them, so the
// argument after one is never its value.
const std::set<std::string, std::less<>> kBoolFlags = {"incremental", "server-side", "help", "version"};
// A value option added in Run needs its name here too: otherwise its one-dash form is not
// rewritten, and an argument after it that looks like a flag could be rewritten by mistake.
const std::set<std::string, std::less<>> kValueFlags = {
    "path", "path-prefix", "parallel", "parallel-storage", "id", "remove-all-repositories", "reference-backend"};

// Operators' scripts write flags with one dash: those become the parser's
// two-dash form. Only names of this program's flags are rewritten, and
// never a flag's value ("-path -1" keeps its "-1").
std::vector<std::string> normaliseArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // True while the next argument is the value of the flag just seen.
  bool value = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i == 0 || value) {
      out.push_back(a);
      value = false;
      continue;
    }
    // From "--" on, arguments are copied as they are, the "--" included, so that the parser sees
    // the same end of options.
    if (a == "--") {
      out.insert(out.end(), args.begin() + static_cast<ptrdiff_t>(i), args.end());
      break;
    }
    std::string_view name = a;
    bool dashes = false;
    if (name.starts_with("--")) {
      name.remove_prefix(2);
      dashes = true;
    } else if (name.starts_with("-")) {
      name.remove_prefix(1);
    } else {
      out.push_back(a);
      continue;
    }
    const size_t eq = name.find('=');
    // Without "=", eq is npos and substr yields the whole name: both "path=x" and "path" give
    // "path".
    const std::string_view bare = name.substr(0, eq);
    const bool known = kBoolFlags.contains(bare) || kValueFlags.contains(bare);
    // One more dash is enough: "-path=/b" becomes "--path=/b". Names in neither set, such as the
    // short "-h" and "-v", go through unchanged for the parser to judge.
    out.push_back(known && !dashes && bare.size() > 1 ? "-" + a : a);
    // After "-parallel" the next argument is its value, while "-parallel=4" already carries one.
    // The two-dash form is tracked as well, since its value may also start with a dash.
    value = eq == std::string_view::npos && kValueFlags.contains(bare);
  }
  return out;
}

// Logs err's text at level error and makes it the action's result.
Error logged(const log::Logger& logger, Error err) {
  logger.Error(err.Message());
  return err;
}

// Sets up the logger on out and the servers of OSTREL_SERVERS, then runs
// the subcommand.
template <typename Subcommand>
Error runAction(const Context& ctx, Subcommand& sub, Reader& in, const std::shared_ptr<Writer>& out) {
  // The logger comes first: until it exists, a failure can only be written to out as plain text,
  // and later ones go through logged.
  Result<log::Logger> logger = log::Configure(out, "json", "info");
  if (!logger) {
    (void)out->Write(Sprintf("configuring logger failed: %v\n", logger.error()));
    return logger.error();
  }
  Result<Context> withServers = storages::InjectOstrelServersEnv(ctx);
  if (!withServers) return logged(*logger, withServers.error());
  // The subcommand gets the derived context, because listRepositories and removeRepository look
  // their servers up in it.
  if (Error err = sub.run(*withServers, *logger, in)) return logged(*logger, err);
  return Error();
}

}  // namespace

// The parser writes into create and restore by reference, so an option not given in a later Run on
// the same App keeps the value it had.
struct App::Impl {
  std::string rootPath;
  createSubcommand create;
  restoreSubcommand restore;
  std::shared_ptr<Reader> in;
  std::shared_ptr<Writer> out, err;
};

App::App() : impl_(std::make_unique<Impl>()) {
  // These defaults have to be set before Run defines the options, because capture_default_str
  // copies the current values into the help text.
  impl_->create.backupID = timestampID(std::chrono::system_clock::now());
  impl_->create.parallel = impl_->restore.parallel = numProcessors();
  impl_->create.parallelStorage = impl_->restore.parallelStorage = 2;
}

App::~App() = default;

void App::SetIO(std::shared_ptr<Reader> in, std::shared_ptr<Writer> out, std::shared_ptr<Writer> err) {
  impl_->in = std::move(in);
  impl_->out = std::move(out);
  impl_->err = std::move(err);
}

int App::Run(const Context& ctx, const std::vector<std::string>& args) {
  Impl& s = *impl_;
  // A stream that was never set, or was set to null, falls back to the process's own descriptor.
  if (!s.in) s.in = std::make_shared<FdReader>(STDIN_FILENO);
  if (!s.out) s.out = std::make_shared<FdWriter>(STDOUT_FILENO);
  if (!s.err) s.err = std::make_shared<FdWriter>(STDERR_FILENO);

  CLI::App app("create ostrel backups", "ostrel-backup");
  app.set_help_flag("-h,--help", "show help");
  app.set_version_flag("-v,--version", versionText(), "print the version");
  app.add_option("--path", s.rootPath, "Directory where the backup files will be created/restored.");
  // Zero subcommands are allowed so that a bare call reaches the last branch below, which prints
  // the help.
  app.require_subcommand(0, 1);

  CLI::App* create = app.add_subcommand("create", "Create backup file");
  createSubcommand& c = s.create;
  create->add_option("--path", c.backupPath, "repository backup path");
  create->add_option("--path-prefix", c.backupPathPrefix,
                     "name of the directory where the backups will be uploaded to under the backup bucket. Useful "
                     "for time based naming rotation of the backup directory");
  create->add_option("--parallel", c.parallel, "maximum number of parallel backups")->capture_default_str();
  create->add_option("--parallel-storage", c.parallelStorage, kParallelStorageUsage)->capture_default_str();
  create->add_flag("--incremental", c.incremental, "creates an incremental backup if possible.");
  create->add_option("--id", c.backupID, "the backup ID used when creating a full backup.")->capture_default_str();
  create->add_flag("--server-side", c.serverSide, "use server-side backups.");

  CLI::App* restore = app.add_subcommand("restore", "Restore backup file");
  restoreSubcommand& r = s.restore;
  restore->add_option("--path", r.backupPath, "repository backup path");
  restore->add_option("--path-prefix", r.backupPathPrefix,
                      "name of the directory where the backups are located under the backup bucket");
  restore->add_option("--parallel", r.parallel, "maximum number of parallel backups")->capture_default_str();
  restore->add_option("--parallel-storage", r.parallelStorage, kParallelStorageUsage)->capture_default_str();
  // The delimiter splits one argument into several storage names: "a,b" gives two entries.
  restore
      ->add_option("--remove-all-repositories", r.removeAllRepositories,
                   "comma-separated list of storage names to have all repositories removed from before restoring.")
      ->delimiter(',');
  restore->add_option("--id", r.backupID,
                      "ID of full backup to restore. If not specified, the latest backup is restored.");
  restore->add_flag("--server-side", r.serverSide, "use server-side backups.");
  restore->add_option("--reference-backend", r.referenceBackend,
                      "reference backend to recreate repositories with: files, reftable or mvcc. If not specified, "
                      "the Ostrel node decides, as it does for any other newly created repository. Repositories "
                      "that still exist keep their current backend.");

  // The parser takes the first argument as the program name, so an empty list gets one.
  const std::vector<std::string> normalised = normaliseArgs(args.empty() ? std::vector<std::string>{"ostrel-backup"} : args);
  // These pointers refer to the strings in normalised, which must stay alive and unchanged until
  // parse returns.
  std::vector<const char*> argv;
  for (const std::string& a : normalised) argv.push_back(a.c_str());
  // CLI11 reports help and version requests by throwing, and both types derive from ParseError, so
  // their handlers must stand before the general one.
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    // parsed() is already true for a subcommand whose own arguments asked for help: "create
    // --help" prints create's help, a plain "--help" the program's.
    const CLI::App* invoked = create->parsed() ? create : restore->parsed() ? restore : &app;
    (void)s.out->Write(invoked->help());
    return 0;
  } catch (const CLI::CallForVersion& e) {
    (void)s.out->Write(std::string(e.what()) + "\n");
    return 0;
  } catch (const CLI::ParseError& e) {
    (void)s.err->Write(Sprintf("Incorrect Usage: %s\n\n%s", e.what(), app.help()));
    return 1;
  }

  // Stays empty when no subcommand was given, so printing the help counts as success.
  Error err;
  if (create->parsed()) {
    err = runAction(ctx, c, *s.in, s.out);
  } else if (restore->parsed()) {
    err = runAction(ctx, r, *s.in, s.out);
  } else {
    (void)s.out->Write(app.help());
  }
  return err ? 1 : 0;
}

std::unique_ptr<App> NewApp() { return std::make_unique<App>(); }

}  // namespace ostrel::cli::ostrelbackup
