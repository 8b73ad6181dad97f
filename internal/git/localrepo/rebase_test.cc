/*
 * Builds small histories in a test repository, rebases them through `Repo::Rebase`, and reads the
 * results back as raw commit objects to compare with hand-written expectations. The fixture turns
 * an object ID into a `StoredCommit`, and walks a range of IDs the same way, so that checks cover
 * stored bytes rather than formatted log output. Tests about replaying loop over the engine
 * variants, which differ just in the feature flags their context carries, and expect the same
 * outcome from each. The last test covers calls that end before an engine matters and uses the
 * plain context.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/featureflag/featureflag.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/git/localrepo/history_test.h"
#include "internal/git/localrepo/rebase.h"
#include "internal/git/localrepo/repo.h"
#include "internal/structerr/structerr.h"

namespace ostrel::localrepo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testrepo::git;

// A commit as stored, read without any mailmap.
struct StoredCommit {
  // Tree and parents are hexadecimal IDs. Author and committer keep the raw header form, name,
  // address, seconds and zone, so a changed zone shows up as a difference even when the instant is
  // the same.
  std::string tree;
  std::vector<std::string> parents;
  std::string author;
  std::string committer;
  std::string message;

  // Compares parents too, so a test that leaves them out of its expectation has to clear them in
  // the result first.
  friend bool operator==(const StoredCommit&, const StoredCommit&) = default;
  // Used by the test framework to print a mismatch. The message is cut to 40 bytes because one
  // test uses a message of 12 KiB.
  friend std::ostream& operator<<(std::ostream& os, const StoredCommit& c) {
    return os << "{tree " << c.tree << ", author " << c.author << ", committer " << c.committer << ", message "
              << c.message.substr(0, 40) << "}";
  }
};

// The test parameter is the object format, so IDs differ in length between runs. Tests take their
// IDs from commit() and tree() and hold none as literals.
class RebaseTest : public testrepo::HistoryTest {
 protected:
  // The committer of every rebase here: 2023-11-14 23:34:00 +0100.
  const git::Signature committer_{
      "Rebase Committer", "rebase@example.com",
      git::ZonedTime{std::chrono::sys_seconds(std::chrono::seconds(1700001240)), std::chrono::hours(1)}};
  // The same identity and time as committer_, written as a commit header has it: the offset of one
  // hour becomes +0100. The two must be changed together.
  const std::string committerLine_ = "Rebase Committer <rebase@example.com> 1700001240 +0100";

  // One way of running a rebase: the name labels failures through SCOPED_TRACE, and the context
  // selects the engine and the Git build.
  struct Engine {
    std::string name;
    Context ctx;
  };
  // Feature flags are read from incoming request metadata, so they are set by deriving a context
  // from ctx_. Both flags are given explicitly, false as well as true, so that a changed default
  // cannot alter what a variant tests.
  Context withFlags(bool replay, bool master) {
    return metadata::NewIncomingContext(
        ctx_, metadata::MD::Pairs({featureflag::RebaseWithReplay.MetadataKey(), replay ? "true" : "false",
                                   featureflag::GitMaster.MetadataKey(), master ? "true" : "false"}));
  }
  // The commit-by-commit engine (the flag's default) on both packed builds,
  // and the flag rebase_with_replay on both: Git's replay on the newer build
  // ("--ref", "--ref-action"), the commit-by-commit engine on the default
  // build, whose replay lacks them.
  std::vector<Engine> engines() {
    // The order matters to the clean rebase test: the first entry's tip becomes the ID that the
    // later entries have to reproduce.
    return {{"per-commit", withFlags(false, false)},
            {"replay", withFlags(true, true)},
            {"per-commit on master", withFlags(false, true)},
            {"replay flag on the default build", withFlags(true, false)}};
  }

  // Parses the raw object by hand: header lines up to the first blank line, then the message.
  StoredCommit stored(const std::string& oid) {
    const std::string raw = git({"-C", path_, "cat-file", "commit", oid});
    StoredCommit c;
    // The first blank line ends the header. Later ones belong to the message, as in the long
    // message, which has one after its subject.
    const size_t blank = raw.find("\n\n");
    std::istringstream header(raw.substr(0, blank));
    for (std::string line; std::getline(header, line);) {
      const std::string key = line.substr(0, line.find(' '));
      // The value starts after the space that follows the key. Each header line must contain a
      // space, since substr throws when its start lies beyond the end of the line.
      const std::string value = line.substr(key.size() + 1);
      if (key == "tree") c.tree = value;
      // A merge commit has several parent lines, and their order is kept; a root commit has none
      // and leaves the vector empty.
      if (key == "parent") c.parents.push_back(value);
      if (key == "author") c.author = value;
      if (key == "committer") c.committer = value;
    }
    // cat-file's output lost its trailing newlines to git(); the commits
    // here all end in exactly one.
    c.message = blank == std::string::npos ? "" : raw.substr(blank + 2) + "\n";
    return c;
  }

  // The commits from upstream (exclusive) to tip, oldest first.
  std::vector<StoredCommit> chain(const std::string& upstream, const std::string& tip) {
    std::vector<StoredCommit> out;
    // The range leaves out everything reachable from upstream, so just the commits written by the
    // rebase remain. When tip equals upstream the output is empty and so is the result.
    std::istringstream ids(git({"-C", path_, "rev-list", "--reverse", upstream + ".." + tip}));
    for (std::string id; std::getline(ids, id);) out.push_back(stored(id));
    return out;
  }

  // The author header expected of commits made by commit(), where date is the raw form, such as
  // "1600000000 +0530".
  static std::string authorLine(const std::string& date) { return "Jane Doe <jane@example.com> " + date; }
};

// A branch with a commit whose change upstream already has (dropped), a
// commit that was empty from the start (kept), authors in several zones and
// a message of 12 KiB: both engines write the same commits, with the
// authors as stored even where a mailmap would rename them.
TEST_P(RebaseTest, AppliesCleanlyWithEitherEngine) {
  // Ends in exactly one newline, which stored() relies on when it puts the stripped newline back.
  std::string longMessage = "long\n\n";
  while (longMessage.size() < 12 * 1024) longMessage += "a line of a long commit message\n";

  const std::string root = commit({{"a", "a\n"}});
  const std::string upstream = commit({{"a", "a\n"}, {"u", "x\n"}, {"v", "y\n"}}, {root}, "upstream\n");
  const std::string first = commit({{"a", "a\n"}, {"b", "b\n"}}, {root}, "first\n", "1600000000 +0530");
  // Relative to first this adds just u with the content upstream already gave it. Replayed onto
  // upstream it changes nothing, and so it is missing from the expected commits.
  const std::string dup = commit({{"a", "a\n"}, {"b", "b\n"}, {"u", "x\n"}}, {first}, "already upstream\n");
  // Has the same tree as dup, its parent, so it was empty before the rebase. That is what
  // separates it from dup, which became empty through the rebase.
  const std::string empty = commit({{"a", "a\n"}, {"b", "b\n"}, {"u", "x\n"}}, {dup}, "empty\n", "1600000100 -0700");
  const std::string last =
      commit({{"a", "a\n"}, {"b", "b\n"}, {"c", "c\n"}, {"u", "x\n"}}, {empty}, longMessage, "1600000200 +0000");
  // HEAD's mailmap renames the author.
  git({"-C", path_, "update-ref", "refs/heads/main",
       commit({{".mailmap", "Mapped Name <mapped@example.com> Jane Doe <jane@example.com>\n"}})});

  // The expected trees hold v, which comes from upstream alone and which no branch commit
  // contains; it shows that the changes were merged onto upstream rather than the old trees
  // reused.
  const std::string withB = tree({{"a", "a\n"}, {"b", "b\n"}, {"u", "x\n"}, {"v", "y\n"}});
  const std::string withC = tree({{"a", "a\n"}, {"b", "b\n"}, {"c", "c\n"}, {"u", "x\n"}, {"v", "y\n"}});
  // Parents stay empty here because they depend on the IDs of the rewritten commits; the loop
  // below checks them one by one.
  std::vector<StoredCommit> want = {
      {withB, {}, authorLine("1600000000 +0530"), committerLine_, "first\n"},
      {withB, {}, authorLine("1600000100 -0700"), committerLine_, "empty\n"},
      {withC, {}, authorLine("1600000200 +0000"), committerLine_, longMessage},
  };

  std::string tipOfFirstEngine;
  for (const Engine& engine : engines()) {
    SCOPED_TRACE(engine.name);
    Result<git::ObjectID> tip = repo_->Rebase(engine.ctx, upstream, last, {RebaseWithCommitter(committer_)});
    ASSERT_TRUE(tip.has_value()) << tip.error().Message();

    std::vector<StoredCommit> got = chain(upstream, tip->String());
    ASSERT_EQ(got.size(), want.size());
    std::string parent = upstream;
    for (size_t i = 0; i < got.size(); ++i) {
      // The first commit must sit directly on upstream and each later one on the commit before it,
      // with no second parent.
      EXPECT_THAT(got[i].parents, ElementsAre(parent));
      got[i].parents.clear();
      // Finds the ID of got[i] by counting back from the tip. With three commits, i = 0 gives
      // tip~2, the oldest, and i = 2 gives tip~0, the tip itself.
      parent = git({"-C", path_, "rev-parse", tip->String() + "~" + std::to_string(got.size() - 1 - i)});
    }
    EXPECT_EQ(got, want);

    // Same trees, parents, authors, committers and messages: the same IDs.
    if (tipOfFirstEngine.empty()) tipOfFirstEngine = tip->String();
    // On the first pass this compares the tip with itself; from the second pass on it compares
    // engines.
    EXPECT_EQ(tip->String(), tipOfFirstEngine);
    // No reference was touched.
    EXPECT_EQ(git({"-C", path_, "for-each-ref", "--format=%(refname)"}), "refs/heads/main");
  }
}

// The engines stop at the same commit, the first one that conflicts, and
// report its conflicted path, TAB and all.
TEST_P(RebaseTest, StopsOnConflict) {
  // Both sides change the file from "base": upstream to "upstream", the branch to "branch". The
  // TAB in the name checks that paths survive the parsing of Git's output.
  const std::string root = commit({{"a", "a\n"}, {"tab\tfile", "base\n"}});
  const std::string upstream = commit({{"a", "a\n"}, {"tab\tfile", "upstream\n"}}, {root});
  const std::string clean = commit({{"a", "a\n"}, {"b", "b\n"}, {"tab\tfile", "base\n"}}, {root}, "clean\n");
  const std::string conflicting =
      commit({{"a", "a\n"}, {"b", "b\n"}, {"tab\tfile", "branch\n"}}, {clean}, "conflicting\n");
  // Changes the same file once more, so an engine that went on past the first conflict could
  // report this commit instead.
  const std::string after = commit({{"a", "a2\n"}, {"b", "b\n"}, {"tab\tfile", "again\n"}}, {conflicting}, "after\n");

  for (const Engine& engine : engines()) {
    SCOPED_TRACE(engine.name);
    Result<git::ObjectID> tip = repo_->Rebase(engine.ctx, upstream, after, {RebaseWithCommitter(committer_)});
    ASSERT_FALSE(tip.has_value());
    // The message names the commit by its original ID, not by that of a rewritten one. The
    // merge-tree prefix is expected from the replay variants too, since a conflict there is handed
    // to the commit-by-commit engine.
    EXPECT_EQ(tip.error().Message(),
              "rebase using merge-tree: rebase: commit \"" + conflicting + "\": there are conflicting files");
    EXPECT_EQ(structerr::GRPCCode(tip.error()), codes::Internal);
    const auto* conflict = As<RebaseConflictError>(tip.error());
    ASSERT_NE(conflict, nullptr);
    EXPECT_EQ(conflict->Commit, conflicting);
    EXPECT_THAT(conflict->ConflictError->ConflictedFiles(), ElementsAre("tab\tfile"));
    // One path yields three entries, for the common ancestor, upstream and the branch, while
    // ConflictedFiles() lists it once.
    EXPECT_EQ(conflict->ConflictError->ConflictingFileInfo.size(), 3u);
  }
}

// The base itself is excluded: with base one, the commits two and three are replayed and the
// change made by one is left behind.
TEST_P(RebaseTest, OnlyCommitsAfterBase) {
  const std::string root = commit({{"a", "a\n"}});
  const std::string upstream = commit({{"a", "a\n"}, {"u", "u\n"}}, {root}, "upstream\n");
  const std::string one = commit({{"a", "a\n"}, {"1", "1\n"}}, {root}, "one\n");
  // Authored at the Unix epoch, which is kept like any other date.
  const std::string two = commit({{"a", "a\n"}, {"1", "1\n"}, {"2", "2\n"}}, {one}, "two\n", "@0 +0000");
  const std::string three = commit({{"a", "a\n"}, {"1", "1\n"}, {"2", "2\n"}, {"3", "3\n"}}, {two}, "three\n");

  for (const Engine& engine : engines()) {
    SCOPED_TRACE(engine.name);
    Result<git::ObjectID> tip =
        repo_->Rebase(engine.ctx, upstream, three, {RebaseWithCommitter(committer_), RebaseWithBase(one)});
    ASSERT_TRUE(tip.has_value()) << tip.error().Message();
    const std::vector<StoredCommit> got = chain(upstream, tip->String());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message, "two\n");
    EXPECT_EQ(got[0].author, authorLine("0 +0000"));
    // The original parent of two was one; after the rebase it is upstream.
    EXPECT_EQ(got[0].parents, std::vector<std::string>{upstream});
    EXPECT_EQ(got[1].message, "three\n");
    // The file "1" is absent because the commit that added it was not replayed, although the
    // original tree of three contains it.
    EXPECT_EQ(got[1].tree, tree({{"a", "a\n"}, {"u", "u\n"}, {"2", "2\n"}, {"3", "3\n"}}));
  }
}

// Merge commits are not replayed; the commits they bring in are, a root
// commit among them merged without a base. Git's replay refuses such
// branches.
TEST_P(RebaseTest, BranchWithMergeCommit) {
  const std::string root = commit({{"a", "a\n"}});
  const std::string upstream = commit({{"a", "a\n"}, {"u", "u\n"}}, {root}, "upstream\n");
  const std::string first = commit({{"a", "a\n"}, {"b", "b\n"}}, {root}, "first\n");
  // Has no parents, so it shares no history with upstream and reaches the branch through the merge
  // alone.
  const std::string unrelated = commit({{"x", "x\n"}}, {}, "unrelated root\n");
  const std::string merge = commit({{"a", "a\n"}, {"b", "b\n"}, {"x", "x\n"}}, {first, unrelated}, "merge\n");
  const std::string last = commit({{"a", "a\n"}, {"b", "b\n"}, {"c", "c\n"}, {"x", "x\n"}}, {merge}, "last\n");

  // Git's replay refuses the merge commit: the commit-by-commit engine
  // takes over.
  for (const Engine& engine : engines()) {
    SCOPED_TRACE(engine.name);
    Result<git::ObjectID> tip = repo_->Rebase(engine.ctx, upstream, last, {RebaseWithCommitter(committer_)});
    ASSERT_TRUE(tip.has_value()) << tip.error().Message();
    const std::vector<StoredCommit> got = chain(upstream, tip->String());
    // Four commits lie on the branch beyond root; the merge itself is left out, which leaves
    // three.
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::string> messages;
    for (const StoredCommit& c : got) {
      // Holds for the former root commit as well: it had no parent and gains one by being
      // replayed.
      EXPECT_EQ(c.parents.size(), 1u);
      messages.push_back(c.message);
    }
    // Neither side of the merge precedes the other, so their order is left open. The commit after
    // the merge descends from both and has to come last, which the next check covers.
    EXPECT_THAT(messages, ::testing::UnorderedElementsAre("first\n", "unrelated root\n", "last\n"));
    EXPECT_EQ(messages.back(), "last\n");
    EXPECT_EQ(got.back().tree, tree({{"a", "a\n"}, {"b", "b\n"}, {"c", "c\n"}, {"u", "u\n"}, {"x", "x\n"}}));
  }
}

// The short cuts return an existing commit; the refusals come before any
// merge.
TEST_P(RebaseTest, ShortCutsAndRefusals) {
  const std::string root = commit({{"a", "a\n"}});
  const std::string upstream = commit({{"a", "a\n"}, {"u", "u\n"}}, {root}, "upstream\n");
  const std::string branch = commit({{"a", "a\n"}, {"b", "b\n"}}, {root}, "branch\n");
  // Made without parents, so it has no merge base with upstream, and git merge-base then exits
  // with status 1.
  const std::string unrelated = commit({{"z", "z\n"}});

  // The cases fill these fields by position, so a refusal has to pass an empty wantTip before its
  // error text.
  struct Case {
    std::string name;
    std::string upstream, branch;
    std::vector<RebaseOption> opts;
    // The tip, or the error's text and code.
    std::string wantTip;
    // Decides which half of the loop body runs: empty means the rebase has to succeed and return
    // wantTip.
    std::string wantError;
    codes::Code wantCode = codes::OK;
    // The name expected under "revision" in the error's metadata; empty skips that check, as for a
    // missing committer.
    std::string wantRevision;
  };
  // The first four cases write no commit. When the branch already contains upstream, its own tip
  // comes back; when it has nothing to add, upstream does.
  const std::vector<Case> cases = {
      {"same commit", upstream, upstream, {RebaseWithCommitter(committer_)}, upstream},
      {"branch contains upstream", root, branch, {RebaseWithCommitter(committer_)}, branch},
      {"branch behind upstream", upstream, root, {RebaseWithCommitter(committer_)}, upstream},
      {"base is the branch tip", upstream, branch, {RebaseWithCommitter(committer_), RebaseWithBase(branch)}, upstream},
      {"no committer", upstream, branch, {}, "", "committer missing", codes::InvalidArgument},
      {"unknown upstream",
       "no-such-upstream",
       branch,
       {RebaseWithCommitter(committer_)},
       "",
       "resolving upstream commit: reference not found",
       codes::InvalidArgument,
       "no-such-upstream"},
      {"unknown branch",
       upstream,
       "no-such-branch",
       {RebaseWithCommitter(committer_)},
       "",
       "resolving branch commit: reference not found",
       codes::InvalidArgument,
       "no-such-branch"},
      {"unknown base",
       upstream,
       branch,
       {RebaseWithCommitter(committer_), RebaseWithBase("no-such-base")},
       "",
       "resolving base commit: reference not found",
       codes::InvalidArgument,
       "no-such-base"},
      {"base not an ancestor",
       upstream,
       branch,
       {RebaseWithCommitter(committer_), RebaseWithBase(upstream)},
       "",
       "base commit is not an ancestor of branch",
       codes::FailedPrecondition,
       upstream},
      {"unrelated histories",
       upstream,
       unrelated,
       {RebaseWithCommitter(committer_)},
       "",
       "get merge-base: exit status 1",
       codes::Internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<git::ObjectID> tip = repo_->Rebase(ctx_, c.upstream, c.branch, c.opts);
    if (c.wantError.empty()) {
      ASSERT_TRUE(tip.has_value()) << tip.error().Message();
      EXPECT_EQ(tip->String(), c.wantTip);
      continue;
    }
    ASSERT_FALSE(tip.has_value());
    EXPECT_EQ(tip.error().Message(), c.wantError);
    EXPECT_EQ(structerr::GRPCCode(tip.error()), c.wantCode);
    if (!c.wantRevision.empty()) {
      EXPECT_EQ(structerr::ExtractMetadata(tip.error()).at("revision"), Value(c.wantRevision));
    }
  }
}

// Runs each test once per object format.
INSTANTIATE_TEST_SUITE_P(Hashes, RebaseTest, ::testing::Values("sha1", "sha256"), testrepo::FormatName);

}  // namespace
}  // namespace ostrel::localrepo
