// The command tree of `ostrel`: names, texts, flags and actions.
#include "internal/base/format.h"
#include "internal/cli/ostrel/app.h"
#include "internal/cli/ostrel/pool.h"
#include "internal/cli/ostrel/serve.h"
#include "internal/cli/ostrel/subcommands.h"

namespace ostrel::cli {
namespace {

// The fields are name, alias, whether the flag is required, and usage text. Storage has no alias
// and may be left out.
Flag StorageFlag() { return Flag{"storage", "", false, "storage containing the repository"}; }
// Shared by the commands that take --config, so that its name, its alias c and its being required
// stay the same everywhere; a caller can replace just the usage text, as pool does.
Flag ConfigFlag(std::string usage = "path to Ostrel configuration") {
  return Flag{"config", "c", true, std::move(usage)};
}

}  // namespace

// Builds the tree as plain values, inner commands first, and hands it to the App at the end. The
// order of the push_back calls on root is the order in which help lists the commands, and the
// tests check it.
std::unique_ptr<App> NewApp() {
  // A first word that names a subcommand is routed there; another one, such as cfg.toml, stays an
  // argument of this action. Designated initializers must follow the declaration order of the
  // fields, so keep the order used here when adding one.
  CommandSpec root{
      .name = "ostrel",
      .usage = "a Git RPC service",
      .description = "Ostrel is a Git RPC service for handling Git calls.",
      .action = serveAction,
  };

  root.subcommands.push_back(CommandSpec{
      .name = "serve",
      .usage = "launch the server daemon",
      .usage_text = "ostrel serve <ostrel_config_file>\n\nExample: ostrel serve ostrel.config.toml",
      .description = "Launch the Ostrel server daemon.",
      .action = serveAction,
  });

  // The configuration path is a plain argument here, which checkAction reads from Args(); there is
  // no --config flag.
  root.subcommands.push_back(CommandSpec{
      .name = "check",
      .usage = "verify internal API is accessible",
      .usage_text = "ostrel check <ostrel_config_file>\n\nExample: ostrel check ostrel.config.toml",
      .args_usage = "<configfile>",
      .description = "Check that the internal Ostrel API is accessible.",
      .action = checkAction,
  });

  // Has no action, as it only holds subcommands.
  CommandSpec configuration{
      .name = "configuration",
      .usage = "run configuration-related commands",
      .description = "Run commands related to Ostrel configuration.",
  };
  // Declares neither flags nor arguments, because the configuration to validate arrives on stdin.
  configuration.subcommands.push_back(CommandSpec{
      .name = "validate",
      .usage = "validate Ostrel configuration",
      .usage_text = "ostrel configuration validate < <ostrel_config_file>\n\nExample: ostrel configuration validate < "
                    "ostrel.config.toml",
      .description =
          "Check that input provided on stdin is valid Ostrel configuration.\nUse validate before starting "
          "Ostrel.\n\nPrints all configuration problems to stdout in JSON format. The output's structure "
          "includes:\n\n- A key, which is the path to the configuration field where the problem is detected.\n- A "
          "message, with an explanation of the problem.",
      .action = validateConfigurationAction,
  });
  // Moved only once its subcommand is attached: root keeps its own value, so a later change to
  // configuration would not reach the tree.
  root.subcommands.push_back(std::move(configuration));

  CommandSpec hooks{
      .name = "hooks",
      .usage = "manage Git hooks",
      .description = "Manage hooks for a Git repository.",
  };
  // Run without --config, this command is refused with status 1 before setHooksAction starts;
  // without --storage it still runs.
  hooks.subcommands.push_back(CommandSpec{
      .name = "set",
      .usage = "set custom hooks for a Git repository",
      .usage_text =
          "ostrel hooks set --storage <storage_name> --repository <path_on_storage> --config <ostrel_config_file> < "
          "<hooks_tarbar_file>.tar\n\nExample: ostrel hooks set --storage default --repository "
          "@sharded/path/repository.git --config ostrel.config.toml < hooks_tarball.tar",
      .description = "Reads a tarball containing custom Git hooks from stdin and writes the hooks to the specified "
                     "repository.\nTo remove custom Git hooks for a specified repository, run the set subcommand "
                     "with an empty tarball file.",
      .flags = {StorageFlag(), Flag{"repository", "", true, "repository to set hooks for"}, ConfigFlag()},
      .action = setHooksAction,
  });
  root.subcommands.push_back(std::move(hooks));

  // Takes the same three flags as hooks set. The repository flag is written out in both places
  // because its usage text names the purpose of the command.
  root.subcommands.push_back(CommandSpec{
      .name = "bundle-uri",
      .usage = "Generate bundle URI bundle",
      .usage_text = "ostrel bundle-uri --storage=<storage-name> --repository=<relative-path> "
                    "--config=<ostrel_config_file>\n\nExample: ostrel bundle-uri --storage=default "
                    "--repository=ab/cd/ef012345678901234567890 --config=config.toml",
      .description = "Generate a bundle for bundle-URI for the given repository.",
      .flags = {StorageFlag(), Flag{"repository", "", true, "repository to generate bundle-URI for"}, ConfigFlag()},
      .action = bundleURIAction,
  });

  // Only --config belongs to ostrel itself. What follows the separator reaches gitAction as
  // Args(): "ostrel git -c cfg.toml -- log --oneline" yields log and --oneline.
  root.subcommands.push_back(CommandSpec{
      .name = "git",
      .usage = "execute Git commands using Ostrel's embedded Git",
      .usage_text = "ostrel git -c <ostrel-config-path> -- [git-command] [args...]\n\nExample: ostrel git -c "
                    "<ostrel-config-path> -- status",
      .description = "=== WARNING ===\nDo not execute commands in Ostrel's storages\nwithout understanding the "
                     "implications of doing so.\nModifying Ostrel's state may lead to violating Ostrel's\ninvariants, "
                     "and lead to unavailability or data loss.\n===============",
      .flags = {ConfigFlag()},
      .action = gitAction,
  });

  // The one command here that binds a before function next to its action. Its example stands in
  // the description, as it has no usage_text.
  root.subcommands.push_back(CommandSpec{
      .name = "pool",
      .usage = "scan and record object pool state",
      .description =
          "Scan all repositories on the storage and record object pool state.\n\nThis command connects to a running "
          "Ostrel server and scans all repositories on the\nconfigured storages to identify object pools. For each "
          "repository with an alternates\nfile pointing to a pool, it records the relationship via the server's pool "
          "metadata store.\n\nThe pool metadata database path must be configured in the Ostrel server's config "
          "file\nvia the pool_metadata.database_path setting.\n\nExample:\n  ostrel pool --config "
          "/etc/wendex/ostrel/config.toml",
      .flags = {ConfigFlag("path to the ostrel config file")},
      .action = poolAction,
      .before = poolBefore,
  });

  // The App takes over the finished tree, so root must be complete by now. Actions can still be
  // replaced afterwards through Find, which the tests use to stub them.
  return std::make_unique<App>(std::move(root));
}

}  // namespace ostrel::cli
