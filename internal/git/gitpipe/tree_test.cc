/*
 * Runs LsTree and DiffTree with the real Git on the small SHA-1 repository, which the fixture
 * builds anew for each test. drain() flattens an iterator into strings and its final error, so the
 * tests can compare whole listings. The table tests also start their commands through a recorder
 * and check the arguments Git received. The failure tests cover a failing skip function, an
 * unknown revision, an argument that looks like a flag and, for DiffTree, a cancellation.
 */
#include "internal/git/gitpipe/tree.h"

#include <gtest/gtest.h>

#include "internal/git/gitpipe/testrepo_test.h"

namespace ostrel::gitpipe {
namespace {

class TreeStageTest : public testrepo::RepoTest {
 protected:
  void SetUp() override {
    // This override hides the base version, which sets ctx_ and the cancel_ that TearDown calls,
    // so it has to be called here.
    RepoTest::SetUp();
    Use(testrepo::CreateSmall(dir_, "sha1"));
  }

  // "<mode> <oid> <path>" of every result, then the error.
  static std::pair<std::vector<std::string>, Error> drain(RevisionIterator& it) {
    std::vector<std::string> results;
    while (it.Next()) {
      const RevisionResult& r = it.Result();
      // LsTree leaves Mode empty, so its strings start with a space, as the expected values in the
      // LsTree test do.
      results.push_back(r.Mode + " " + r.OID.String() + " " + r.ObjectName);
    }
    return {results, it.Err()};
  }
};

TEST_F(TreeStageTest, LsTree) {
  struct testCase {
    std::string name;
    std::vector<LsTreeOption> opts;
    std::vector<std::string> words;
    std::vector<std::string> want;
  };
  // The second commit holds README, dir, link and sub. One level shows dir as a single entry, and
  // -r puts its two files in its place. The blob filter then drops only sub, since a symbolic link
  // is stored as a blob.
  const std::vector<testCase> cases = {
      {"one level", {}, {"ls-tree", "-z", "--end-of-options", repo_.second},
       {" " + repo_.readme2 + " README", " " + repo_.Rev(repo_.second + ":dir") + " dir", " " + repo_.link + " link",
        " " + repo_.submodule + " sub"}},
      {"recursive", {LsTreeWithRecursive()}, {"ls-tree", "-z", "-r", "--end-of-options", repo_.second},
       {" " + repo_.readme2 + " README", " " + repo_.fileA + " dir/a.txt", " " + repo_.fileB + " dir/b.txt",
        " " + repo_.link + " link", " " + repo_.submodule + " sub"}},
      {"blobs", {LsTreeWithRecursive(), LsTreeWithBlobFilter()}, {"ls-tree", "-z", "-r", "--end-of-options", repo_.second},
       {" " + repo_.readme2 + " README", " " + repo_.fileA + " dir/a.txt", " " + repo_.fileB + " dir/b.txt",
        " " + repo_.link + " link"}},
  };
  gitcmdtest::RecordingExecutor recorder(*executor_);
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The temporary iterator lives until the end of this full expression, long enough for drain()
    // to read it through a reference.
    auto [results, err] = drain(*LsTree(ctx_, recorder, repo_.second, tc.opts));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(results, tc.want) << "no modes: IsBlob is false for all";
    // ls-tree is started after the object hash lookup, so it is the last command recorded for the
    // case.
    EXPECT_EQ(recorder.Commands().back(), tc.words);
  }
}

TEST_F(TreeStageTest, LsTreeFailures) {
  int calls = 0;
  auto [two, skipErr] = drain(*LsTree(ctx_, *executor_, repo_.second, {LsTreeWithSkip([&](const RevisionResult&) -> Result<bool> {
                                        // One level of the second commit has four entries, so
                                        // failing on the third call lets exactly two through. The
                                        // lambda names its return type because its two return
                                        // statements have different types.
                                        if (++calls == 3) return std::unexpected(NewError("boom"));
                                        return false;
                                      })}));
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(skipErr.Message(), "ls-tree skip: boom");

  // Git starts normally here and fails later, so the error carries its exit status and stderr. The
  // "-main" below is refused while spawning, hence the other prefix.
  auto [none, gitErr] = drain(*LsTree(ctx_, *executor_, "does-not-exist"));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(gitErr.Message(), "ls-tree pipeline command: exit status 128, stderr: \"fatal: Not a valid object name does-not-exist\\n\"");

  auto [dashed, dashedErr] = drain(*LsTree(ctx_, *executor_, "-main"));
  EXPECT_TRUE(dashedErr.Message().starts_with("spawning ls-tree: positional arg \"-main\"")) << dashedErr.Message();
}

TEST_F(TreeStageTest, DiffTreeDescribesTheRightHandSide) {
  const std::string zero(40, '0');
  struct testCase {
    std::string name;
    std::string left, right;
    std::vector<DiffTreeOption> opts;
    std::vector<std::string> want;
  };
  const std::vector<testCase> cases = {
      {"equal", repo_.second, repo_.second, {}, {}},
      {"one level", repo_.first, repo_.second, {},
       {"100644 " + repo_.readme2 + " README", "040000 " + repo_.Rev(repo_.second + ":dir") + " dir",
        "160000 " + repo_.submodule + " sub"}},
      {"recursive", repo_.first, repo_.second, {DiffTreeWithRecursive()},
       {"100644 " + repo_.readme2 + " README", "100755 " + repo_.fileB + " dir/b.txt", "160000 " + repo_.submodule + " sub"}},
      {"exchanged", repo_.second, repo_.first, {DiffTreeWithRecursive()},
       {"100644 " + repo_.readme1 + " README", "000000 " + zero + " dir/b.txt", "000000 " + zero + " sub"}},
      {"without submodules", repo_.first, repo_.second, {DiffTreeWithRecursive(), DiffTreeWithIgnoreSubmodules()},
       {"100644 " + repo_.readme2 + " README", "100755 " + repo_.fileB + " dir/b.txt"}},
  };
  gitcmdtest::RecordingExecutor recorder(*executor_);
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [results, err] = drain(*DiffTree(ctx_, recorder, tc.left, tc.right, tc.opts));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(results, tc.want);
  }
  // The recorder now ends with the last case, the one that sets both flags.
  EXPECT_EQ(recorder.Commands().back(), (std::vector<std::string>{"diff-tree", "-r", "--ignore-submodules",
                                                                  "--end-of-options", repo_.first, repo_.second}));
}

TEST_F(TreeStageTest, DiffTreeFailures) {
  int calls = 0;
  auto [two, skipErr] = drain(*DiffTree(ctx_, *executor_, repo_.first, repo_.second,
                                        {DiffTreeWithSkip([&](const RevisionResult&) -> Result<bool> {
                                          // Without recursion the two commits differ in README,
                                          // dir and sub, so the third call fails on the last
                                          // entry, after two results.
                                          if (++calls == 3) return std::unexpected(NewError("boom"));
                                          return false;
                                        })}));
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(skipErr.Message(), "diff-tree skip: boom");

  auto [none, gitErr] = drain(*DiffTree(ctx_, *executor_, repo_.first, "does-not-exist"));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(gitErr.Message().starts_with("diff-tree pipeline command: exit status 128, stderr: \"fatal: "))
      << gitErr.Message();

  auto [dashed, dashedErr] = drain(*DiffTree(ctx_, *executor_, "-p", repo_.first));
  EXPECT_TRUE(dashedErr.Message().starts_with("executing diff-tree: positional arg \"-p\"")) << dashedErr.Message();

  // A consumer that stops after the first result and cancels.
  auto [ctx, cancel] = WithCancel(ctx_);
  auto it = DiffTree(ctx, *executor_, repo_.first, repo_.second);
  ASSERT_TRUE(it->Next());
  // Two of the three entries are still to come, so the false from the next call stems from the
  // cancellation and not from the end of the output. The context is a child of ctx_, which stays
  // usable.
  cancel();
  EXPECT_FALSE(it->Next());
  EXPECT_TRUE(Is(it->Err(), ErrCanceled));
}

}  // namespace
}  // namespace ostrel::gitpipe
