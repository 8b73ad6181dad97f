/*
 * Runs Revlist and ForEachRef against a small repository and checks the command lines, the results
 * and the failures. Each test drains an iterator to its end and looks at the collected results
 * together with the final error. Tests that compare command words go through recorder_, which
 * wraps the fixture's executor_; the others use executor_ directly. Expected object IDs come from
 * repo_, so no hash is written out here.
 */
#include "internal/git/gitpipe/revision.h"

#include <gtest/gtest.h>

#include "internal/base/scanner.h"
#include "internal/git/gitpipe/testrepo_test.h"
#include "internal/structerr/structerr.h"

namespace ostrel::gitpipe {
namespace {

using namespace std::chrono_literals;

class RevisionTest : public testrepo::RepoTest {
 protected:
  // The order matters: the base fixture is set up first, the repository is put to use next, and
  // the recorder comes last because it is built on *executor_, which must exist by then.
  void SetUp() override {
    RepoTest::SetUp();
    Use(testrepo::CreateSmall(dir_, "sha1"));
    recorder_ = std::make_unique<gitcmdtest::RecordingExecutor>(*executor_);
  }

  // Every result of it, then its error.
  static std::pair<std::vector<RevisionResult>, Error> drain(RevisionIterator& it) {
    std::vector<RevisionResult> results;
    while (it.Next()) results.push_back(it.Result());
    // Results and error are returned by value, because callers write drain(*Revlist(...)) and that
    // iterator is destroyed at the end of the statement.
    return {results, it.Err()};
  }

  // Commands() grows with each run, so tests read its last entry or check that it is empty.
  std::unique_ptr<gitcmdtest::RecordingExecutor> recorder_;
};

// Checks how options become words, not what Git lists, so the outcome of drain is ignored. "every
// option" passes its options in the reverse of the expected flag order, which shows that the order
// comes from the stage and not from the caller.
TEST_F(RevisionTest, RevlistCommandLine) {
  // Noon UTC on 1 May 2024. WithBefore gets it whole and prints no fraction; WithAfter gets it
  // plus 500 ms and must print ".5" without trailing zeros.
  const Time noon = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 12h;
  struct testCase {
    std::string name;
    std::vector<RevlistOption> opts;
    std::vector<std::string> words;
  };
  // The expected words are the whole command line, including what the command layer adds itself:
  // "--" before the paths and, for log, "--end-of-options".
  const std::vector<testCase> cases = {
      {"no options", {}, {"rev-list", "--stdin"}},
      {"zero skip and count", {WithSkip(0), WithMaxCount(0), WithBlobLimit(0), WithMaxParents(0)}, {"rev-list", "--stdin"}},
      {"date order before reverse", {WithReverse(), WithOrder(OrderDate)}, {"rev-list", "--stdin", "--date-order", "--reverse"}},
      {"every option",
       {WithMaxCount(3), WithSkip(1), WithCommitMessagePatterns({"x", "y", "z"}), WithIgnoreCase(true),
        WithAuthor("Jane"), WithAfter(noon + 500ms), WithBefore(noon), WithFirstParent(), WithDisabledWalk(),
        WithMaxParents(1), WithReverse(), WithOrder(OrderTopo), WithObjectTypeFilter("blob"), WithBlobLimit(10),
        WithObjects(), WithPaths({"README", "dir"})},
       {"rev-list", "--stdin", "--in-commit-order", "--objects", "--object-names", "--filter=blob:limit=10",
        "--filter=object:type=blob", "--filter-provided-objects", "--topo-order", "--reverse", "--max-parents=1",
        "--no-walk", "--first-parent", "--before=2024-05-01 12:00:00 +0000 UTC",
        "--after=2024-05-01 12:00:00.5 +0000 UTC", "--author=Jane", "--regexp-ignore-case", "--grep=x", "--grep=y",
        "--grep=z", "--skip=1", "--max-count=3", "--", "README", "dir"}},
      {"trailers", {WithTrailers()},
       {"rev-list", "--stdin", "--format=%H%x00%(trailers:unfold,separator=%x00)", "--no-commit-header"}},
      {"follow with trailers", {WithFollow(), WithTrailers(), WithPaths({"README"})},
       {"log", "--stdin", "--follow", "--format=%H%x00%(trailers:unfold,separator=%x00)", "--end-of-options", "--",
        "README"}},
      {"follow", {WithFollow(), WithPaths({"README"})},
       {"log", "--stdin", "--follow", "--format=%H", "--end-of-options", "--", "README"}},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // "main" appears in none of the expected lists because revisions travel on standard input.
    auto it = Revlist(ctx_, *recorder_, {"main"}, tc.opts);
    drain(*it);
    EXPECT_EQ(recorder_->Commands().back(), tc.words);
  }
}

// Covers the checks made before Git starts. The second case breaks two rules, objects and two
// paths, and must report the objects, since that check comes first. The last case gives no path,
// which fails like two paths do.
TEST_F(RevisionTest, RevlistRefusesIncompatibleOptionsWithoutRunningGit) {
  struct testCase {
    std::vector<RevlistOption> opts;
    std::string err;
  };
  const std::vector<testCase> cases = {
      {{WithTrailers(), WithObjects()}, "WithTrailers is incompatible with WithObjects"},
      {{WithFollow(), WithObjects(), WithPaths({"a", "b"})}, "WithFollow is incompatible with WithObjects"},
      {{WithFollow(), WithReverse(), WithPaths({"a"})}, "WithFollow is incompatible with WithReverse"},
      {{WithFollow(), WithSkip(1), WithPaths({"a"})}, "WithFollow is incompatible with WithSkip"},
      {{WithFollow(), WithPaths({"a", "b"})}, "WithFollow requires exactly one path"},
      {{WithFollow()}, "WithFollow requires exactly one path"},
  };
  for (const testCase& tc : cases) {
    auto [results, err] = drain(*Revlist(ctx_, *recorder_, {"main"}, tc.opts));
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(err.Message(), tc.err);
  }
  // Checked once after the loop: the recorder is shared by the cases, so a single started process
  // in one of them would show here.
  EXPECT_TRUE(recorder_->Commands().empty());
}

TEST_F(RevisionTest, RevlistResults) {
  // Commits only, from every revision on standard input.
  auto [commits, err] = drain(*Revlist(ctx_, *executor_, {repo_.second, "feature"}));
  ASSERT_FALSE(err) << err.Message();
  // The count is exact, so a commit reached from both revisions and listed twice would fail here.
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].OID.String(), repo_.second);
  EXPECT_EQ(commits[1].OID.String(), repo_.first);
  for (const RevisionResult& r : commits) {
    EXPECT_EQ(r.ObjectName, "");
    EXPECT_EQ(r.Trailers, "");
    EXPECT_EQ(r.Mode, "");
  }

  // Objects: commits and the root tree without a name, the rest with their
  // paths.
  auto [objects, objectsErr] = drain(*Revlist(ctx_, *executor_, {"feature"}, {WithObjects()}));
  ASSERT_FALSE(objectsErr) << objectsErr.Message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const RevisionResult& r : objects) got.emplace_back(r.OID.String(), r.ObjectName);
  // The order is part of the check: the commit, its root tree, then the tree's entries with a
  // directory right before its content.
  const std::vector<std::pair<std::string, std::string>> want = {
      {repo_.first, ""},           {repo_.Rev("feature^{tree}"), ""},
      {repo_.readme1, "README"},   {repo_.Rev("feature:dir"), "dir"},
      {repo_.fileA, "dir/a.txt"},  {repo_.link, "link"},
  };
  EXPECT_EQ(got, want);

  // Trailers, unfolded and separated by NUL.
  auto [withTrailers, trailersErr] = drain(*Revlist(ctx_, *executor_, {"main"}, {WithTrailers()}));
  ASSERT_FALSE(trailersErr) << trailersErr.Message();
  ASSERT_EQ(withTrailers.size(), 3u);
  // This commit has no trailers, so its line ends right after the NUL and the field must be empty
  // rather than hold the separator.
  EXPECT_EQ(withTrailers[0].Trailers, "");
  EXPECT_EQ(withTrailers[1].OID.String(), repo_.second);
  // The length is given because a plain literal would end at the embedded NUL: 42 bytes for the
  // first trailer, 1 for the NUL and 37 for the second make 80.
  EXPECT_EQ(withTrailers[1].Trailers,
            std::string("Signed-off-by: Jane Doe <jane@example.com>\0Acked-by: John Roe <john@example.com>", 80));

  // The history of a renamed file.
  auto [followed, followErr] = drain(*Revlist(ctx_, *executor_, {"main"}, {WithFollow(), WithPaths({"dir/renamed.txt"})}));
  ASSERT_FALSE(followErr) << followErr.Message();
  // The path is the file's new name. The older commit knew it under another name and is found only
  // because --follow crosses the rename.
  ASSERT_EQ(followed.size(), 2u);
  EXPECT_EQ(followed[0].OID.String(), repo_.third);
  EXPECT_EQ(followed[1].OID.String(), repo_.first);

  // The function returns true to drop a result. The commit kept is the second of the three on
  // main, so the stage has to go on past a dropped result both before and after it.
  auto [kept, keptErr] = drain(*Revlist(ctx_, *executor_, {"main"}, {WithSkipRevlistResult([&](const RevisionResult& r) {
                                                                        return r.OID.String() != repo_.second;
                                                                      })}));
  ASSERT_FALSE(keptErr);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].OID.String(), repo_.second);
}

TEST_F(RevisionTest, RevlistFailures) {
  // "main" is valid, but Git resolves its whole input before printing, so one unknown name means
  // no results at all. The line feed ending Git's message shows as \n because the error quotes
  // stderr.
  auto [none, err] = drain(*Revlist(ctx_, *executor_, {"main", "does-not-exist"}));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(err.Message(),
            "rev-list pipeline command: exit status 128, stderr: \"fatal: bad revision 'does-not-exist'\\n\"");

  // A line of 65,536 bytes: the results before it, then the scan error
  // (and the failure of Git, which lost its reader).
  std::string script = "commit refs/heads/long\nauthor " + testrepo::identity(1600000400) + "committer " +
                       testrepo::identity(1600000400) +
                       testrepo::data("long\n\nKey: " + std::string(65536 - 41 - 5, 'v') + "\n") + "from " +
                       repo_.third + "\n\n";
  // This commit follows the long one on the same branch, so it is listed first and is the one
  // result delivered before the scan fails.
  script += "commit refs/heads/long\nauthor " + testrepo::identity(1600000500) + "committer " +
            testrepo::identity(1600000500) + testrepo::data("short\n") + "\n";
  testrepo::fastImport(repo_.path, script);
  // The long commit's line is 40 hash digits and a NUL (41), "Key: " (5) and the filler, 65,536
  // bytes in all. With its line feed that is one more than the 64 KiB buffer holds.
  auto [before, scanErr] = drain(*Revlist(ctx_, *executor_, {"long"}, {WithTrailers()}));
  EXPECT_EQ(before.size(), 1u);
  // Only the start is compared, because Git's own failure may be joined after the scan error.
  EXPECT_TRUE(scanErr.Message().starts_with("scanning rev-list output: bufio.Scanner: token too long")) << scanErr.Message();
  EXPECT_TRUE(Is(scanErr, ErrTooLong));

  // One byte less fits.
  testrepo::fastImport(repo_.path, "commit refs/heads/fits\nauthor " + testrepo::identity(1600000600) + "committer " +
                                       testrepo::identity(1600000600) +
                                       testrepo::data("fits\n\nKey: " + std::string(65535 - 41 - 5, 'v') + "\n") + "\n");
  // Its commit names no parent and opens a new branch, so the walk yields exactly one result.
  auto [fits, fitsErr] = drain(*Revlist(ctx_, *executor_, {"fits"}, {WithTrailers()}));
  EXPECT_FALSE(fitsErr) << fitsErr.Message();
  ASSERT_EQ(fits.size(), 1u);
  // Of the 65,535 bytes in the line, 41 are hash and NUL; the other 65,494 must arrive uncut.
  EXPECT_EQ(fits[0].Trailers.size(), 65535u - 41);
}

// Revisions are lines of Git's standard input: one may not make two, nor
// pass for an option that is no pseudo-revision.
TEST_F(RevisionTest, RevlistRefusesRevisionsThatAreNotOneLine) {
  // Options that stand for revisions are let through. --not applies to what follows it, so the
  // commit of feature is taken away from the three that --all reaches, leaving two.
  auto [all, allErr] = drain(*Revlist(ctx_, *executor_, {"--all", "--not", "feature"}));
  ASSERT_FALSE(allErr) << allErr.Message();
  EXPECT_EQ(all.size(), 2u);

  struct Case {
    std::vector<std::string> revisions;
    std::string want;
  };
  // In the second and third case the bad revision comes after a valid one, and still nothing may
  // be listed: the input is checked as a whole before Git starts. The explicit length 5 keeps the
  // NUL in "main\0".
  const Case cases[] = {
      {{"feature\n--all"}, R"(invalid revision "feature\n--all": revision can't contain line feed)"},
      {{"feature", std::string("main\0", 5)}, R"(invalid revision "main\x00": revision can't contain NUL)"},
      {{"feature", "--reflog"}, R"(invalid revision "--reflog": revision can't start with '-')"},
      {{"--", "feature"}, R"(invalid revision "--": revision can't start with '-')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto [listed, err] = drain(*Revlist(ctx_, *executor_, c.revisions));
    EXPECT_TRUE(listed.empty()) << listed.size();
    EXPECT_EQ(err.Message(), c.want);
    // The status code must survive the trip through the iterator, not just the text.
    EXPECT_EQ(structerr::GRPCCode(err), codes::InvalidArgument);
  }
}

// Compares both the command words and the names read back. The ID is not checked here, only the
// text after the first space of each line.
TEST_F(RevisionTest, ForEachRef) {
  struct testCase {
    std::string name;
    std::vector<std::string> patterns;
    std::vector<ForEachRefOption> opts;
    std::vector<std::string> words;
    std::vector<std::string> names;
  };
  // In the descending case refs/tags/v1 sorts before refs/heads/main, and the count of 2 cuts off
  // refs/heads/feature. In the last case the name itself contains a space: "v1 tag" must stay
  // whole because only the first space splits.
  const std::vector<testCase> cases = {
      {"branches", {"refs/heads/"}, {},
       {"for-each-ref", "--format", "%(objectname) %(refname)", "--end-of-options", "refs/heads/"},
       {"refs/heads/feature", "refs/heads/main"}},
      {"zero count", {"refs/heads/"}, {WithCount(0)},
       {"for-each-ref", "--format", "%(objectname) %(refname)", "--end-of-options", "refs/heads/"},
       {"refs/heads/feature", "refs/heads/main"}},
      {"descending with a count", {}, {WithSortField("-refname"), WithCount(2)},
       {"for-each-ref", "--format", "%(objectname) %(refname)", "--sort", "-refname", "--count", "2", "--end-of-options"},
       {"refs/tags/v1", "refs/heads/main"}},
      {"points at", {}, {WithPointsAt(repo_.first)},
       {"for-each-ref", "--format", "%(objectname) %(refname)", "--points-at", repo_.first, "--end-of-options"},
       {"refs/heads/feature"}},
      {"own format", {"refs/tags/"}, {WithForEachRefFormat("%(objectname) %(refname:short) %(objecttype)")},
       {"for-each-ref", "--format", "%(objectname) %(refname:short) %(objecttype)", "--end-of-options", "refs/tags/"},
       {"v1 tag"}},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [results, err] = drain(*ForEachRef(ctx_, *recorder_, tc.patterns, tc.opts));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(recorder_->Commands().back(), tc.words);
    std::vector<std::string> names;
    for (const RevisionResult& r : results) names.push_back(r.ObjectName);
    EXPECT_EQ(names, tc.names);
  }
}

TEST_F(RevisionTest, ForEachRefFailures) {
  // This format prints the bare ID, so the line has no space. The message quotes the line, which
  // is the ID main points to.
  auto [bad, badErr] = drain(*ForEachRef(ctx_, *executor_, {"refs/heads/main"}, {WithForEachRefFormat("%(objectname)")}));
  EXPECT_TRUE(bad.empty());
  EXPECT_EQ(badErr.Message(), "invalid for-each-ref format: \"" + repo_.third + "\"");

  // The pattern is refused when the command is built, and the error must still match ErrInvalidArg
  // after passing through the iterator.
  auto [dashed, dashedErr] = drain(*ForEachRef(ctx_, *executor_, {"-refs"}));
  EXPECT_TRUE(dashed.empty());
  EXPECT_TRUE(Is(dashedErr, gitcmd::ErrInvalidArg)) << dashedErr.Message();

  // This mistake is found by Git itself, so it arrives as an exit status from the wait step and
  // not as an error from Exec.
  auto [invalid, invalidErr] = drain(*ForEachRef(ctx_, *executor_, {}, {WithForEachRefFormat("%(nonsense) x")}));
  EXPECT_TRUE(invalid.empty());
  EXPECT_TRUE(invalidErr.Message().starts_with("for-each-ref pipeline command: exit status 128")) << invalidErr.Message();

  // A repository without references is no failure: Git prints nothing and exits normally, so the
  // stream ends with no results and no error.
  testrepo::Repo empty = testrepo::Init(dir_, "sha1", "empty");
  gitcmdtest::Repository emptyRepo(testrepo::Factory(dir_, empty.storage), empty.message, empty.path);
  auto [none, noneErr] = drain(*ForEachRef(ctx_, emptyRepo, {}));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(noneErr);
}

}  // namespace
}  // namespace ostrel::gitpipe
