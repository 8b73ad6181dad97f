/*
 * Checks commit lookups by path and the streaming commit parser against what the packed Git prints
 * itself. The fixture builds a small merged history in a work tree, clones it bare, and runs the
 * code under test on the clone through an executor that records command lines. Expected values
 * come from direct Git runs, which bypass that executor and so do not show up in its list. A
 * feature flag in the context's metadata picks the Git build, once per test parameter; the
 * comparison test sets the flag itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/catfile/object_info.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/log/last_commit.h"
#include "internal/git/log/parser.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::gitlog {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Runs the packed Git; its output without trailing newlines.
std::string Git(std::vector<std::string> args) {
  // A failed run is a non-fatal test failure and yields an empty string, so the caller goes on and
  // the failure is still reported.
  args.insert(args.begin(), testhelper::GitPath());
  Result<std::string> out = testhelper::Run(args);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  std::string text = out.value_or("");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A repository whose history has a side branch merged back and a rename:
//
//   c1 (a.txt, dir/b.txt, c.txt) - m1 (a.txt) - m2 (c.txt -> dir/renamed.txt) - merge
//     \ f1 (dir/b.txt) - f2 (feature.txt) --------------------------------------/
//
// Instantiated with each packed Git build: "prev" (the default, without
// `last-modified`) and "master".
class LogTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string work = dir_.Mkdir("work");
    storage_ = dir_.Mkdir("storage");
    auto git = [&](std::vector<std::string> args) {
      // The identity is given with each command because commit and merge need one and the machine
      // may have none configured.
      args.insert(args.begin(), {"-C", work, "-c", "user.name=Jane Doe", "-c", "user.email=jane@example.com"});
      return Git(args);
    };
    git({"init", "-q", "-b", "main"});
    dir_.Write("work/a.txt", "a\n");
    dir_.Write("work/dir/b.txt", "b\n");
    dir_.Write("work/c.txt", "c\n");
    // The asterisk is part of the file name. c1 adds this file and nothing changes it later, so as
    // a literal path its last commit is c1, while as a pattern it also matches files touched
    // afterwards.
    dir_.Write("work/*.txt", "a file whose name is a pattern\n");
    git({"add", "."});
    git({"commit", "-q", "-m", "c1"});
    git({"checkout", "-q", "-b", "feature"});
    dir_.Write("work/dir/b.txt", "b2\n");
    git({"commit", "-q", "-a", "-m", "f1"});
    dir_.Write("work/feature.txt", "f\n");
    git({"add", "feature.txt"});
    git({"commit", "-q", "-m", "f2"});
    // main still stands at c1 here, so m1 and m2 diverge from feature and the merge gets two
    // parents. In the tests below, main~1 and main^1 are both m2, and main~3 is c1.
    git({"checkout", "-q", "main"});
    dir_.Write("work/a.txt", "a2\n");
    git({"commit", "-q", "-a", "-m", "m1"});
    git({"mv", "c.txt", "dir/renamed.txt"});
    git({"commit", "-q", "-m", "m2"});
    git({"merge", "-q", "--no-ff", "feature", "-m", "merge"});
    Git({"clone", "-q", "--bare", work, storage_ + "/repo.git"});

    cfg_.storage = {{"default", storage_}};
    auto factory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("factory"));
    ASSERT_TRUE(factory) << factory.error().Message();
    ::ostrel::Repository msg;
    msg.set_storage_name("default");
    msg.set_relative_path("repo.git");
    inner_ = std::make_unique<gitcmdtest::Repository>(*factory, msg, storage_ + "/repo.git");
    repo_ = std::make_unique<gitcmdtest::RecordingExecutor>(*inner_);
    cache_ = catfile::NewCache(cfg_);
    auto lent = cache_->ObjectReader(ctx_, *repo_);
    ASSERT_TRUE(lent) << lent.error().Message();
    reader_ = lent->first;
    release_ = lent->second;
  }

  void TearDown() override {
    // GoogleTest calls TearDown even when an ASSERT ended SetUp early, so release_ may still be
    // empty. The reader goes back before the context it was borrowed under is cancelled.
    if (release_) release_();
    cancel_();
  }

  // What `git log -1` says last touched path, seen from revision.
  std::string LogOne(const std::string& revision, const std::string& path) {
    // Prints nothing when no commit in the revision's history touched the path, which the callers
    // read as "no commit expected". A deleted path still has an answer: c.txt seen from main gives
    // m2, the commit that renamed it away.
    return Git({"-C", storage_ + "/repo.git", "log", "-1", "--format=%H", revision, "--", path});
  }
  std::string Rev(const std::string& revision) { return Git({"-C", storage_ + "/repo.git", "rev-parse", revision}); }

  // path -> commit ID of each callback of EachPathLastCommit, in order.
  Result<std::vector<std::pair<std::string, std::string>>> EachPath(const std::string& revision,
                                                                    const std::vector<std::string>& paths,
                                                                    const ::ostrel::GlobalOptions* options = nullptr) {
    std::vector<std::pair<std::string, std::string>> seen;
    const Error err = EachPathLastCommit(ctx_, *reader_, *repo_, git::Revision(revision), paths, options,
                                         [&](const std::string& path, const catfile::Commit& commit) {
                                           seen.emplace_back(path, commit.GitCommit.id());
                                           return Error();
                                         });
    if (err) return std::unexpected(err);
    return seen;
  }

  testhelper::TempDir dir_;
  std::string storage_;
  config::Cfg cfg_;
  bool master() const { return GetParam() == "master"; }
  static Context withBuild(const Context& ctx, bool master) {
    return metadata::NewIncomingContext(
        ctx, metadata::MD::Pairs({featureflag::GitMaster.MetadataKey(), master ? "true" : "false"}));
  }

  // Initializers run in declaration order: ctx_ and cancel_ copy out of this pair, so it has to
  // stay above them. GetParam() is usable here because GoogleTest sets the parameter before it
  // constructs the fixture.
  std::pair<Context, CancelFunc> ctxCancel_ = WithCancel(withBuild(Context(), master()));
  Context ctx_ = ctxCancel_.first;
  CancelFunc cancel_ = ctxCancel_.second;
  std::unique_ptr<gitcmdtest::Repository> inner_;
  std::unique_ptr<gitcmdtest::RecordingExecutor> repo_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  std::shared_ptr<catfile::ObjectContentReader> reader_;
  catfile::ReleaseFunc release_;
};

INSTANTIATE_TEST_SUITE_P(Builds, LogTest, ::testing::Values("prev", "master"));

TEST_P(LogTest, LastCommitForPathMatchesGitLog) {
  // Seven paths by three revisions make 21 lookups. Some have no answer: feature never held
  // dir/renamed.txt, and main~1 has no feature.txt in its history. Those lookups have to fail, not
  // return an empty commit.
  for (const std::string path : {"a.txt", "dir/b.txt", "dir", "dir/renamed.txt", "feature.txt", "c.txt", "."}) {
    for (const std::string revision : {"main", "feature", "main~1"}) {
      SCOPED_TRACE(revision + " -- " + path);
      const std::string want = LogOne(revision, path);
      Result<catfile::Commit> commit =
          LastCommitForPath(ctx_, *reader_, *repo_, git::Revision(revision), path, nullptr);
      if (want.empty()) {
        ASSERT_FALSE(commit);
        continue;
      }
      ASSERT_TRUE(commit) << commit.error().Message();
      EXPECT_EQ(commit->GitCommit.id(), want);
    }
  }
  // Index 1 belongs to the first lookup of the loop, main with a.txt; one command was recorded
  // before it.
  EXPECT_THAT(repo_->Commands().at(1),
              ElementsAre("log", "--format=%H", "--max-count=1", "--end-of-options", "main", "--", "a.txt"));
}

// An unknown path and an unknown revision both surface as a NotFoundError naming "revision:path",
// such as main:never.txt. A Git failure of another kind keeps its exit status in the message and
// must not turn into that type.
TEST_P(LogTest, LastCommitForPathNotFound) {
  struct Case {
    std::string revision;
    std::string path;
    std::string notFound;  // the NotFoundError's revision; empty for another error
    std::string message;
  };
  const Case cases[] = {
      {"main", "never.txt", "main:never.txt", "object not found"},
      {"feature", "dir/renamed.txt", "feature:dir/renamed.txt", "object not found"},
      {"nope", "a.txt", "nope:a.txt", "object not found"},
      {"main@{99}", "a.txt", "main@{99}:a.txt", "object not found"},
      // Git's complaint is about something else than the revision.
      {"main", ":(bogus)a.txt", "", "logging last commit for path: exit status 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision);
    Result<catfile::Commit> commit = LastCommitForPath(ctx_, *reader_, *repo_, git::Revision(c.revision), c.path, nullptr);
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().Message(), c.message);
    const auto* notFound = As<catfile::NotFoundError>(commit.error());
    if (c.notFound.empty()) {
      EXPECT_EQ(notFound, nullptr);
    } else {
      ASSERT_NE(notFound, nullptr);
      EXPECT_EQ(notFound->Revision, c.notFound);
    }
  }
}

TEST_P(LogTest, EachPathLastCommitMatchesGitLog) {
  const std::vector<std::string> paths = {"a.txt", "dir/b.txt", "dir", "dir/renamed.txt", "feature.txt", "c.txt",
                                          "never.txt"};
  auto seen = EachPath("main", paths);
  ASSERT_TRUE(seen) << seen.error().Message();
  // Deleted and unknown paths are not reported; every other path once,
  // with what `git log -1` says.
  std::map<std::string, std::string> byPath(seen->begin(), seen->end());
  // A map folds repeated keys, so equal sizes prove that no path was reported twice. Of the seven
  // paths asked for, c.txt is gone from main and never.txt never existed, which leaves five.
  EXPECT_EQ(byPath.size(), seen->size());
  EXPECT_EQ(byPath.size(), 5u);
  for (const auto& [path, id] : byPath) EXPECT_EQ(id, LogOne("main", path)) << path;
  if (master()) {
    // LogOne does not go through the recording executor, so the last recorded command is still the
    // one EachPath started. All seven paths go to one Git process, in the order given.
    EXPECT_THAT(repo_->Commands().back(),
                ElementsAre("last-modified", "-t", "--max-depth=0", "-z", "--end-of-options", "main", "--", "a.txt",
                            "dir/b.txt", "dir", "dir/renamed.txt", "feature.txt", "c.txt", "never.txt"));
  } else {
    for (const auto& words : repo_->Commands()) EXPECT_NE(words.front(), "last-modified");
  }

  // In a range, a path last touched at its bottom comes with the boundary
  // commit ("^" in Git's output); the record Git adds for "dir" was not
  // asked for.
  auto range = EachPath(Rev("main^1") + "..main", {"feature.txt", "a.txt", "dir/renamed.txt"});
  ASSERT_TRUE(range) << range.error().Message();
  // The map sorts by path, so the expectation does not depend on callback order. The range
  // m2..main holds f1, f2 and the merge: feature.txt comes from f2, the tip of feature, and the
  // two untouched paths fall back to the boundary m2.
  const std::map<std::string, std::string> rangeByPath(range->begin(), range->end());
  EXPECT_THAT(rangeByPath,
              ElementsAre(Pair("a.txt", Rev("main^1")), Pair("dir/renamed.txt", Rev("main^1")),
                          Pair("feature.txt", Rev("feature"))));
}

// The older build answers as `last-modified` does: only entries of the
// revision's tree ("." and "dir/" are none), each once, trees included, and
// in a range the boundary commit for what the range did not change. (Where
// one path asked for lies inside another, `last-modified` answers by the
// order of the paths, and not always for both; the older build answers
// both.)
TEST_P(LogTest, EachPathLastCommitSameOnBothBuilds) {
  // The body selects both builds itself, so a run under "master" would only repeat the same
  // comparison.
  if (master()) GTEST_SKIP() << "compares both builds once";
  struct Case {
    std::string revision;
    std::vector<std::string> paths;
  };
  // The inputs cover repeated paths, a directory asked for with a file inside it, an empty list,
  // deleted and unknown paths, and two ranges with different boundaries. No result is spelled out;
  // the two answers have to be equal.
  const Case cases[] = {
      {"main", {".", "dir/", "a.txt", "a.txt", "never.txt", "c.txt", "dir"}},
      {"main", {"dir/renamed.txt", "dir/b.txt", "feature.txt"}},
      {"main", {}},
      {"feature", {"dir/b.txt", "feature.txt", "dir/renamed.txt"}},
      {"main~1", {"dir", "dir/b.txt", "c.txt"}},
      {Rev("main^1") + "..main", {"feature.txt", "a.txt", "dir/renamed.txt", "never.txt"}},
      {Rev("feature~1") + "..main", {"feature.txt", "a.txt", "dir/renamed.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision + " " + ::testing::PrintToString(c.paths));
    std::vector<std::pair<std::string, std::string>> got[2];
    for (const bool newer : {false, true}) {
      // withBuild derives from ctx_, so the test's cancellation still applies while the flag
      // differs per call. The one borrowed reader serves both builds.
      const Error err = EachPathLastCommit(withBuild(ctx_, newer), *reader_, *repo_, git::Revision(c.revision), c.paths,
                                           nullptr, [&](const std::string& path, const catfile::Commit& commit) {
                                             got[newer].emplace_back(path, commit.GitCommit.id());
                                             return Error();
                                           });
      ASSERT_FALSE(err) << err.Message();
    }
    // Callback order may differ between the builds. Sorting hides that but keeps duplicates, so a
    // path reported twice by just one build still fails the comparison.
    std::sort(got[0].begin(), got[0].end());
    std::sort(got[1].begin(), got[1].end());
    EXPECT_EQ(got[0], got[1]);
  }
}

TEST_P(LogTest, EachPathLastCommitFailures) {
  int calls = 0;
  // The callback's error stops the walk at once: with two paths to report, it is called once. Its
  // text comes back behind a prefix that holds a 40-digit hex ID.
  const Error stopped = EachPathLastCommit(ctx_, *reader_, *repo_, git::Revision("main"), {"a.txt", "dir/b.txt"},
                                           nullptr, [&](const std::string&, const catfile::Commit&) {
                                             ++calls;
                                             return NewError("enough");
                                           });
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(stopped.Message(), ::testing::MatchesRegex("each last path [0-9a-f]{40}, enough"));

  // Unlike LastCommitForPath, which answers NotFoundError for this revision, the walk reports it
  // as Internal and attaches Git's stderr and the subcommand as metadata.
  auto bad = EachPath("nope", {"a.txt"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(structerr::GRPCCode(bad.error()), codes::Internal);
  const auto* structured = As<structerr::Error>(bad.error());
  ASSERT_NE(structured, nullptr);
  // The older build's first command checks the revision.
  EXPECT_EQ(structured->Metadata().at("stderr").as_string(),
            master() ? "fatal: bad revision 'nope'\n" : "fatal: Not a valid object name nope\n");
  EXPECT_EQ(structured->Metadata().at("command").as_string(), master() ? "last-modified" : "ls-tree");
}

TEST_P(LogTest, LiteralPathspecs) {
  // "*.txt" names one file literally and every text file as a pattern.
  ::ostrel::GlobalOptions literal;
  literal.set_literal_pathspecs(true);
  ::ostrel::GlobalOptions patterns;
  using Options = const ::ostrel::GlobalOptions*;

  // Null options and a message with nothing set both mean patterns, so both must agree with plain
  // git log, where *.txt also matches files changed after c1.
  for (Options options : {Options(nullptr), Options(&patterns)}) {
    Result<catfile::Commit> commit = LastCommitForPath(ctx_, *reader_, *repo_, git::Revision("main"), "*.txt", options);
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->GitCommit.id(), LogOne("main", "*.txt"));
  }
  Result<catfile::Commit> literalCommit =
      LastCommitForPath(ctx_, *reader_, *repo_, git::Revision("main"), "*.txt", &literal);
  ASSERT_TRUE(literalCommit);
  EXPECT_EQ(literalCommit->GitCommit.id(), Rev("main~3"));  // c1, which added the file

  auto each = EachPath("main", {"*.txt"}, &literal);
  ASSERT_TRUE(each);
  EXPECT_THAT(*each, ElementsAre(Pair("*.txt", Rev("main~3"))));

  for (Options options : {Options(nullptr), Options(&literal)}) {
    auto cmd = GitLogCommand(ctx_, *repo_, {git::Revision("main")}, {"*.txt"}, options, {});
    ASSERT_TRUE(cmd);
    StringWriter out;
    // The output is drained before Wait, since Git could otherwise block on a full pipe.
    ASSERT_TRUE(Copy(out, **cmd));
    ASSERT_FALSE((*cmd)->Wait());
    const std::string want =
        options == nullptr ? Git({"-C", storage_ + "/repo.git", "log", "--format=%H", "main", "--", "*.txt"})
                           : Rev("main~3");
    EXPECT_EQ(out.str(), want + "\n");
  }
}

TEST_P(LogTest, ParserLoadsWhatGitLogLists) {
  // With --first-parent the walk stays on main, so f1 and f2 are left out and four commits remain.
  auto cmd = GitLogCommand(ctx_, *repo_, {git::Revision("main")}, {}, nullptr, {gitcmd::Flag{"--first-parent"}});
  ASSERT_TRUE(cmd) << cmd.error().Message();
  EXPECT_THAT(repo_->Commands().back(), ElementsAre("log", "--pretty=%H", "--first-parent", "--end-of-options", "main"));
  auto parser = NewParser(ctx_, *cache_, *repo_, **cmd);
  ASSERT_TRUE(parser) << parser.error().Message();
  auto& [p, release] = *parser;
  EXPECT_EQ(p->Commit(), nullptr);
  std::vector<std::string> ids, subjects;
  while (p->Parse(ctx_)) {
    ids.push_back(p->Commit()->id());
    subjects.push_back(p->Commit()->subject());
  }
  // A false Parse means either the end or a failure, and Err tells them apart. Wait comes after
  // the output is used up, and the borrowed reader goes back last.
  EXPECT_FALSE(p->Err());
  EXPECT_FALSE((*cmd)->Wait());
  release();
  EXPECT_THAT(subjects, ElementsAre("merge", "m2", "m1", "c1"));
  EXPECT_EQ(ids.front(), Rev("main"));
}

TEST_P(LogTest, ParserInputs) {
  struct Case {
    std::string input;
    size_t commits;
    std::string err;
  };
  const std::string main = Rev("main");
  // An empty input ends cleanly. A carriage return before the newline is dropped and the last line
  // needs no newline, so the second input yields two commits. The third stops at "nope" with one
  // commit loaded and does not hand out the valid line after it. The 70000-byte line exceeds the
  // limit of 64 KiB, or 65536 bytes.
  const Case cases[] = {
      {"", 0, ""},
      {main + "\r\n" + main, 2, ""},
      {main + "\nnope\n" + main + "\n", 1, "object not found"},
      {std::string(70000, 'a') + "\n", 0, "bufio.Scanner: token too long"},
  };
  for (const Case& c : cases) {
    StringReader in(c.input);
    auto parser = NewParser(ctx_, *cache_, *repo_, in);
    ASSERT_TRUE(parser);
    auto& [p, release] = *parser;
    size_t commits = 0;
    while (p->Parse(ctx_)) ++commits;
    // Once Parse has returned false it must keep doing so, with or without an error.
    EXPECT_FALSE(p->Parse(ctx_));
    EXPECT_EQ(commits, c.commits);
    EXPECT_EQ(p->Err() ? p->Err().Message() : "", c.err);
    release();
  }
}

}  // namespace
}  // namespace ostrel::gitlog
