// The command tree of `kestrane`: names, texts, flags, guards and actions.
#include <signal.h>
#include <unistd.h>

#include "internal/base/format.h"
#include "internal/cli/kestrane/app.h"
#include "internal/cli/kestrane/nodes.h"
#include "internal/cli/kestrane/repositories.h"
#include "internal/cli/kestrane/router_calls.h"
#include "internal/cli/kestrane/subcommands.h"
#include "internal/version/version.h"

namespace ostrel::cli::kestrane {
namespace {

// SIGINT ends an administrative subcommand at once with status 130.
void exitOnInterrupt(int) { _exit(130); }

// The root's hooks: the interrupt handler of the administrative
// subcommands (serve handles its signals itself), in place from before the
// subcommand's guard until its action returned.
struct InterruptHandler {
  // True just while SIGINT has this object's handler. After relies on it to know that previous
  // holds a real disposition to put back.
  bool installed = false;
  struct sigaction previous {};

  // Decides from the arguments whether this run is an administrative one. Each path returns an
  // empty Error, so the hook can't stop a command: if the handler could not be installed, the run
  // goes on with the signal handling it had.
  Error Before(const Context&, Command& root) {
    const auto& args = root.Args();
    // No arguments means the root's own action, which is the server, so SIGINT is left alone just
    // as for the serve subcommand.
    if (args.empty()) return Error();
    for (const std::string& arg : args) {
      if (arg == "serve") return Error();
    }
    // Value-initialization clears sa_flags, so sa_handler is the member in use rather than
    // sa_sigaction.
    struct sigaction action {};
    // A signal handler may call only async-signal-safe functions. _exit is one, while exit is not,
    // because it runs atexit handlers and flushes stdio buffers from whatever point the signal
    // struck. An interrupted command therefore ends without running destructors or After. The
    // status follows the shell's convention of 128 plus the signal number: 128 + 2 = 130.
    action.sa_handler = exitOnInterrupt;
    sigemptyset(&action.sa_mask);
    // The third argument saves the old disposition in the same call that replaces it. installed is
    // set on success alone, as After would otherwise restore a disposition that was never saved.
    if (sigaction(SIGINT, &action, &previous) == 0) installed = true;
    return Error();
  }

  Error After(const Context&, Command&) {
    // When Before installed nothing, as in a serve run, this is skipped, so the hook can be
    // attached for every command.
    if (installed) sigaction(SIGINT, &previous, nullptr);
    // Clearing the flag makes a second call do nothing and lets a later Before save the
    // disposition afresh.
    installed = false;
    return Error();
  }
};

// An action whose failure is printed with the run's secrets filtered out.
Action Scrubbed(std::shared_ptr<Env> env, std::function<Error(const Context&, Command&, Env&)> action) {
  // The closure holds its own reference to env, so the Env outlives NewApp for as long as a
  // command that uses it. Binding it here also turns the three-parameter functions into the
  // two-parameter Action that a CommandSpec takes.
  return [env, action = std::move(action)](const Context& ctx, Command& cmd) -> Error {
    Error err = action(ctx, cmd, *env);
    if (!err) return err;
    // A failure that already carries an exit status keeps it and has just its text rebuilt: status
    // 2 comes out as 2, while a plain error gets 1 below. The secrets are read here, after the
    // action ran, so any that reached env during the run are filtered too.
    if (const auto* exit = As<ExitError>(err)) {
      return ExitError(env->secrets.Scrub(exit->Message()), exit->ExitCode());
    }
    // Only the message is carried over. The new error doesn't wrap the old one, so code further up
    // can no longer recognise its original type.
    return ExitError(env->secrets.Scrub(err.Message()), 1);
  };
}

Action NotBuiltYet(std::string name) {
  return [name](const Context&, Command&) { return Errorf("%s: not built yet", name); };
}

// The flag has Flag's default kind, since .kind isn't set. To give a default, required must be
// written out as well, as the delimiter flag does with false: a string literal in third place
// would convert to bool and make the flag required without a compile error.
Flag String(std::string name, std::string usage, bool required = false, std::string default_value = "") {
  return Flag{.name = std::move(name), .required = required, .usage = std::move(usage),
              .default_value = std::move(default_value)};
}

// Defaults are held as text, so false becomes the empty string, the same as no default, and true
// becomes "true". Thus --ignore-unknown starts as "true" and --verbose as "". There is no required
// parameter, because leaving the flag out already means its default.
Flag Bool(std::string name, std::string usage, bool default_value = false) {
  return Flag{.name = std::move(name), .usage = std::move(usage), .kind = FlagKind::kBool,
              .default_value = default_value ? "true" : ""};
}

// For values with a kind of their own. The default is still given as text, in the form a user
// would type, such as "6h0m0s" for a duration; an omitted one stays empty.
Flag Typed(FlagKind kind, std::string name, std::string usage, bool required = false, std::string default_value = "") {
  return Flag{.name = std::move(name), .required = required, .usage = std::move(usage), .kind = kind,
              .default_value = std::move(default_value)};
}

}  // namespace

// Builds the whole tree before handing it over. The scrubbed actions share one Env and the root's
// two hooks share one InterruptHandler, so these belong to a single App, whereas the SIGINT
// disposition they change belongs to the process.
std::unique_ptr<App> NewApp() {
  auto env = std::make_shared<Env>();
  // Both hooks hold this pointer, so After sees the flag and the saved disposition that Before
  // left, and the object lives on once this function has returned.
  auto interrupt = std::make_shared<InterruptHandler>();
  // The same action goes to the root and to the serve subcommand, so `kestrane --config FILE`
  // starts the server just as `kestrane --config FILE serve` does. The subcommand differs in
  // having a guard.
  const Action serve = Scrubbed(env, serveAction);

  // config is declared on the root, which is why the examples put --config ahead of the
  // subcommand's name. The hooks sit here too, so that no subcommand has to set up the interrupt
  // handling itself.
  CommandSpec root{
      .name = "kestrane",
      .usage = "a ostrel proxy",
      .flags = {String("config", "load configuration from `FILE`")},
      .action = serve,
      .before = [interrupt](const Context& ctx, Command& cmd) { return interrupt->Before(ctx, cmd); },
      .after = [interrupt](const Context& ctx, Command& cmd) { return interrupt->After(ctx, cmd); },
      .version = Sprintf("%s, version %v", "Kestrane", version::GetVersionString()),
  };
  // Holds root by reference, so it can be used only until root is moved into the App at the end.
  // Subcommands are kept in the order of the calls.
  auto add = [&root](CommandSpec spec) { root.subcommands.push_back(std::move(spec)); };

  add(CommandSpec{
      .name = "serve",
      .usage = "launch the server daemon",
      .description = "Launch the Kestrane server daemon.\n\nExample: kestrane --config kestrane.config.toml serve",
      .action = serve,
      .before = plainGuard,
  });

  // A pure group, with no action, flags or guard of its own; the work is done by its subcommand,
  // which must be attached before the group is moved into root.
  CommandSpec configuration{
      .name = "configuration",
      .usage = "manage configuration",
      .description = "Manage Kestrane configuration.",
  };
  // The action is plugged in directly. It gets no Env, and its errors don't go through Scrubbed,
  // so they keep their type and text.
  configuration.subcommands.push_back(CommandSpec{
      .name = "validate",
      .usage = "validates configuration",
      .description = "Validate Kestrane configuration.\n\nApplies validation rules to Kestrane configuration provided "
                     "on stdin and returns validation\nerrors in JSON format on stdout.\n\nExample: kestrane "
                     "configuration validate < kestrane.config.toml",
      .action = configurationValidateAction,
  });
  add(std::move(configuration));

  add(CommandSpec{
      .name = "accept-dataloss",
      .usage = "accept potential data loss in a repository",
      .description =
          "Set a new authoritative replica of a repository and enable the repository for writing again.\n\nThe "
          "replica of the repository on the specified physical storage is set as authoritative. Replications to "
          "other physical\nstorages that contain replicas of the repository are scheduled to make them consistent "
          "with the replica on the new\nauthoritative physical storage.\n\nExample: kestrane --config "
          "kestrane.config.toml accept-dataloss --virtual-storage default --relative-path "
          "<relative_path_on_the_virtual_storage> --authoritative-storage <physical_storage_1>",
      .flags = {String("virtual-storage", "name of the repository's virtual storage", true),
                String("relative-path", "relative path on the virtual storage of the repository to accept data "
                                        "loss for",
                       true),
                String("authoritative-storage",
                       "physical storage containing the replica of the repository to set as authoritative", true)},
      .action = Scrubbed(env, acceptDatalossAction),
      .before = plainGuard,
  });

  // The list of checks is fetched once, when the App is built, and copied into the lambda below,
  // which fits the four-parameter checkAction to the three-parameter form Scrubbed takes.
  // checkAction is not tied to this list, so a caller can hand it another.
  const CheckFuncs checks = ostrel::kestrane::service::Checks();
  add(CommandSpec{
      .name = "check",
      .usage = "run startup checks",
      .description = "Run Kestrane startup checks.\n\nExample: kestrane --config kestrane.config.toml check",
      .flags = {Bool("q", "do not print verbose output for each check")},
      .action = Scrubbed(env,
                         [checks](const Context& ctx, Command& cmd, Env& e) { return checkAction(ctx, cmd, e, checks); }),
      .before = helpGuard,
  });

  // Neither flag is required. Leaving out --virtual-storage widens the search to all configured
  // ones, and --partially-unavailable starts off, so repositories that are still available are
  // left out by default.
  add(CommandSpec{
      .name = "dataloss",
      .usage = "identify potential data loss in repositories",
      .description =
          "Search through incomplete replication jobs to identify potential data loss in repositories\nwith "
          "out-of-date Ostrel nodes.\n\nDetects potential data loss where repositories are no longer accessible "
          "because all of the Ostrel nodes with up-to-date\ncopies are unavailable. This can happen if a primary "
          "node becomes inaccessible before completing replication to other\nOstrel nodes.\n\nFor each "
          "unavailable repository with potential data loss, the output lists:\n\n- Ostrel relative path.\n- The "
          "primary Ostrel node.\n- The up-to-date Ostrel nodes (in-sync storages).\n- Any out-of-date Ostrel "
          "nodes (outdated storages).\n\nExample: kestrane --config kestrane.config.toml dataloss",
      .flags = {String("virtual-storage",
                       "specifies which virtual storage to check for data loss. If not specified,\nthe check is "
                       "performed for every configured virtual storage."),
                Bool("partially-unavailable",
                     "Additionally include repositories which are available but some assigned replicas\nare "
                     "unavailable. Such repositories are available but are not fully replicated. This\nincreases "
                     "the chance of data loss on primary failure")},
      .action = Scrubbed(env, datalossAction),
      .before = helpGuard,
  });

  add(CommandSpec{
      .name = "dial-nodes",
      .usage = "check connections",
      .description = "Check connections with Ostrel nodes.\n\nDiagnoses connection problems with Ostrel or Kestrane. "
                     "Sources connection information from the\nconfiguration file, and then dials and health checks "
                     "the nodes.\n\nExample: kestrane --config kestrane.config.toml dial-nodes",
      .flags = {Typed(FlagKind::kDuration, "timeout", "timeout for dialing Ostrel nodes")},
      .action = Scrubbed(env, dialNodesAction),
      .before = helpGuard,
  });

  add(CommandSpec{
      .name = "list-storages",
      .usage = "list physical storages for virtual storages",
      .description =
          "List the physical storages connected to virtual storages.\n\nReturns a table with the following "
          "columns:\n\n- VIRTUAL_STORAGE: Name of the virtual storage Kestrane provides to clients.\n- NODE: Name "
          "the physical storage connected to the virtual storage.\n- ADDRESS: Address of the Ostrel node that "
          "manages the physical storage for the virtual storage.\n\nIf the virtual-storage flag:\n\n- Is "
          "specified, lists only physical storages for the specified virtual storage.\n- Is not specified, lists "
          "physical storages for all virtual storages.\n\nExample: kestrane --config kestrane.config.toml "
          "list-storages --virtual-storage default",
      .flags = {String("virtual-storage", "name of the virtual storage to list physical storages for")},
      .action = Scrubbed(env, listStoragesAction),
      .before = helpGuard,
  });

  // The defaults are a newline, given with an explicit false for required, and "6h0m0s". The
  // description also states the second one in words, so a change has to be made in both places.
  add(CommandSpec{
      .name = "list-untracked-repositories",
      .usage = "list untracked repositories",
      .description =
          "List repositories located on physical storages but not tracked by Kestrane.\n\nBy default, does not "
          "list untracked repositories that are newer than 6 hours.\n\nReturns:\n\n- Details of untracked "
          "repositories to stdout, including the repository's relative path, physical storage\n  name, and "
          "virtual storage name.\n- All errors and log messages to stderr. The output is produced as new data "
          "appears. The command doesn't wait to\n  to complete processing before producing a "
          "result.\n\nExamples:\n\n- kestrane --config kestrane.config.toml list-untracked-repositories\n- "
          "kestrane --config kestrane.config.toml list-untracked-repositories --older-than 1s",
      .flags = {String("delimiter", "string used as a delimiter in output", false, "\n"),
                Typed(FlagKind::kDuration, "older-than", "only include repositories created before this duration",
                      false, "6h0m0s")},
      .action = Scrubbed(env, listUntrackedRepositoriesAction),
      .before = helpGuard,
  });

  // Three flags are required but --authoritative-storage isn't, so a run without it still gets
  // past the required flags and reaches the guard and the action.
  add(CommandSpec{
      .name = "track-repository",
      .usage = "start tracking a repository",
      .description =
          "This command adds a given repository to be tracked by Kestrane.\nIt checks if the repository exists on "
          "disk on the authoritative storage,\nand whether database records are absent from tracking the "
          "repository.\nIf the 'replicate-immediately' flag is used, the command will attempt to replicate\nthe "
          "repository to the secondaries. The command is blocked until the\nreplication finishes. Otherwise, "
          "replication jobs will be created and will be executed eventually by Kestrane in the background.\n",
      .flags = {String("virtual-storage", "name of the repository's virtual storage", true),
                String("relative-path",
                       "relative path of the repository on the virtual storage. Usually starts with '@sharded'", true),
                String("replica-path",
                       "path of the repository on the physical storage. Can start with '@cluster' or match the "
                       "relative path",
                       true),
                String("authoritative-storage", "physical storage to consider as authoritative for the repository"),
                Bool("replicate-immediately", "kick off a replication immediately")},
      .action = Scrubbed(env, trackRepositoryAction),
      .before = helpGuard,
  });

  // Unlike in track-repository, the repositories' details come from the file and not from flags,
  // so its path is the single required flag. The four keys named in the text are the format that
  // authors of such files go by, so they have to stay in step with what the action reads.
  add(CommandSpec{
      .name = "track-repositories",
      .usage = "process bulk requests to track repositories",
      .description =
          "This command allows bulk requests for repositories to be tracked by Kestrane.\nThe -input-path flag "
          "must be the path of a file containing the details of the repositories\nto track as a list of "
          "newline-delimited JSON objects. Each line must contain the details for\none and only one repository. "
          "Each item must contain the following keys:\n\n  relative_path - The relative path on the virtual "
          "storage. Usually starts with '@sharded'\n  replica_path - The relative path on physical storage. Can "
          "start with '@cluster' or match 'relative_path'.\n  virtual_storage - The Kestrane virtual storage "
          "name.\n  authoritative_storage - Which storage to consider as the canonical copy of the "
          "repository.\n\nIf -replicate-immediately is used, the command will attempt to replicate the "
          "repositories\nto the secondaries. Otherwise, replication jobs will be created and will be "
          "executed\neventually by Kestrane itself.\n",
      .flags = {Bool("replicate-immediately", "kick off replication jobs immediately"),
                String("input-path", "path to file with details of repositories to track", true)},
      .action = Scrubbed(env, trackRepositoriesAction),
      .before = helpGuard,
  });

  // Three selections are possible: an ID alone, a virtual storage alone, or a virtual storage with
  // a physical one. Required marks work per flag and can't express such alternatives, so none is
  // set and the combination is left for the action to judge.
  add(CommandSpec{
      .name = "verify",
      .usage = "mark repository replicas as unverified",
      .description =
          "Mark as unverified replicas of repositories to prioritize reverification.\n\nThe subcommand sets "
          "different replicas as unverified depending on the supplied flags:\n\n- When a repository ID is "
          "specified, all the replicas of the repository on physical storage are marked as unverified.\n- When a "
          "virtual storage name is specified, all the replicas of all repositories on all physical storages "
          "associated with\n  the virtual storage as marked as unverified.\n- When a virtual storage name and "
          "physical storage name are specified, all the replicas of all repositories on the\n  specified physical "
          "storage associated with the specified virtual storage are marked as unverified.\n\nReverification runs "
          "asynchronously in the background.\n\nExamples:\n\n- kestrane --config kestrane.config.toml verify "
          "--repository-id 1\n- kestrane --config kestrane.config.toml verify --virtual-storage default\n- "
          "kestrane --config kestrane.config.toml verify --virtual-storage default --storage <physical_storage_1>",
      .flags = {Typed(FlagKind::kInt, "repository-id", "repository ID of the repository to mark as unverified"),
                String("virtual-storage", "name of the virtual storage with replicas to mark as unverified"),
                String("storage", "name of the the physical storage associated with the virtual storage with "
                                  "replicas to mark as unverified")},
      .action = Scrubbed(env, verifyAction),
      .before = helpGuard,
  });

  // Again a choice between two forms, an ID or the pair of virtual storage and relative path, so
  // no flag is marked required here either.
  add(CommandSpec{
      .name = "metadata",
      .usage = "show metadata about a repository",
      .description =
          "Show detailed information about a repository. To specify a repository, provide either:\n\n- A "
          "repository ID.\n- A virtual storage and the repository's relative path on the virtual storage.\n\nThe "
          "output includes the following information about the specified repository:\n\n- Repository ID.\n- "
          "Virtual storage.\n- Relative path on the virtual storage.\n- Physical path on the physical storage.\n- "
          "Which physical storage holds the primary replica of the repository.\n- Detailed information about "
          "replicas of the repository.\n\nExamples:\n\n- kestrane --config kestrane.config.toml metadata "
          "--repository-id 1\n- kestrane --config kestrane.config.toml metadata --virtual-storage default "
          "--relative-path <relative_path_on_the_physical_storage>",
      .flags = {Typed(FlagKind::kInt, "repository-id", "the repository's ID"),
                String("virtual-storage", "the repository's virtual storage"),
                String("relative-path", "the repository's relative path in the virtual storage")},
      .action = Scrubbed(env, metadataAction),
      .before = helpGuard,
  });

  add(CommandSpec{
      .name = "sql-ping",
      .usage = "check reachability of the database",
      .description = "The subcommand checks if the database configured in the configuration file is reachable",
      .action = Scrubbed(env, sqlPingAction),
      .before = helpThenPlainGuard,
  });

  add(CommandSpec{
      .name = "sql-migrate",
      .usage = "apply outstanding SQL migrations",
      .description = "The sql-migrate subcommand applies outstanding migrations to the configured database.\nThe "
                     "subcommand doesn't fail if database has migrations unknown to the version of Kestrane you're "
                     "using.\nTo make the subcommand fail on unknown migrations, use the 'ignore-unknown' flag.",
      .flags = {Bool("ignore-unknown", "ignore unknown migrations", true),
                Bool("verbose", "show text of migration query")},
      .action = Scrubbed(env, sqlMigrateAction),
      .before = helpGuard,
  });

  // The number of migrations is a positional argument and not a flag, hence singleArgumentGuard in
  // place of the help and plain guards of the other commands. -f is off unless given.
  add(CommandSpec{
      .name = "sql-migrate-down",
      .usage = "apply revert SQL migrations",
      .description = "The sql-migrate-down subcommand applies revert migrations to the configured database.\nIt "
                     "accepts a single argument - amount of migrations to revert.",
      .flags = {Bool("f", "apply down-migrations")},
      .action = Scrubbed(env, sqlMigrateDownAction),
      .before = singleArgumentGuard,
  });

  add(CommandSpec{
      .name = "sql-migrate-status",
      .usage = "show applied database migrations",
      .description = "The commands prints a table of the migration identifiers applied to the database\nwith the "
                     "timestamp for each when it was applied.",
      .action = Scrubbed(env, sqlMigrateStatusAction),
      .before = helpGuard,
  });

  add(CommandSpec{
      .name = "pool",
      .usage = "scan and record object pool state",
      .description = "Scan all primary Ostrel storages for object pool relationships and store the metadata on all "
                     "configured nodes.",
      .action = Scrubbed(env, poolAction),
      .before = helpThenPlainGuard,
  });

  // Both switches start off, so a run without them just checks, and removal has to be asked for.
  // This is the one command with its own usage_text, which spells out the flags by hand; a new
  // flag must be added there as well as to the list.
  add(CommandSpec{
      .name = "remove-repository",
      .usage = "remove a repository",
      .usage_text =
          "kestrane --config <kestrane_config_file> remove-repository [--apply] [--db-only] --virtual-storage "
          "<virtual_storage> --relative-path <relative_path_on_virtual_storage>\n\nExample: kestrane --config "
          "kestrane.config.toml remove-repository --virtual-storage default --relative-path "
          "@sharded/repositories/repository.git",
      .description = "Removes a specified repository from the Ostrel Cluster, including:\n\n- Repository state "
                     "tracked by Kestrane in the Kestrane database.\n- (Optional) Replicas of the repository on all "
                     "physical storages.\n\nBy default, runs in dry-run mode to check if the repository exists in "
                     "the Kestrane database.",
      .flags = {String("virtual-storage", "virtual storage containing the repository", true),
                String("relative-path", "relative path to the repository on the virtual storage", true),
                Bool("apply", "remove the repository from physical storages and the database"),
                Bool("db-only", "remove the repository records from the database only")},
      .action = Scrubbed(env, removeRepositoryAction),
      .before = helpGuard,
  });

  // An unsigned kind leaves no room for negative numbers, but zero is still unsigned and the upper
  // limit depends on how many storages are configured, so the flag's kind alone can't enforce the
  // two bounds named in the text.
  add(CommandSpec{
      .name = "set-replication-factor",
      .usage = "set a replication factor for a repository",
      .description =
          "Set a new replication factor for a repository.\n\nBy default, repositories are replicated to all "
          "physical storages managed by Kestrane. Use the set-replication-factor\nsubcommand to change this "
          "behavior. You should rarely set replication factors above 3.\n\nWhen a new replication factor is "
          "specified, the subcommand:\n\n- Assigns physical storages to or unassigns physical storages from the "
          "repository to meet the new replication factor.\n  The assigned physical storages are displayed on "
          "stdout.\n- Returns an error if the new replication factor is either:\n  - More than the number of "
          "physical storages in the virtual storage.\n  - Less than one.\n\nThe authoritative physical storage is "
          "never unassigned because it:\n\n- Accepts writes.\n- Is the first storage that is assigned when "
          "setting a replication factor for a repository.\n\nExample: kestrane --config kestrane.config.toml "
          "set-replication-factor --virtual-storage default --relative-path <relative_path_on_the_virtual_storage> "
          "--replication-factor 3",
      .flags = {String("virtual-storage", "name of the repository's virtual storage", true),
                String("relative-path",
                       "relative path on the virtual storage of the repository to set the replication factor for",
                       true),
                Typed(FlagKind::kUint, "replication-factor", "replication factor to set", true)},
      .action = Scrubbed(env, setReplicationFactorAction),
      .before = helpGuard,
  });

  // root is moved from here, so any subcommand must have been added by now. Single-dash long flags
  // are switched on to match the spelling in the help of track-repositories, which writes
  // -input-path.
  return std::make_unique<App>(std::move(root), AppOptions{.plain_errors = true, .single_dash_long_flags = true});
}

}  // namespace ostrel::cli::kestrane
