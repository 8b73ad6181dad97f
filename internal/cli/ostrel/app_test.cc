/*
 * Runs the tree built by NewApp in-process through RunApp and checks the exit status and the two
 * output streams. Where a test wants to see routing or parsing, it looks a node up by its path and
 * replaces the action with a stub before the run. Stub statuses such as 7 and 9 differ from the 0,
 * 1 and 2 of the tree itself, so the status tells who ended the run. The last test calls
 * exitWithError directly, with and without a logger.
 */
#include "internal/cli/ostrel/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testhelper/cli.h"
#include "internal/version/version.h"

namespace ostrel::cli {
namespace {

using ::testing::HasSubstr;

using testhelper::Outcome;
using testhelper::RunApp;

TEST(AppTest, ServeArgumentCheck) {
  // None of these reaches the configuration: the argument check comes first.
  struct Case {
    std::vector<std::string> args;
    // Path of the command whose help is expected, counted from the root; empty means the root
    // itself.
    std::vector<std::string> help_of;
  };
  // No path, an empty path and two paths, each tried with and without the word serve. Two paths
  // alone show the root's help, the same two after serve show the help of serve.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"serve"}, {"serve"}},
      {{"serve", ""}, {"serve"}},
      {{"serve", "a.toml", "b.toml"}, {"serve"}},
      {{"a.toml", "b.toml"}, {}},
      {{""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto app = NewApp();
    Outcome o = RunApp(*app, c.args);
    EXPECT_EQ(o.status, 2);
    // The expected text is rendered from the same tree, so rewording a command does not break this
    // check; it pins down which command's help is shown.
    EXPECT_EQ(o.out, HelpText(*app->Find({}), c.help_of));
    EXPECT_EQ(o.err, "");
  }
}

TEST(AppTest, RootAndServeRunTheSameActionWithThePath) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"cfg.toml"}, std::vector<std::string>{"serve", "cfg.toml"}}) {
    auto app = NewApp();
    std::vector<std::string> seen;
    auto record = [&](const Context&, Command& cmd) -> Error {
      seen = cmd.Args();
      // Status 7 cannot come from the argument check, which ends with 2, so it proves that the
      // recorder ran.
      return ExitError("stopped here", 7);
    };
    // Both nodes need the recorder, or one of the two spellings would run the real serve action.
    app->Find({})->action = record;
    app->Find({"serve"})->action = record;
    Outcome o = RunApp(*app, args);
    EXPECT_EQ(o.status, 7);
    EXPECT_EQ(o.err, "stopped here\n");
    // Routing consumes the word serve, so either spelling leaves just the path as argument.
    EXPECT_EQ(seen, std::vector<std::string>{"cfg.toml"});
  }
}

TEST(AppTest, VersionAndHelp) {
  auto app = NewApp();
  Outcome version = RunApp(*app, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, version::GetVersionDetails("Ostrel") + "\n");
  EXPECT_THAT(version.out, HasSubstr("Ostrel, version " + version::GetVersionString() + "\n"));

  Outcome help = RunApp(*app, {"--help"});
  EXPECT_EQ(help.status, 0);
  // Each search starts at the previous match, so a name listed too early is not found and the
  // order is checked along with the presence.
  size_t at = 0;
  for (const char* name : {"serve ", "check ", "configuration ", "hooks ", "bundle-uri ", "git ", "pool "}) {
    // The newline and three spaces tie the name to the start of a list line, and the space after
    // it keeps a longer name with the same beginning from matching.
    size_t found = help.out.find(std::string("\n   ") + name, at);
    ASSERT_NE(found, std::string::npos) << name << " missing or out of order in\n" << help.out;
    at = found;
  }

  Outcome serve_help = RunApp(*app, {"serve", "--help"});
  EXPECT_EQ(serve_help.status, 0);
  // Help indents the lines of usage_text by three spaces but leaves its blank line empty.
  EXPECT_THAT(serve_help.out, HasSubstr("   ostrel serve <ostrel_config_file>\n\n   Example: ostrel serve "
                                        "ostrel.config.toml\n"));
  EXPECT_THAT(serve_help.out, HasSubstr("Launch the Ostrel server daemon."));

  // A command that only holds subcommands shows its help.
  Outcome hooks = RunApp(*app, {"hooks"});
  EXPECT_EQ(hooks.status, 0);
  // The regex accepts a run of spaces of whatever width, since the padding depends on the column
  // layout.
  EXPECT_THAT(hooks.out, ::testing::ContainsRegex("\n   set +set custom hooks for a Git repository\n"));
}

TEST(AppTest, HelpCommand) {
  // The parser's help command, beside the subcommands of every command that
  // has some: never a configuration path for the serve action.
  struct Case {
    std::vector<std::string> args;
    // The path of the described command without the help word, which may stand in the middle:
    // configuration help validate gives configuration validate.
    std::vector<std::string> help_of;
  };
  const std::vector<Case> cases = {
      {{"help"}, {}},
      {{"h"}, {}},
      {{"help", "serve"}, {"serve"}},
      {{"help", "hooks", "set"}, {"hooks", "set"}},
      {{"hooks", "help"}, {"hooks"}},
      {{"configuration", "help", "validate"}, {"configuration", "validate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto app = NewApp();
    // If a help word were taken for a configuration path, this stub would end the run with 9
    // instead of 0.
    app->Find({})->action = [](const Context&, Command&) -> Error { return ExitError("served", 9); };
    Outcome o = RunApp(*app, c.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, HelpText(*app->Find({}), c.help_of));
    EXPECT_EQ(o.err, "");
  }

  auto app = NewApp();
  // The help entry follows pool, the last of the tree's own subcommands.
  EXPECT_THAT(RunApp(*app, {"--help"}).out, HasSubstr("   pool           scan and record object pool state\n   help, h"));
  Outcome unknown = RunApp(*app, {"help", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
}

TEST(AppTest, ToolFlags) {
  auto app = NewApp();
  std::map<std::string, std::string> flags;
  app->Find({"hooks", "set"})->action = [&](const Context&, Command& cmd) -> Error {
    for (const char* name : {"storage", "repository", "config"}) {
      // A flag that was left out gets no key at all, which tells it apart from one given an empty
      // value.
      if (cmd.IsSet(name)) flags[name] = cmd.String(name);
    }
    return Error();
  };

  // The parser refuses a missing required flag before the action runs.
  Outcome missing = RunApp(*app, {"hooks", "set", "--repository", "r.git"});
  EXPECT_EQ(missing.status, 1);
  // The flag missing here is config. An empty map shows that the stub was not reached.
  EXPECT_TRUE(flags.empty());

  // storage may be left out; config has the alias c.
  Outcome ok = RunApp(*app, {"hooks", "set", "--repository=r.git", "-c", "cfg.toml"});
  EXPECT_EQ(ok.status, 0);
  // The value given as -c is found under the long name config, and storage has no key.
  EXPECT_EQ(flags, (std::map<std::string, std::string>{{"repository", "r.git"}, {"config", "cfg.toml"}}));

  // git passes everything after "--" to its action.
  std::vector<std::string> git_args;
  app->Find({"git"})->action = [&](const Context&, Command& cmd) -> Error {
    git_args = cmd.Args();
    return Error();
  };
  EXPECT_EQ(RunApp(*app, {"git", "-c", "cfg.toml", "--", "log", "--oneline"}).status, 0);
  // The -c before the separator belongs to ostrel, so it is not among the arguments; --oneline
  // arrives unparsed.
  EXPECT_EQ(git_args, (std::vector<std::string>{"log", "--oneline"}));
}

TEST(AppTest, ExitWithError) {
  const Error cause = NewError("boom");
  Error plain = exitWithError(nullptr, "failed to configure Ostrel", cause);
  ASSERT_NE(As<ExitError>(plain), nullptr);
  EXPECT_EQ(plain.Message(), "failed to configure Ostrel: boom");
  EXPECT_EQ(As<ExitError>(plain)->ExitCode(), 1);
  // The cause stays reachable through the exit error, so callers can still match on it.
  EXPECT_TRUE(Is(plain, cause));

  auto out = std::make_shared<StringWriter>();
  log::Logger logger(std::make_shared<log::Backend>(out, log::Format::kText, log::Level::kInfo));
  Error logged = exitWithError(&logger, "unclean Ostrel shutdown", cause);
  // Empty because the text has already gone to the log.
  EXPECT_EQ(logged.Message(), "");
  EXPECT_EQ(As<ExitError>(logged)->ExitCode(), 1);
  EXPECT_THAT(out->str(), HasSubstr("level=error msg=\"unclean Ostrel shutdown\" error=boom"));
}

}  // namespace
}  // namespace ostrel::cli
