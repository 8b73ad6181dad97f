/*
 * Drives small command trees through RunApp and compares the exit status, the output, the error
 * text and what the actions recorded with the expected values. The typed-flag tests share a tree
 * whose action formats what it parsed into one string, so a single comparison covers the flags and
 * the arguments. The hook test builds its trees from closures that append to one ordered list.
 * Each run gets an App of its own, so no parsed state passes from one case to the next.
 */
#include "internal/cli/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/testhelper/cli.h"

namespace ostrel::cli {
namespace {

using ::testing::HasSubstr;

using testhelper::Outcome;
using testhelper::RunApp;

// A root with a global string flag and one subcommand with a flag of each
// kind; the action records what it saw.
struct TypedTree {
  // Written only by the action of run, so an empty string after a run means that the action was
  // not reached.
  std::string seen;
  std::unique_ptr<App> app;

  // The action captures this, so a tree must stay where it was built: a moved one would still
  // write to seen in the old object. The default options allow long flags with one dash, which
  // spellings such as -config and -keep in the cases depend on.
  explicit TypedTree(AppOptions opts = {.plain_errors = true, .single_dash_long_flags = true}) {
    CommandSpec root{.name = "tool", .usage = "a tool", .flags = {{.name = "config"}}, .version = "Tool, version 1"};
    root.subcommands.push_back(CommandSpec{
        .name = "run",
        .usage = "run",
        .flags =
            {
                {.name = "f", .kind = FlagKind::kBool},
                {.name = "keep", .kind = FlagKind::kBool, .default_value = "true"},
                {.name = "n", .kind = FlagKind::kInt},
                {.name = "factor", .kind = FlagKind::kUint},
                {.name = "older-than", .kind = FlagKind::kDuration, .default_value = "6h0m0s"},
                {.name = "name", .required = true},
            },
        .action =
            [this](const Context&, Command& cmd) {
              // IsSet is printed beside the value because f=false alone cannot tell an absent flag
              // from one given as false.
              seen = Sprintf("config=%s f=%t keep=%t n=%d factor=%d older=%v name=%s set(f)=%t args=%v",
                             cmd.String("config"), cmd.Bool("f"), cmd.Bool("keep"), cmd.Int("n"), cmd.Uint("factor"),
                             cmd.GetDuration("older-than"), cmd.String("name"), cmd.IsSet("f"), cmd.Args());
              return Error();
            },
    });
    app = std::make_unique<App>(std::move(root), opts);
  }
};

TEST(CommandTreeTest, TypedFlagsAndSpellings) {
  struct Case {
    std::vector<std::string> args;
    std::string seen;
  };
  // The first case gives only the required flag and so shows the defaults. In the second, -3 after
  // -n is taken as its value, not as a flag. In the third, -- ends the flags: the last -f stays in
  // args, and f is true because of --f.
  const std::vector<Case> cases = {
      {{"run", "--name", "x"},
       "config= f=false keep=true n=0 factor=0 older=6h0m0s name=x set(f)=false args=[]"},
      {{"-config", "c.toml", "run", "-f", "--keep=false", "-n", "-3", "--factor", "7", "--older-than", "1s",
        "-name=x", "a", "b"},
       "config=c.toml f=true keep=false n=-3 factor=7 older=1s name=x set(f)=true args=[a b]"},
      {{"--config=c.toml", "run", "--f", "-keep", "--name", "x", "--", "-f"},
       "config=c.toml f=true keep=true n=0 factor=0 older=6h0m0s name=x set(f)=true args=[-f]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TypedTree tree;
    Outcome o = RunApp(*tree.app, c.args, "tool");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(tree.seen, c.seen);
  }
}

TEST(CommandTreeTest, ParseFailuresArePlainTextWithStatusOne) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"run"},                                   // required flag missing
           {"run", "--name", "x", "-n", "two"},       // not an integer
           {"run", "--name", "x", "--factor", "-1"},  // not unsigned
           {"run", "--name", "x", "--older-than", "soon"},
           {"run", "--name", "x", "--unknown"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(args));
    TypedTree tree;
    Outcome o = RunApp(*tree.app, args, "tool");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(tree.seen, "");
    ASSERT_FALSE(o.err.empty());
    EXPECT_EQ(o.err.back(), '\n');
    // The first newline must also be the last character, which rules out a usage text or a second
    // line after the message. For a message of 10 characters plus the newline, find gives 10 and
    // size is 11.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
  }
}

TEST(CommandTreeTest, VersionLineAndHelpShowKindsAndDefaults) {
  TypedTree tree;
  Outcome o = RunApp(*tree.app, {"--version"}, "tool");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Tool, version 1\n");
  // Find with an empty path gives the root; the path given to HelpText then selects the command to
  // describe.
  const std::string help = HelpText(*tree.app->Find({}), {"run"});
  // The spaces are part of the check: a one-letter flag has one dash, and a boolean flag is
  // followed by padding where --older-than has the word value.
  EXPECT_THAT(help, HasSubstr("   -f  "));
  EXPECT_THAT(help, HasSubstr("--keep  "));
  EXPECT_THAT(help, HasSubstr("(default: true)"));
  EXPECT_THAT(help, HasSubstr("--older-than value"));
  EXPECT_THAT(help, HasSubstr("(default: 6h0m0s)"));
  // Eight spaces pad the 12 characters of "--name value" to 20, two more than the 18 of
  // "--older-than value", so the descriptions line up.
  EXPECT_THAT(help, HasSubstr("--name value        (required)"));
  EXPECT_THAT(HelpText(*tree.app->Find({}), {}), HasSubstr("VERSION:\n   Tool, version 1\n"));
}

TEST(CommandTreeTest, HooksRunAroundTheActionInOrder) {
  struct Case {
    std::string name;
    Error root_before, sub_before, action;
    std::string order;
    int status;
  };
  // An after hook runs once the before hook of its own command has passed, even if the action
  // fails. When sub-before fails, the action and sub-after are skipped but root-after still runs;
  // when root-before fails, nothing follows it. The brackets show the arguments at each level: the
  // root sees [sub a], the subcommand only [a].
  const std::vector<Case> cases = {
      {"all pass", {}, {}, {}, "root-before[sub a], sub-before[a], action, sub-after, root-after", 0},
      {"action fails", {}, {}, NewError("act"), "root-before[sub a], sub-before[a], action, sub-after, root-after", 1},
      {"guard fails", {}, ExitError("guard", 1), {}, "root-before[sub a], sub-before[a], root-after", 1},
      {"root hook fails", NewError("root"), {}, {}, "root-before[sub a]", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> order;
    auto hook = [&order](std::string name, Error result, bool show_args) {
      // name, result and show_args are copied because they end when hook returns, before the
      // command runs. order is held by reference, so it has to outlive the app.
      return [&order, name, result, show_args](const Context&, Command& cmd) {
        order.push_back(show_args ? Sprintf("%s%v", name, cmd.Args()) : name);
        return result;
      };
    };
    CommandSpec root{.name = "tool", .before = hook("root-before", c.root_before, true),
                     .after = hook("root-after", {}, false)};
    root.subcommands.push_back(CommandSpec{.name = "sub",
                                           .action = hook("action", c.action, false),
                                           .before = hook("sub-before", c.sub_before, true),
                                           .after = hook("sub-after", {}, false)});
    App app(std::move(root), {.plain_errors = true});
    Outcome o = RunApp(app, {"sub", "a"}, "tool");
    EXPECT_EQ(o.status, c.status);
    std::string got;
    for (const std::string& step : order) got += (got.empty() ? "" : ", ") + step;
    EXPECT_EQ(got, c.order);
    // Picks the first failure in running order, the one whose message is expected on standard
    // error.
    const Error failed = c.root_before ? c.root_before : c.sub_before ? c.sub_before : c.action;
    EXPECT_EQ(o.err, failed ? failed.Message() + "\n" : "");
  }
}

TEST(CommandTreeTest, ShowCommandHelpOfASubcommand) {
  std::string shown;
  CommandSpec root{.name = "tool", .usage = "a tool"};
  root.action = [](const Context&, Command& cmd) {
    cmd.ShowCommandHelp("sub");
    return Error();
  };
  // Copies the root's action, so this must come after the assignment above; earlier, sub would get
  // an empty action.
  root.subcommands.push_back(CommandSpec{.name = "sub", .usage = "the sub", .action = root.action});
  // The help is asked for once from the root's action and once from sub's own. sub has no child
  // named sub, so a lookup only below the running command would fail the second time.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"sub"}}) {
    // root is not moved, because the next pass and HelpText below still need it.
    App app(root);
    Outcome o = RunApp(app, args, "tool");
    EXPECT_EQ(o.out, HelpText(root, {"sub"}));
  }
}

}  // namespace
}  // namespace ostrel::cli
