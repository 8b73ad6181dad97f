/*
 * Merges small histories with Repo::MergeTree in real repositories, then feeds hand-made reports
 * to parseMergeTreeError. The repository tests build their histories with commit() and, for clean
 * merges, compare the result with a tree that tree() writes from the expected files: Git derives
 * IDs from content, so equal IDs mean equal trees. They run once with SHA-1 and once with SHA-256
 * as the object format. The parser test needs no repository and covers malformed reports as well
 * as good ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/git/localrepo/history_test.h"
#include "internal/git/localrepo/merge.h"
#include "internal/git/localrepo/repo.h"
#include "internal/structerr/structerr.h"

namespace ostrel::localrepo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testrepo::git;

using MergeTreeTest = testrepo::HistoryTest;

// The sides change different files, and theirs also adds one, so the merge takes "a" from ours and
// "b" and "c" from theirs.
TEST_P(MergeTreeTest, CleanMerge) {
  const std::string base = commit({{"a", "1\n"}, {"b", "1\n"}});
  const std::string ours = commit({{"a", "2\n"}, {"b", "1\n"}}, {base});
  const std::string theirs = commit({{"a", "1\n"}, {"b", "2\n"}, {"c", "new\n"}}, {base});

  auto [treeID, err] = repo_->MergeTree(ctx_, ours, theirs);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(treeID.String(), tree({{"a", "2\n"}, {"b", "2\n"}, {"c", "new\n"}}));
}

// Content conflicts in three paths, two of them holding a TAB or a newline:
// every stage of each is listed with its mode and blob, each path once in
// ConflictedFiles, and Git's messages in its order.
TEST_P(MergeTreeTest, ContentConflict) {
  const std::vector<std::string> paths = {"f", "tab\tfile", "new\nline"};
  testrepo::Files baseFiles, ourFiles, theirFiles;
  for (const std::string& p : paths) {
    baseFiles[p] = "base\n";
    ourFiles[p] = "ours\n";
    theirFiles[p] = "theirs\n";
  }
  const std::string base = commit(baseFiles);
  const std::string ours = commit(ourFiles, {base});
  const std::string theirs = commit(theirFiles, {base});

  auto [treeID, err] = repo_->MergeTree(ctx_, ours, theirs);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "merge: there are conflicting files");
  const auto* conflict = As<MergeTreeConflictError>(err);
  ASSERT_NE(conflict, nullptr) << err.Message();
  ASSERT_EQ(hash().ValidateHex(treeID.String()), Error());
  // The tree of a conflicted merge can be read like any other: its file holds the markers,
  // labelled with the revision as it was passed to MergeTree.
  EXPECT_THAT(git({"-C", path_, "cat-file", "-p", treeID.String() + ":f"}), HasSubstr("<<<<<<< " + ours));

  // Git lists the paths in its own index order.
  const std::vector<std::string> ordered = {"f", "new\nline", "tab\tfile"};
  std::vector<ConflictingFileInfo> want;
  for (const std::string& p : ordered) {
    // blob() writes the same content again and so yields the ID this stage must carry. Three paths
    // in three stages make nine entries, the ancestor first within each path.
    want.push_back({p, 0100644, git::ObjectID(blob("base\n")), MergeStageAncestor});
    want.push_back({p, 0100644, git::ObjectID(blob("ours\n")), MergeStageOurs});
    want.push_back({p, 0100644, git::ObjectID(blob("theirs\n")), MergeStageTheirs});
  }
  EXPECT_EQ(conflict->ConflictingFileInfo, want);
  EXPECT_EQ(conflict->ConflictedFiles(), ordered);

  std::vector<ConflictInfoMessage> messages;
  for (const std::string& p : ordered) {
    // Each path gives two messages, the notice before the conflict. The newline at the end of the
    // text belongs to the field, and the parser keeps it.
    messages.push_back({{p}, "Auto-merging", "Auto-merging " + p + "\n"});
    // Git's label says "contents" while its text says "content"; the test needs both spellings.
    messages.push_back({{p}, "CONFLICT (contents)", "CONFLICT (content): Merge conflict in " + p + "\n"});
  }
  EXPECT_EQ(conflict->ConflictInfoMessage, messages);

  // Names only: bare paths, nothing else set.
  std::tie(treeID, err) = repo_->MergeTree(ctx_, ours, theirs, {WithConflictingFileNamesOnly()});
  // conflict came from the error just overwritten, so it must be looked up again in the new one
  // before use.
  conflict = As<MergeTreeConflictError>(err);
  ASSERT_NE(conflict, nullptr) << err.Message();
  EXPECT_FALSE(treeID.empty());
  // One record for each path now, not one for each stage: 3 instead of 9.
  ASSERT_EQ(conflict->ConflictingFileInfo.size(), 3u);
  for (size_t i = 0; i < ordered.size(); ++i) {
    EXPECT_EQ(conflict->ConflictingFileInfo[i], ConflictingFileInfo{.FileName = ordered[i]});
  }
  EXPECT_EQ(conflict->ConflictInfoMessage, messages);
}

TEST_P(MergeTreeTest, RenameDeleteConflict) {
  // Ours deletes "old"; theirs has the same content under "new", which Git takes for a rename.
  const std::string base = commit({{"keep", "k\n"}, {"old", "content\n"}});
  const std::string ours = commit({{"keep", "k\n"}}, {base});
  const std::string theirs = commit({{"keep", "k\n"}, {"new", "content\n"}}, {base});

  auto [treeID, err] = repo_->MergeTree(ctx_, ours, theirs);
  const auto* conflict = As<MergeTreeConflictError>(err);
  ASSERT_NE(conflict, nullptr) << err.Message();
  EXPECT_FALSE(treeID.empty());
  const git::ObjectID content(blob("content\n"));
  // Both entries stand under the new name, even the ancestor's, whose file was called "old" in the
  // base. Ours deleted the file, so there is no stage 2.
  EXPECT_THAT(conflict->ConflictingFileInfo,
              ElementsAre(ConflictingFileInfo{"new", 0100644, content, MergeStageAncestor},
                          ConflictingFileInfo{"new", 0100644, content, MergeStageTheirs}));
  EXPECT_THAT(conflict->ConflictedFiles(), ElementsAre("new"));
  ASSERT_EQ(conflict->ConflictInfoMessage.size(), 1u);
  EXPECT_THAT(conflict->ConflictInfoMessage[0].Paths, ElementsAre("new", "old"));
  EXPECT_EQ(conflict->ConflictInfoMessage[0].Type, "CONFLICT (rename/delete)");
  EXPECT_THAT(conflict->ConflictInfoMessage[0].Message, HasSubstr("old renamed to new in " + theirs));
}

TEST_P(MergeTreeTest, UnrelatedHistories) {
  const std::string ours = commit({{"a", "a\n"}});
  const std::string theirs = commit({{"b", "b\n"}});

  auto [treeID, err] = repo_->MergeTree(ctx_, ours, theirs);
  EXPECT_EQ(err, ErrMergeTreeUnrelatedHistory);
  EXPECT_TRUE(treeID.empty());

  std::tie(treeID, err) = repo_->MergeTree(ctx_, ours, theirs, {WithAllowUnrelatedHistories()});
  ASSERT_FALSE(err) << err.Message();
  // Without a common ancestor both files count as added, one on each side, and the merge is clean.
  EXPECT_EQ(treeID.String(), tree({{"a", "a\n"}, {"b", "b\n"}}));
}

// With the parent of theirs as base the merge applies only the change of
// theirs itself, as a cherry-pick does: "h", added before it, is not
// brought in.
TEST_P(MergeTreeTest, GivenMergeBase) {
  const std::string root = commit({{"f", "a\n"}});
  const std::string ours = commit({{"f", "a\n"}, {"g", "x\n"}}, {root});
  const std::string parent = commit({{"f", "a\n"}, {"h", "h\n"}}, {root});
  const std::string theirs = commit({{"f", "b\n"}, {"h", "h\n"}}, {parent});

  // Against parent, ours lacks "h" and has "g", while theirs differs only in "f". The merge
  // therefore drops "h", keeps "g" and takes the new "f".
  auto [treeID, err] = repo_->MergeTree(ctx_, ours, theirs, {WithMergeBase(git::Revision(parent))});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(treeID.String(), tree({{"f", "b\n"}, {"g", "x\n"}}));

  // An empty base leaves the choice to Git: the common ancestor.
  std::tie(treeID, err) = repo_->MergeTree(ctx_, ours, theirs, {WithMergeBase(git::Revision())});
  ASSERT_FALSE(err) << err.Message();
  // Now root is the base: ours adds "g", theirs adds "h" and changes "f", and all three changes
  // are kept.
  EXPECT_EQ(treeID.String(), tree({{"f", "b\n"}, {"g", "x\n"}, {"h", "h\n"}}));
}

TEST_P(MergeTreeTest, GitFailures) {
  // Git exits with 1 and prints nothing for a side it cannot read: the
  // output does not parse, and what Git said goes to the metadata.
  auto [treeID, err] = repo_->MergeTree(ctx_, commit_, hash().HashData("missing").String());
  EXPECT_TRUE(treeID.empty());
  EXPECT_EQ(err.Message(), "couldn't parse merge tree output: ");
  EXPECT_EQ(structerr::GRPCCode(err), codes::Internal);
  auto metadata = structerr::ExtractMetadata(err);
  ASSERT_TRUE(metadata.contains("stderr"));
  EXPECT_THAT(metadata.at("stderr").as_string(), HasSubstr("not something we can merge"));

  // Other exit statuses are failures of Git.
  std::tie(treeID, err) = repo_->MergeTree(ctx_, commit_, parent_, {WithMergeBase(git::Revision("no-such-base"))});
  EXPECT_TRUE(treeID.empty());
  // The base cannot be resolved, so Git fails with 128, and MergeTree wraps the command's error
  // instead of parsing any output.
  EXPECT_EQ(err.Message(), "merge-tree: exit status 128");
  EXPECT_EQ(structerr::GRPCCode(err), codes::Internal);
  metadata = structerr::ExtractMetadata(err);
  EXPECT_EQ(metadata.at("exit_status"), Value(128));
  EXPECT_THAT(metadata.at("stderr").as_string(), HasSubstr("no-such-base"));
}

INSTANTIATE_TEST_SUITE_P(Hashes, MergeTreeTest, ::testing::Values("sha1", "sha256"), testrepo::FormatName);

// The parser of a conflicted result on hand-made output.
TEST(ParseMergeTreeErrorTest, Outputs) {
  // Forty hex digits, the length of a SHA-1 ID, to fit the ObjectHashSHA1 given to the parser
  // below.
  const std::string tree(40, 'a');
  const std::string blob(40, 'b');
  const std::string record = "100644 " + blob + " 2\t";
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string output;
    // Empty for a successful parse.
    std::string wantError;
    // Read only when wantError is empty: for the other cases the loop moves on before it reaches
    // them.
    std::vector<ConflictingFileInfo> wantFiles;
    std::vector<ConflictInfoMessage> wantMessages;
  };
  // The s suffix keeps the NULs, at which a plain literal would be cut off. Literals are split
  // where a digit follows a NUL, because an octal escape takes up to three digits: "\0" and
  // "100644" in one literal would begin with the single character "\010". The huge path count is
  // the largest 64-bit value: adding 2 would wrap it to 1, which looks small enough, so the first
  // half of the parser's field check has to catch it.
  const std::vector<Case> cases = {
      {"no messages", tree + "\0"s + record + "a\0\0"s, "", {{"a", 0100644, git::ObjectID(blob), MergeStageOurs}}, {}},
      {"path with TAB and newline",
       tree + "\0"s + record + "x\ty\nz\0\0"s,
       "",
       {{"x\ty\nz", 0100644, git::ObjectID(blob), MergeStageOurs}},
       {}},
      {"message without paths, message with two",
       tree + "\0\0"s + "0\0T1\0text one\0"s + "2\0p\0q\0T2\0text\ttwo\n\0"s,
       "",
       {},
       {{{}, "T1", "text one"}, {{"p", "q"}, "T2", "text\ttwo\n"}}},
      {"no empty record", tree + "\0"s + record + "a\0"s, "couldn't parse merge tree output: ", {}, {}},
      {"bad tree", "abc\0\0"s, "hex to oid: ", {}, {}},
      {"no TAB", tree + "\0"s + "100644 " + blob + " 2 a\0\0"s, "parsing conflicting file info: ", {}, {}},
      {"two fields", tree + "\0"s + "100644 " + blob + "\ta\0\0"s, "parsing conflicting file info: ", {}, {}},
      {"mode not octal", tree + "\0"s + "100648 " + blob + " 2\ta\0\0"s, "parsing mode: ", {}, {}},
      {"mode too large", tree + "\0"s + "77777777777 " + blob + " 2\ta\0\0"s, "parsing mode: ", {}, {}},
      {"bad blob", tree + "\0"s + "100644 xyz 2\ta\0\0"s, "hex to oid: ", {}, {}},
      {"stage not a number", tree + "\0"s + "100644 " + blob + " x\ta\0\0"s, "converting stage to int: ", {}, {}},
      {"stage 0", tree + "\0"s + "100644 " + blob + " 0\ta\0\0"s, "invalid value for stage: 0", {}, {}},
      {"stage 4", tree + "\0"s + "100644 " + blob + " 4\ta\0\0"s, "invalid value for stage: 4", {}, {}},
      {"message cut short", tree + "\0\0"s + "1\0p\0T\0"s, "incorrect number of fields: ", {}, {}},
      {"huge path count", tree + "\0\0"s + "18446744073709551615\0p\0T\0m\0"s, "incorrect number of fields: ", {}, {}},
      {"negative path count", tree + "\0\0"s + "-1\0T\0m\0"s, "converting number of paths to int: ", {}, {}},
      {"path count not a number", tree + "\0\0"s + "x\0T\0m\0"s, "converting number of paths to int: ", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [treeID, err] = parseMergeTreeError(git::ObjectHashSHA1, {}, c.output);
    if (!c.wantError.empty()) {
      EXPECT_TRUE(treeID.empty());
      EXPECT_THAT(err.Message(), ::testing::StartsWith(c.wantError));
      EXPECT_EQ(structerr::GRPCCode(err), codes::Internal);
      continue;
    }
    EXPECT_EQ(treeID.String(), tree);
    const auto* conflict = As<MergeTreeConflictError>(err);
    // A failure here ends the whole test, not just this case, since the lines after it read
    // through the pointer.
    ASSERT_NE(conflict, nullptr) << err.Message();
    EXPECT_EQ(conflict->ConflictingFileInfo, c.wantFiles);
    EXPECT_EQ(conflict->ConflictInfoMessage, c.wantMessages);
  }
}

}  // namespace
}  // namespace ostrel::localrepo
