/*
 * Checks how a Command becomes the argument words of a Git process and what the table of command
 * descriptions holds. Two table-driven tests compare the result of CommandArgs with exact word
 * lists or exact error texts, and a third covers the separate rules for rev-list. The remaining
 * tests read the description table, render the options it injects through Render and Opts, and
 * compare them by position. Expected names, counts and texts are spelled out here, so an intended
 * change to the table or to a message has to be made in both places.
 */
#include "internal/git/gitcmd/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/git/gitcmd/command_description.h"
#include "internal/ostrel/config/config.h"
#include "internal/structerr/structerr.h"

namespace ostrel::gitcmd {
namespace {

using ::testing::ElementsAre;
using Words = std::vector<std::string>;

// The order is fixed: name, action, flags, "--end-of-options", positional arguments, then "--" and
// the post-separator arguments. "--end-of-options" is written even when no argument follows, as
// "bare" shows, but is left out for commands whose description does not support it, here remote,
// rev-list and check-attr.
TEST(CommandArgsTest, Renders) {
  struct Case {
    std::string name;
    Command command;
    Words want;
  };
  // In "everything", OutputToStdout renders as a lone "-" among the flags, and the empty
  // positional argument survives as a word of its own. A plain value stays a separate word
  // ("--size-multiple", "4"), while a value with a leading dash is joined to its long option:
  // "--grep" with "-" gives "--grep=-".
  const Case cases[] = {
      {"bare", {.Name = "log"}, {"log", "--end-of-options"}},
      {"rev-list with pseudo-revisions",
       {.Name = "rev-list", .Flags = {Flag{"--count"}}, .Args = {"--all", "main", "--not", "--glob=refs/tmp/*"}},
       {"rev-list", "--count", "--all", "main", "--not", "--glob=refs/tmp/*"}},
      {"post-separator arguments are not examined",
       {.Name = "diff", .PostSepArgs = {"-w"}},
       {"diff", "--end-of-options", "--", "-w"}},
      {"action without end of options",
       {.Name = "remote", .Action = "prune", .Args = {"origin"}},
       {"remote", "prune", "origin"}},
      {"everything",
       {.Name = "commit-graph",
        .Action = "write",
        .Flags = {Flag{"--reachable"}, ValueFlag{"--size-multiple", "4"}, Flag{"--format=%(refname)"},
                  Flag{"-M50%"}, OutputToStdout},
        .Args = {"", "a"},
        .PostSepArgs = {"p"}},
       {"commit-graph", "write", "--reachable", "--size-multiple", "4", "--format=%(refname)", "-M50%", "-",
        "--end-of-options", "", "a", "--", "p"}},
      {"configuration values may begin with a dash",
       {.Name = "config", .Flags = {Flag{"--replace-all"}}, .Args = {"core.x", "-v"}},
       {"config", "--replace-all", "--end-of-options", "core.x", "-v"}},
      {"empty value", {.Name = "cat-file", .Flags = {ValueFlag{"--batch", ""}}},
       {"cat-file", "--batch", "", "--end-of-options"}},
      // A value that looks like an option stays joined to its long option,
      // where Git reads it only as the value.
      {"dashed values joined",
       {.Name = "log", .Flags = {ValueFlag{"--format", "--output=/tmp/x"}, ValueFlag{"--grep", "-"}}},
       {"log", "--format=--output=/tmp/x", "--grep=-", "--end-of-options"}},
      {"revision flag", {.Name = "check-attr", .Flags = {RevisionFlag{"--source", "HEAD"}}},
       {"check-attr", "--source", "HEAD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Words> words = c.command.CommandArgs();
    // A fatal assertion, because the next line dereferences the result, which is undefined when it
    // holds an error.
    ASSERT_TRUE(words.has_value()) << words.error().Message();
    EXPECT_EQ(*words, c.want);
  }
}

// Each case is compared with the full message, so the quoting is checked too: in the raw strings,
// \n is a backslash and an n, which means that a newline inside a flag is escaped in the error
// text.
TEST(CommandArgsTest, Refuses) {
  struct Case {
    Command command;
    std::string want;
  };
  // Names without a description are refused before anything else can be looked at. In the last
  // case "-z" is accepted and "bad" is reported, so neither "worse" nor the positional "-x" shows
  // up in the message.
  const Case cases[] = {
      {{.Name = "worktree"}, R"(invalid sub command name "worktree": invalid argument)"},
      {{.Name = "merge"}, R"(invalid sub command name "merge": invalid argument)"},
      {{.Name = ""}, R"(invalid sub command name "": invalid argument)"},
      {{.Name = "remote", .Action = "-prune"}, R"(invalid action "-prune": invalid argument)"},
      {{.Name = "remote", .Action = "set url"}, R"(invalid action "set url": invalid argument)"},
      {{.Name = "log", .Flags = {Flag{"count"}}}, R"(flag "count" failed regex validation: invalid argument)"},
      {{.Name = "log", .Flags = {Flag{"--"}}}, R"(flag "--" failed regex validation: invalid argument)"},
      {{.Name = "log", .Flags = {Flag{"---x"}}}, R"(flag "---x" failed regex validation: invalid argument)"},
      // The whole name of a long option is checked, not only its start.
      {{.Name = "log", .Flags = {Flag{"--all --exec"}}},
       R"(flag "--all --exec" failed regex validation: invalid argument)"},
      {{.Name = "log", .Flags = {Flag{"--a\nb"}}}, R"(flag "--a\nb" failed regex validation: invalid argument)"},
      {{.Name = "log", .Flags = {ValueFlag{"format", "x"}}},
       R"(value flag "format" failed regex validation: invalid argument)"},
      // A value never becomes an option of its own: a short option cannot
      // take one that looks like an option.
      {{.Name = "log", .Flags = {ValueFlag{"-n", "-1"}}},
       R"(value "-1" of flag "-n" cannot start with dash '-': invalid argument)"},
      // Nor does a revision, which never begins with a dash.
      {{.Name = "check-attr", .Flags = {RevisionFlag{"--source", "--output=/tmp/x"}}},
       R"(value "--output=/tmp/x" of flag "--source" cannot start with dash '-': invalid argument)"},
      {{.Name = "check-attr", .Flags = {RevisionFlag{"source", "HEAD"}}},
       R"(value flag "source" failed regex validation: invalid argument)"},
      {{.Name = "log", .Args = {"--stdin"}},
       R"(positional arg "--stdin" cannot start with dash '-': invalid argument)"},
      {{.Name = "config", .Args = {"--file=/etc/passwd", "v"}},
       R"(positional arg "--file=/etc/passwd" cannot start with dash '-': invalid argument)"},
      {{.Name = "archive", .Args = {"main", "-o"}},
       R"(positional arg "-o" cannot start with dash '-': invalid argument)"},
      // The first failure is reported.
      {{.Name = "log", .Flags = {Flag{"-z"}, Flag{"bad"}, Flag{"worse"}}, .Args = {"-x"}},
       R"(flag "bad" failed regex validation: invalid argument)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<Words> words = c.command.CommandArgs();
    ASSERT_FALSE(words.has_value());
    EXPECT_EQ(words.error().Message(), c.want);
    // The text alone would not prove this: callers can find ErrInvalidArg in the error chain,
    // whichever part of the command was refused.
    EXPECT_TRUE(Is(words.error(), ErrInvalidArg));
  }
}

// Arguments of rev-list pass through a revision check of their own, which admits pseudo-revisions
// such as "--all" and "--not". Its errors differ from those of other commands: they are not
// ErrInvalidArg, but carry the gRPC code InvalidArgument and the refused word as metadata under
// "argument".
TEST(CommandArgsTest, RevListRefusesOptions) {
  for (const std::string arg : {"--stdin", "--output=x", "--glob=refs/*\n--all"}) {
    SCOPED_TRACE(arg);
    Result<Words> words = Command{.Name = "rev-list", .Args = {"main", arg}}.CommandArgs();
    ASSERT_FALSE(words.has_value());
    EXPECT_THAT(words.error().Message(), ::testing::StartsWith("validating positional argument: revision can't"));
    EXPECT_FALSE(Is(words.error(), ErrInvalidArg));
    EXPECT_EQ(structerr::GRPCCode(words.error()), codes::InvalidArgument);
    EXPECT_EQ(structerr::ExtractMetadata(words.error()).at("argument"), Value(arg));
  }
  Result<Words> words = Command{.Name = "rev-list", .Args = {"--stdin"}}.CommandArgs();
  EXPECT_EQ(words.error().Message(), "validating positional argument: revision can't start with '-'");
}

// Both name sets are complete, not samples. A command added to the table changes the count, and
// also has to be listed here if it may update references or lacks support for "--end-of-options".
TEST(CommandDescriptionTest, Table) {
  const auto& table = commandDescriptions();
  EXPECT_EQ(table.size(), 66u);

  // Ordered sets make the comparison independent of the order in which the table is iterated.
  std::set<std::string> updating, without_end_of_options;
  for (const auto& [name, desc] : table) {
    if (desc.mayUpdateRef()) updating.insert(name);
    if (!desc.supportsEndOfOptions()) without_end_of_options.insert(name);
  }
  EXPECT_EQ(updating, (std::set<std::string>{"checkout", "clone", "commit", "fetch", "filter-repo", "receive-pack",
                                              "remote", "symbolic-ref", "tag", "update-ref"}));
  EXPECT_EQ(without_end_of_options,
            (std::set<std::string>{"archive", "blame", "check-attr", "check-ref-format", "checkout", "filter-repo",
                                   "grep", "index-pack", "mailsplit", "patch-id", "range-diff", "remote",
                                   "rev-list", "rev-parse", "unpack-objects", "upload-archive"}));

  EXPECT_EQ(LookupCommandDescription("worktree"), nullptr);
  // Fatal, since the next line dereferences the pointer, and a lookup gives null for a name that
  // is not in the table, as with "worktree" above.
  ASSERT_NE(LookupCommandDescription("init"), nullptr);
  EXPECT_FALSE(LookupCommandDescription("init")->mayUpdateRef());
  EXPECT_FALSE(LookupCommandDescription("push")->mayUpdateRef());
}

// The "-c" words of a set, as the factory renders them.
Words Render(const std::vector<GlobalOption>& opts) {
  Words words;
  for (const GlobalOption& opt : opts) {
    Result<Words> w = opt.GlobalArgs();
    EXPECT_TRUE(w.has_value()) << w.error().Message();
    // The expectation above records a failure without leaving the function, so the option has to
    // be skipped before its missing words are read.
    if (!w) continue;
    // An injected option must render as exactly two words, "-c" and "key=value"; just the second
    // is kept. "-c", "init.defaultBranch=main" thus becomes "init.defaultBranch=main".
    EXPECT_EQ(w->size(), 2u);
    EXPECT_EQ(w->front(), "-c");
    words.push_back(w->back());
  }
  return words;
}

// The name must be in the table and its description must have an opts function. Not every
// description has one: "log" has none, so it cannot be passed here.
Words Opts(std::string_view name) { return Render(LookupCommandDescription(name)->opts(Context())); }

TEST(CommandDescriptionTest, InjectedConfiguration) {
  // The entries shared by several commands, in the order they are injected. "pack.threads" also
  // belongs to the pack group but is matched by its key alone further down, so that its number is
  // not fixed by this test.
  const Words pack = {"pack.windowMemory=100m", "pack.writeReverseIndex=true"};
  const Words fsck = {"transfer.fsckObjects=true", "fetch.fsck.badTimezone=ignore",
                      "fetch.fsck.missingSpaceBeforeDate=ignore", "fetch.fsck.zeroPaddedFilemode=ignore"};

  Words clone = Opts("clone");
  // Ten entries: three of clone's own, the two fixed pack entries, "pack.threads" at index 5, and
  // four fsck entries from index 6. The size is asserted first because the slices below would
  // otherwise run past the end.
  ASSERT_EQ(clone.size(), 10u);
  EXPECT_THAT(Words(clone.begin(), clone.begin() + 5),
              ElementsAre("init.templateDir=", "http.followRedirects=false", "transfer.bundleURI=true", pack[0],
                          pack[1]));
  EXPECT_THAT(clone[5], ::testing::StartsWith("pack.threads="));
  EXPECT_EQ(Words(clone.begin() + 6, clone.end()), fsck);

  Words fetch = Opts("fetch");
  // The groups come in another order than for clone: five entries of its own, four for fsck at 5
  // to 8, then the pack group from index 9.
  ASSERT_EQ(fetch.size(), 12u);
  EXPECT_THAT(Words(fetch.begin(), fetch.begin() + 5),
              ElementsAre("core.alternateRefsCommand=exit 0 #", "fetch.writeCommitGraph=false",
                          "http.followRedirects=false", "fetch.recurseSubmodules=no", "fetch.unpackLimit=0"));
  EXPECT_EQ(Words(fetch.begin() + 5, fetch.begin() + 9), fsck);
  EXPECT_EQ(Words(fetch.begin() + 9, fetch.begin() + 11), pack);

  // The severity keys depend on the command: "fsck." here, "fetch.fsck." for clone and fetch, and
  // "receive.fsck." for receive-pack, while "transfer.fsckObjects" is the same for all four.
  EXPECT_THAT(Opts("fsck"), ElementsAre("transfer.fsckObjects=true", "fsck.badTimezone=ignore",
                                        "fsck.missingSpaceBeforeDate=ignore", "fsck.zeroPaddedFilemode=ignore"));
  EXPECT_THAT(Opts("init"), ElementsAre("init.defaultBranch=main", "init.templateDir="));
  EXPECT_THAT(Opts("push"), ElementsAre("http.followRedirects=false"));
  EXPECT_THAT(Opts("grep"), ElementsAre(::testing::StartsWith("grep.threads=")));
  EXPECT_THAT(Opts("repack"), ElementsAre("repack.writeBitmaps=true", "repack.updateServerInfo=false", pack[0],
                                          pack[1], ::testing::StartsWith("pack.threads=")));
  // A description may have no opts function, so code that injects configuration has to test for
  // one before calling it.
  EXPECT_EQ(LookupCommandDescription("log")->opts, nullptr);

  Words receive = Opts("receive-pack");
  ASSERT_EQ(receive.size(), 4u + 6u + 4u + 3u);
  EXPECT_THAT(Words(receive.begin(), receive.begin() + 4),
              ElementsAre("core.alternateRefsCommand=exit 0 #", "receive.advertisePushOptions=true",
                          "receive.autogc=false", "receive.unpackLimit=0"));
  // The hidden prefixes fill indices 4 to 9 and may come in any order. The fsck group then starts
  // at 4 + 6 = 10, which the two indexed checks below rely on.
  EXPECT_THAT(Words(receive.begin() + 4, receive.begin() + 10),
              ::testing::UnorderedElementsAre("receive.hideRefs=refs/environments/", "receive.hideRefs=refs/retained/",
                                              "receive.hideRefs=refs/change-requests/",
                                              "receive.hideRefs=refs/pipelines/", "receive.hideRefs=refs/remotes/",
                                              "receive.hideRefs=refs/tmp/"));
  EXPECT_EQ(receive[10], "transfer.fsckObjects=true");
  EXPECT_EQ(receive[11], "receive.fsck.badTimezone=ignore");

  Words upload = Opts("upload-pack");
  ASSERT_EQ(upload.size(), 2u + 3u + 3u);
  // Three of the six prefixes hidden from pushes. Those for environments, change requests and
  // pipelines are absent, so this configuration leaves them visible to fetching clients although
  // pushes cannot update them.
  EXPECT_THAT(Words(upload.begin() + 2, upload.begin() + 5),
              ::testing::UnorderedElementsAre("uploadpack.hideRefs=refs/retained/", "uploadpack.hideRefs=refs/remotes/",
                                              "uploadpack.hideRefs=refs/tmp/"));

  // Each call builds a new list.
  std::vector<GlobalOption> a = packConfiguration(Context());
  std::vector<GlobalOption> b = packConfiguration(Context());
  a.clear();
  EXPECT_EQ(b.size(), 3u);
}

// The value is the base-two logarithm of the CPU count, rounded down and never below 1. For 12
// CPUs it is 3, because 8 <= 12 < 16. The count 0 is covered too, and must not lead to a logarithm
// of zero.
TEST(CommandDescriptionTest, ThreadsConfigValue) {
  const std::pair<unsigned, std::string> cases[] = {{0, "1"},  {1, "1"},  {2, "1"},  {3, "1"},  {4, "2"},
                                                    {7, "2"},  {8, "3"},  {12, "3"}, {15, "3"}, {16, "4"},
                                                    {31, "4"}, {64, "6"}};
  for (const auto& [cpus, want] : cases) EXPECT_EQ(threadsConfigValue(cpus), want) << cpus;
}

}  // namespace
}  // namespace ostrel::gitcmd
