/*
 * Tests trees in memory, against real repositories and as raw bytes. The in-memory cases build
 * roots with blob, tree and submodule and check edits, walks and sorting without running Git.
 * TreeWriteTest runs populate, listEntries and Write on a bare repository made by fast-import,
 * compares the results with Git's own output and counts commands through a recording executor.
 * ReadTreeTest goes through a repository handle, and the decoder cases feed it bytes built by
 * rawTree. Both repository fixtures run once for SHA-1 and once for SHA-256, so IDs stored there
 * must have the length of the format under test.
 */
#include "internal/git/localrepo/tree.h"

#include <gtest/gtest.h>

#include "internal/base/filepath.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/localrepo/testrepo_test.h"
#include "internal/git/localrepo/tree_object.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::localrepo {
namespace {

// The default ID has SHA-1's 40 digits and names no real object, which is enough in memory. Tests
// that write to a repository pass an ID of that repository instead. Add does not derive an entry's
// name, so name should be the last component of the path it is added at.
TreeEntry blob(const std::string& name, const std::string& oid = std::string(40, '1')) {
  TreeEntry e;
  e.OID = git::ObjectID(oid);
  e.Mode = "100644";
  e.Path = name;
  e.Type = ObjectType::Blob;
  return e;
}

// The ID stays empty, so the tree counts as changed from the start and Write will write it. With
// an empty name it serves as a root.
TreeEntry tree(const std::string& name) {
  TreeEntry e;
  e.Mode = "040000";
  e.Path = name;
  e.Type = ObjectType::Tree;
  return e;
}

// Mode and Type are overridden together, since they must name the same kind. The twos tell its ID
// from a blob's default ones.
TreeEntry submodule(const std::string& name) {
  TreeEntry e = blob(name, std::string(40, '2'));
  e.Mode = "160000";
  e.Type = ObjectType::Submodule;
  return e;
}

// "dir/name" of every entry, in walk order.
std::vector<std::string> paths(TreeEntry& root) {
  std::vector<std::string> out;
  EXPECT_FALSE(root.Walk([&](const std::string& dir, TreeEntry& e) {
    // The root's Path is "", so its own entries arrive with an empty dir; joining them without
    // this test would give "/a" instead of "a".
    out.push_back(dir.empty() ? e.Path : dir + "/" + e.Path);
    return Error();
  }));
  return out;
}

TEST(TreeEntryTest, ValidateFileCreationPath) {
  // A case holds either the cleaned path or the sentinel expected. Cleaning comes first: "a/.."
  // shrinks to nothing and is empty, while "a/../../b" becomes "../b" and climbs out. ".git" is
  // matched as a whole component, so ".gitkeep" and ".github" pass. The NUL case gives its length
  // because a plain literal would end at the NUL and become the valid path "a".
  const std::vector<std::pair<std::string, Result<std::string>>> cases = {
      {"/a", std::unexpected(ErrAbsolutePath)},      {"../a", std::unexpected(ErrPathTraversal)},
      {"a/../../b", std::unexpected(ErrPathTraversal)}, {"..foo", std::unexpected(ErrPathTraversal)},
      {"", std::unexpected(ErrEmptyPath)},           {".", std::unexpected(ErrEmptyPath)},
      {"a/..", std::unexpected(ErrEmptyPath)},       {".git", std::unexpected(ErrDisallowedPath)},
      {".git/config", std::unexpected(ErrDisallowedPath)}, {"./.git", std::unexpected(ErrDisallowedPath)},
      {"a/.git", std::unexpected(ErrDisallowedPath)}, {".GIT", std::unexpected(ErrDisallowedPath)},
      {"a/.GiT/x", std::unexpected(ErrDisallowedPath)}, {std::string("a\0b", 3), std::unexpected(ErrDisallowedPath)},
      {"a/.gitkeep", "a/.gitkeep"},                  {".github/x", ".github/x"},
      {"a//b/", "a/b"},                              {"./a/./b/../c", "a/c"},
  };
  for (const auto& [path, want] : cases) {
    Result<std::string> got = validateFileCreationPath(path);
    if (want) {
      // value_or turns an unexpected error into a readable mismatch; dereferencing a result
      // without a value would be undefined.
      EXPECT_EQ(got.value_or("<error>"), *want) << path;
    } else {
      ASSERT_FALSE(got.has_value()) << path;
      EXPECT_EQ(got.error(), want.error()) << path;
    }
  }
}

// The root gets an ID first so that Add can be seen to clear it. The directories a and b do not
// exist beforehand, so one call has to create both and link them before c has a place.
TEST(TreeEntryTest, AddCreatesTheDirectoriesOnTheWay) {
  TreeEntry root = tree("");
  root.OID = git::ObjectID(std::string(40, '9'));
  ASSERT_FALSE(root.Add("a/b/c", blob("c")));
  EXPECT_EQ(paths(root), (std::vector<std::string>{"a", "a/b", "a/b/c"}));
  TreeEntry* a = *root.Get("a");
  TreeEntry* b = *root.Get("a/b");
  for (TreeEntry* t : {&root, a, b}) EXPECT_TRUE(t->OID.empty());
  for (TreeEntry* t : {a, b}) {
    EXPECT_EQ(t->Mode, "040000");
    EXPECT_EQ(t->Type, ObjectType::Tree);
  }
  // The blob keeps the ID it came with; the empty IDs belong to the trees above it.
  EXPECT_EQ((*root.Get("a/b/c"))->OID.String(), std::string(40, '1'));

  // Path errors leave the tree alone.
  EXPECT_EQ(root.Add("../x", blob("x")), ErrPathTraversal);
  // The path names an entry that does not exist, so a late check could leave a new ".git"
  // directory behind; the unchanged walk below rules that out.
  EXPECT_EQ(root.Add(".git/x", blob("x")), ErrDisallowedPath);
  EXPECT_EQ(paths(root), (std::vector<std::string>{"a", "a/b", "a/b/c"}));
}

TEST(TreeEntryTest, AddOverAnExistingEntry) {
  // A new root is built for every case because a copied TreeEntry shares its children, and an edit
  // inside them would show up in the next case. The entries land at indexes 0 to 4 in the order
  // added, with "first" and "last" around the candidates so that a shifted position is noticed.
  auto make = [] {
    TreeEntry root = tree("");
    EXPECT_FALSE(root.Add("first", blob("first")));
    EXPECT_FALSE(root.Add("file", blob("file")));
    EXPECT_FALSE(root.Add("dir/inner", blob("inner")));
    EXPECT_FALSE(root.Add("sub", submodule("sub")));
    EXPECT_FALSE(root.Add("last", blob("last")));
    return root;
  };
  // Neither blob nor submodule gives an ID of all f by default, so finding it at an index proves
  // that the replacement landed there.
  const TreeEntry replacement = blob("new", std::string(40, 'f'));
  struct testCase {
    std::string path;
    std::vector<AddTreeEntryOption> opts;
    Error err;
    size_t index;
  };
  // The two options are independent: permission to overwrite a file does not cover a directory,
  // nor the other way round. A submodule needs neither. The index is read only in the cases that
  // succeed.
  const std::vector<testCase> cases = {
      {"file", {}, ErrEntryExists, 1},
      {"file", {WithOverwriteFile()}, Error(), 1},
      {"file", {WithOverwriteDirectory()}, ErrEntryExists, 1},
      {"dir", {WithOverwriteFile()}, ErrEntryExists, 2},
      {"dir", {WithOverwriteDirectory()}, Error(), 2},
      {"sub", {}, Error(), 3},
      // Through entries that are no trees: nothing would hold the rest.
      {"file/below", {}, ErrEntryExists, 1},
      {"sub/below", {}, ErrEntryExists, 3},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.path);
    TreeEntry root = make();
    const std::vector<std::string> before = paths(root);
    EXPECT_EQ(root.Add(tc.path, replacement, tc.opts), tc.err);
    // Still five in each case: appending the replacement would make six, and removing the old
    // entry without putting the new one in its place would leave four.
    ASSERT_EQ(root.Entries.size(), 5u);
    if (tc.err) {
      EXPECT_EQ(paths(root), before);
      continue;
    }
    // Replaced in place; a directory with its whole subtree.
    EXPECT_EQ(root.Entries[tc.index]->OID.String(), std::string(40, 'f'));
    EXPECT_TRUE(root.Entries[tc.index]->Entries.empty());
  }
}

// The deletions build on each other. Removing a/b/c empties b and then a, so both go. Removing
// keep/y/z takes y along but stops at keep, which still holds x.
TEST(TreeEntryTest, DeleteRemovesDirectoriesLeftEmpty) {
  TreeEntry root = tree("");
  ASSERT_FALSE(root.Add("a/b/c", blob("c")));
  ASSERT_FALSE(root.Add("keep/x", blob("x")));
  ASSERT_FALSE(root.Add("keep/y/z", blob("z")));

  EXPECT_EQ(root.Delete("a/b/c"), Error());
  EXPECT_EQ(paths(root), (std::vector<std::string>{"keep", "keep/x", "keep/y", "keep/y/z"}));
  EXPECT_EQ(root.Delete("keep/y/z"), Error());
  EXPECT_EQ(paths(root), (std::vector<std::string>{"keep", "keep/x"}));
  EXPECT_EQ(root.Delete("keep/missing"), ErrEntryNotFound);
  // The path is validated before the lookup, so a leading slash gives its own error and not
  // ErrEntryNotFound, although "keep" exists.
  EXPECT_EQ(root.Delete("/keep"), ErrAbsolutePath);
  // A directory with what it holds; the root may end up empty.
  EXPECT_EQ(root.Delete("keep"), Error());
  EXPECT_TRUE(root.Entries.empty());
}

TEST(TreeEntryTest, GetAndModify) {
  TreeEntry root = tree("");
  ASSERT_FALSE(root.Add("a/x", blob("x")));
  EXPECT_EQ(*root.Get(""), &root);
  EXPECT_EQ(*root.Get("."), &root);
  EXPECT_EQ((*root.Get("a/x"))->Path, "x");
  // Get does no cleaning, so "a/" and "a//x" are not found although Add would accept such
  // spellings. "a/x/y" fails because the walk would have to pass through a blob.
  for (const char* unclean : {"a/", "/a", "a//x", "missing", "a/x/y"}) {
    auto got = root.Get(unclean);
    ASSERT_FALSE(got.has_value()) << unclean;
    EXPECT_EQ(got.error(), ErrEntryNotFound) << unclean;
  }

  // Every tree on the way is changed by Modify.
  root.OID = git::ObjectID(std::string(40, '3'));
  (*root.Get("a"))->OID = git::ObjectID(std::string(40, '4'));
  // The IDs set just above are what makes this a test: Add had left both trees with empty ones,
  // and the checks below would then pass even if Modify cleared nothing.
  EXPECT_FALSE(root.Modify("a/x", [](TreeEntry& e) {
    e.OID = git::ObjectID(std::string(40, '5'));
    return Error();
  }));
  EXPECT_TRUE(root.OID.empty());
  EXPECT_TRUE((*root.Get("a"))->OID.empty());
  EXPECT_EQ((*root.Get("a/x"))->OID.String(), std::string(40, '5'));

  const Error failure = NewError("refused");
  EXPECT_EQ(root.Modify("a/x", [&](TreeEntry&) { return failure; }), failure);
  // The callback reports success, so the error can come only from the path walk that failed to
  // find an entry for it.
  EXPECT_EQ(root.Modify("a/missing", [](TreeEntry&) { return Error(); }), ErrEntryNotFound);
}

TEST(TreeEntryTest, WalkVisitsDepthFirstAndStopsAtAnError) {
  TreeEntry root = tree("");
  ASSERT_FALSE(root.Add("a/x", blob("x")));
  ASSERT_FALSE(root.Add("b", blob("b")));
  std::vector<std::pair<std::string, std::string>> calls;
  EXPECT_FALSE(root.Walk([&](const std::string& dir, TreeEntry& e) {
    calls.emplace_back(dir, e.Path);
    return Error();
  }));
  // The directory a is reported before its child x, and b comes after the whole of a. The dir of x
  // is "a", while both top entries get the root's empty Path.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{{"", "a"}, {"a", "x"}, {"", "b"}}));

  const Error stop = NewError("stop");
  calls.clear();
  EXPECT_EQ(root.Walk([&](const std::string& dir, TreeEntry& e) {
    calls.emplace_back(dir, e.Path);
    return e.Path == "a" ? stop : Error();
  }),
            stop);
  // One call means that neither the child a/x nor the sibling b was visited: the error is looked
  // at before the walk goes down.
  EXPECT_EQ(calls.size(), 1u);
}

TEST(TreeEntryTest, Sorting) {
  // Each kind appears out of order, and blobs and trees appear twice, so the result also shows
  // stability: b1 stays before b2 and t1 before t2. The default entry is Unknown with an empty
  // name and sorts first.
  std::vector<TreeEntry> byType = {submodule("s"), blob("b1"), tree("t1"), TreeEntry{}, blob("b2"), tree("t2")};
  SortEntries(byType);
  std::vector<std::string> names;
  for (const TreeEntry& e : byType) names.push_back(e.Path);
  EXPECT_EQ(names, (std::vector<std::string>{"", "t1", "t2", "b1", "b2", "s"}));

  std::vector<std::shared_ptr<TreeEntry>> byPath;
  // The names differ right after "a", where the bytes rank "-" (0x2d), "." (0x2e), "/" (0x2f), "0"
  // (0x30). The tree "a" is compared as "a/" and so falls between "a.txt" and "a0", while the blob
  // "a" is a plain prefix of the others and comes first.
  for (const TreeEntry& e : {tree("a"), blob("a.txt"), tree("a-b"), blob("a"), submodule("a0")}) {
    byPath.push_back(std::make_shared<TreeEntry>(e));
  }
  SortTreeEntriesByPath(byPath);
  names.clear();
  // The slash is put back for trees because the blob and the tree named "a" would otherwise look
  // alike in the result.
  for (const auto& e : byPath) names.push_back(e->Type == ObjectType::Tree ? e->Path + "/" : e->Path);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a-b/", "a.txt", "a/", "a0"}));
}

// Trees of a real repository, written back with Git.
class TreeWriteTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Order matters here: the repository must exist before the import, and the submodule's ID must
  // be known before the script that contains it. The storage name and relative path in the message
  // have to lead to the same directory as path_, which the tests hand to Git directly.
  void SetUp() override {
    std::tie(ctx_, cancel_) = WithCancel(Context());
    storage_ = dir_.Mkdir("storage");
    path_ = storage_ + "/repo.git";
    ASSERT_TRUE(testhelper::Run({testhelper::GitPath(), "init", "-q", "--bare", "--object-format=" + GetParam(), path_}));
    hash_ = GetParam() == "sha1" ? git::ObjectHashSHA1 : git::ObjectHashSHA256;
    // Hashing a word gives an ID of the right length for either format. No commit with that ID is
    // imported; Git records a submodule entry without needing the object.
    submodule_ = hash_.HashData("submodule").String();
    // a, a.txt, a-b and a submodule: names whose order in a tree depends on
    // whether they are trees.
    const std::string script =
        "blob\nmark :1\ndata 2\nx\n\nblob\nmark :2\ndata 2\ny\n\n"
        "commit refs/heads/main\ncommitter C <c@example.com> 1600000000 +0000\ndata 2\nm\n"
        "M 100644 :1 a/x\nM 100644 :1 a.txt\nM 100755 :2 a-b/y\nM 100644 :2 a-b/deeper/z\nM 120000 :1 link\n"
        "M 160000 " + submodule_ + " sub\nM 100644 :2 a0\n\n";
    // Each "data 2" in the script counts the payload bytes, a letter and its newline, so changing
    // a payload means changing its count.
    ASSERT_FALSE(testhelper::FastImport(path_, script));
    config::Cfg cfg;
    cfg.storage = {{"default", storage_}};
    auto factory = gitcmdtest::NewCommandFactory(cfg, dir_.Mkdir("factory"));
    ASSERT_TRUE(factory.has_value()) << factory.error().Message();
    ::ostrel::Repository message;
    message.set_storage_name("default");
    message.set_relative_path("repo.git");
    executor_ = std::make_unique<gitcmdtest::Repository>(*factory, message, path_);
    // Tests that count commands pass recorder_; calls made with executor_ directly, such as the
    // listing in readRoot, stay out of the count.
    recorder_ = std::make_unique<gitcmdtest::RecordingExecutor>(*executor_);
  }
  void TearDown() override { cancel_(); }

  std::string rev(const std::string& r) {
    auto out = testhelper::Run({testhelper::GitPath(), "-C", path_, "rev-parse", r});
    EXPECT_TRUE(out.has_value());
    // rev-parse ends its output with a newline, which is cut off so that the result can serve as
    // an ID or be compared with one.
    return out ? out->substr(0, out->size() - 1) : "";
  }

  // The whole tree of main, read recursively.
  TreeEntry readRoot() {
    TreeEntry root = tree("");
    // populate lists by OID and fails without one, so it is set first. "^{tree}" peels the commit
    // to its tree, which makes this the ID a rewrite of the same content must reach.
    root.OID = git::ObjectID(rev("main^{tree}"));
    Error err = root.populate(ctx_, *executor_);
    EXPECT_FALSE(err) << err.Message();
    return root;
  }

  // Members are destroyed in reverse order, so the temporary directory, declared first, outlives
  // the executors, and recorder_ goes before the executor_ it was built on.
  testhelper::TempDir dir_;
  std::string storage_, path_, submodule_;
  git::ObjectHash hash_;
  std::unique_ptr<gitcmdtest::Repository> executor_;
  std::unique_ptr<gitcmdtest::RecordingExecutor> recorder_;
  Context ctx_;
  CancelFunc cancel_;
};

TEST_P(TreeWriteTest, RebuildsTreesByteForByte) {
  TreeEntry root = readRoot();
  // Kept as a copy, because the root's own ID is cleared before writing.
  const git::ObjectID original = root.OID;
  EXPECT_EQ(paths(root), (std::vector<std::string>{"a-b", "a-b/deeper", "a-b/deeper/z", "a-b/y", "a.txt", "a", "a/x",
                                                   "a0", "link", "sub"}));
  EXPECT_EQ((*root.Get("sub"))->Type, ObjectType::Submodule);
  EXPECT_EQ((*root.Get("sub"))->OID.String(), submodule_);
  EXPECT_EQ((*root.Get("a-b/y"))->Mode, "100755");

  // Every tree changed, and each list shuffled: Write puts them back in
  // Git's order and gets the same IDs.
  ASSERT_FALSE(root.Walk([](const std::string&, TreeEntry& e) {
    // Changing e.Entries here is fine for the walk: it is still iterating over the list that holds
    // e and goes into e's children only after the callback returns.
    if (e.Type == ObjectType::Tree) {
      e.OID = git::ObjectID();
      std::reverse(e.Entries.begin(), e.Entries.end());
    }
    return Error();
  }));
  // Walk reports entries below the root but not the root itself, so it is cleared and reversed
  // separately. If it kept its ID, Write would do nothing at all.
  root.OID = git::ObjectID();
  std::reverse(root.Entries.begin(), root.Entries.end());
  ASSERT_FALSE(root.Write(ctx_, *recorder_));
  EXPECT_EQ(root.OID, original);
  EXPECT_EQ((*root.Get("a-b/deeper"))->OID.String(), rev("main:a-b/deeper"));
  // The four are the root, a-b, a-b/deeper and a. Blobs and the submodule are only named by the
  // trees, not written.
  EXPECT_EQ(recorder_->Commands().size(), 4u) << "one hash-object per changed tree";
  EXPECT_EQ(recorder_->Commands()[0],
            (std::vector<std::string>{"hash-object", "-t", "tree", "-w", "--stdin", "--end-of-options"}));

  // Written trees are left alone; an edit rewrites only the trees on its
  // path.
  ASSERT_FALSE(root.Write(ctx_, *recorder_));
  EXPECT_EQ(recorder_->Commands().size(), 4u);
  ASSERT_FALSE(root.Add("a-b/deeper/new", blob("new", rev("main:a.txt"))));
  ASSERT_FALSE(root.Write(ctx_, *recorder_));
  // Three more than before: a-b/deeper, a-b and the root. The tree a is off the edited path and
  // keeps its ID.
  EXPECT_EQ(recorder_->Commands().size(), 7u);
  EXPECT_EQ(testhelper::Run({testhelper::GitPath(), "-C", path_, "ls-tree", "-r", "--name-only", root.OID.String()})
                .value_or(""),
            "a-b/deeper/new\na-b/deeper/z\na-b/y\na.txt\na/x\na0\nlink\nsub\n");
}

TEST_P(TreeWriteTest, WriteOrdersEntriesAndLeavesThemSo) {
  TreeEntry root = tree("");
  // A blob of this repository supplies the ID, since the 40-digit default of blob() would be too
  // short for a SHA-256 tree.
  const std::string x = rev("main:a.txt");
  ASSERT_FALSE(root.Add("b", blob("b", x)));
  ASSERT_FALSE(root.Add("a.txt", blob("a.txt", x)));
  ASSERT_FALSE(root.Add("a/inner", blob("inner", x)));
  ASSERT_FALSE(root.Write(ctx_, *executor_));
  std::vector<std::string> order;
  for (const auto& e : root.Entries) order.push_back(e->Path);
  // Added as b, a.txt, a, the entries come out sorted in root.Entries itself, not just in the
  // object. "a.txt" precedes the tree "a" because "." sorts below "/".
  EXPECT_EQ(order, (std::vector<std::string>{"a.txt", "a", "b"}));
  auto listed = testhelper::Run({testhelper::GitPath(), "-C", path_, "cat-file", "-p", root.OID.String()});
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->find("100644 blob " + x + "\ta.txt\n040000 tree ") == 0) << *listed;

  // An ID that is no hexadecimal stops before Git runs.
  TreeEntry bad = tree("");
  // Add accepts the malformed ID without looking at it; the failure appears only when the tree is
  // encoded for writing.
  ASSERT_FALSE(bad.Add("f", blob("f", "xyz")));
  EXPECT_TRUE(bad.Write(ctx_, *recorder_).Message().starts_with("writing tree: ")) << bad.Write(ctx_, *recorder_).Message();
  EXPECT_TRUE(recorder_->Commands().empty());
}

TEST_P(TreeWriteTest, ListingFailures) {
  Result<std::vector<std::shared_ptr<TreeEntry>>> listed = listEntries(ctx_, *executor_, "does-not-exist", "", false);
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().Message().starts_with("waiting for git-ls-tree: exit status 128")) << listed.error().Message();
  EXPECT_TRUE(structerr::ExtractMetadata(listed.error()).at("stderr").as_string().starts_with("fatal: "));

  // A revision with a leading dash could be taken for an option. The "spawning" prefix, unlike
  // "waiting" above, shows that it is refused before Git starts.
  listed = listEntries(ctx_, *executor_, "-main", "", false);
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().Message().starts_with("spawning git-ls-tree: positional arg")) << listed.error().Message();

  // One level, with a relative path.
  listed = listEntries(ctx_, *executor_, "main", "a-b", false);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  // Names are relative to the listed tree, not to the root of main: "deeper", not "a-b/deeper".
  EXPECT_EQ((*listed)[0]->Path, "deeper");
  EXPECT_EQ((*listed)[1]->Path, "y");

  TreeEntry noOID = tree("");
  EXPECT_EQ(noOID.populate(ctx_, *executor_).Message(), "oid is empty");
}

// The parameter goes into --object-format as it is and also selects hash_, so a value must be a
// format name Git knows.
INSTANTIATE_TEST_SUITE_P(Formats, TreeWriteTest, ::testing::Values("sha1", "sha256"));

// Trees read through a repository handle.
class ReadTreeTest : public testrepo::RepoTest {
 protected:
  void SetUp() override {
    // The base fixture comes first: hash() and path_ are used right after it. The script adds two
    // branches to the base's repository; "empty" has no file lines, so its commit points at the
    // empty tree.
    RepoTest::SetUp();
    submodule_ = hash().HashData("submodule").String();
    ASSERT_FALSE(testhelper::FastImport(
        path_, "blob\nmark :1\ndata 2\nx\n\n"
               "commit refs/heads/tree\ncommitter C <c@example.com> 1600000000 +0000\ndata 2\nm\n"
               "M 100644 :1 a/x\nM 100644 :1 a.txt\nM 100644 :1 a-b/deeper/y\nM 160000 " + submodule_ + " sub\n\n"
               "commit refs/heads/empty\ncommitter C <c@example.com> 1600000000 +0000\ndata 2\nm\n\n"));
  }

  // Lists the top level only, in the order read, so that a one-level tree and a whole one can be
  // checked alike.
  std::vector<std::string> names(const TreeEntry& root) {
    std::vector<std::string> out;
    for (const auto& e : root.Entries) out.push_back(e->Path);
    return out;
  }

  std::string submodule_;
};

TEST_P(ReadTreeTest, OneLevelOrWhole) {
  Result<TreeEntry> oneLevel = repo_->ReadTree(ctx_, git::Revision("tree"));
  ASSERT_TRUE(oneLevel.has_value()) << oneLevel.error().Message();
  EXPECT_EQ(oneLevel->OID.String(), resolve("tree^{tree}"));
  EXPECT_EQ(oneLevel->Mode, "040000");
  EXPECT_EQ(oneLevel->Path, "");
  EXPECT_EQ(names(*oneLevel), (std::vector<std::string>{"a-b", "a.txt", "a", "sub"}));
  // Subtrees come with their IDs and without their entries.
  EXPECT_EQ((*oneLevel->Get("a"))->OID.String(), resolve("tree:a"));
  // The repository does have a/x. In a tree read one level deep ErrEntryNotFound may only mean
  // that the subtree was not loaded.
  EXPECT_EQ(oneLevel->Get("a/x").error(), ErrEntryNotFound);
  EXPECT_EQ((*oneLevel->Get("sub"))->Type, ObjectType::Submodule);

  Result<TreeEntry> whole = repo_->ReadTree(ctx_, git::Revision("tree"), {WithRecursive()});
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  std::vector<std::string> all;
  ASSERT_FALSE(whole->Walk([&](const std::string& dir, TreeEntry& e) {
    // An entry read from Git has its ID set; an empty one would mark a change and make a later
    // Write produce objects for an untouched tree.
    EXPECT_FALSE(e.OID.empty());
    all.push_back(filepath::Join(dir, e.Path));
    return Error();
  }));
  EXPECT_EQ(all, (std::vector<std::string>{"a-b", "a-b/deeper", "a-b/deeper/y", "a.txt", "a", "a/x", "sub"}));

  // The result is rooted at the subtree: it carries the ID of a-b, and its entries are named from
  // there.
  Result<TreeEntry> below = repo_->ReadTree(ctx_, git::Revision("tree"), {WithRelativePath("a-b")});
  ASSERT_TRUE(below.has_value()) << below.error().Message();
  EXPECT_EQ(below->OID.String(), resolve("tree:a-b"));
  EXPECT_EQ(names(*below), (std::vector<std::string>{"deeper"}));
  Result<TreeEntry> dot = repo_->ReadTree(ctx_, git::Revision("tree"), {WithRelativePath("."), WithRecursive()});
  ASSERT_TRUE(dot.has_value());
  EXPECT_EQ(dot->OID, whole->OID);

  Result<TreeEntry> empty = repo_->ReadTree(ctx_, git::Revision("empty"), {WithRecursive()});
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_TRUE(empty->Entries.empty());
  EXPECT_EQ(empty->OID, hash().EmptyTreeOID);
}

TEST_P(ReadTreeTest, Failures) {
  Result<TreeEntry> file = repo_->ReadTree(ctx_, git::Revision("tree"), {WithRelativePath("a.txt")});
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), ErrNotTreeish);

  // The path resolves to an ID, but no object with that ID was imported, so the failure comes when
  // reading it. The next case fails one step earlier, because "nothing" resolves to no ID; the two
  // message prefixes tell the steps apart.
  Result<TreeEntry> submodule = repo_->ReadTree(ctx_, git::Revision("tree"), {WithRelativePath("sub")});
  ASSERT_FALSE(submodule.has_value());
  EXPECT_EQ(submodule.error().Message(), "reading resolved revision: invalid object name");
  EXPECT_TRUE(Is(submodule.error(), ErrTreeNotExist));

  Result<TreeEntry> missing = repo_->ReadTree(ctx_, git::Revision("tree"), {WithRelativePath("nothing")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("getting revision: ")) << missing.error().Message();
  EXPECT_TRUE(Is(missing.error(), git::ErrReferenceNotFound)) << missing.error().Message();
}

// The repository's long-lived cat-file process answers each read anew: a
// branch moved since the last read, as a loose reference and once packed,
// names its new tree, and a deleted one names none.
TEST_P(ReadTreeTest, FollowsMovedReferences) {
  Result<TreeEntry> before = repo_->ReadTree(ctx_, git::Revision("tree"), {WithRecursive()});
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  EXPECT_EQ(before->OID.String(), resolve("tree^{tree}"));

  // The read above comes first on purpose: an answer remembered from it would now give the old
  // tree.
  testrepo::git({"-C", path_, "update-ref", "refs/heads/tree", resolve("empty")});
  Result<TreeEntry> moved = repo_->ReadTree(ctx_, git::Revision("tree"), {WithRecursive()});
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(moved->OID, hash().EmptyTreeOID);
  EXPECT_TRUE(moved->Entries.empty());

  testrepo::git({"-C", path_, "pack-refs", "--all"});
  // With the branch already packed, this update writes a loose reference that overrides the packed
  // one. The second pack-refs then moves the new value into the packed file, so the following read
  // has to notice that the file changed.
  testrepo::git({"-C", path_, "update-ref", "refs/heads/tree", commit_});
  testrepo::git({"-C", path_, "pack-refs", "--all"});
  Result<TreeEntry> packed = repo_->ReadTree(ctx_, git::Revision("tree"));
  ASSERT_TRUE(packed.has_value()) << packed.error().Message();
  EXPECT_EQ(packed->OID.String(), tree_);
  EXPECT_EQ(names(*packed), (std::vector<std::string>{"file"}));
  Result<TreeEntry> file = repo_->ReadTree(ctx_, git::Revision("tree"), {WithRelativePath("file")});
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), ErrNotTreeish);

  testrepo::git({"-C", path_, "update-ref", "-d", "refs/heads/tree"});
  Result<TreeEntry> deleted = repo_->ReadTree(ctx_, git::Revision("tree"));
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(Is(deleted.error(), git::ErrReferenceNotFound)) << deleted.error().Message();
}

// A tree object written byte for byte: entries "<mode> <name>" and the
// entry's hexadecimal object ID, raw.
std::string rawTree(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string raw;
  for (const auto& [modeAndName, hex] : entries) {
    raw += modeAndName;
    // Appended as a character: the string literal "\0" would count as empty and add nothing.
    raw += '\0';
    // Two hexadecimal digits make one byte, so "aa" becomes 0xaa and 40 digits become the 20 bytes
    // of a SHA-1 ID.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return raw;
}

// What the decoder leaves to Git's listing: it takes nothing of an object
// it declines, and keeps what the list held before.
TEST(DecodeTreeObjectTest, DeclinesWhatGitWouldNotListPlainly) {
  const std::string id(40, 'a');
  const std::string good = rawTree({{"100644 f", id}});
  // The good entry has 29 bytes: 8 for "100644 f", the NUL and 20 for the ID. The case without a
  // NUL has the same length but an "x" at offset 8, so it fails on that byte and not on size. In
  // the last case the first entry decodes and must be taken back when the second fails.
  const struct {
    const char* name;
    std::string raw;
  } cases[] = {
      {"ID cut short", good.substr(0, good.size() - 1)},
      {"no NUL after the name", "100644 f" + std::string(21, 'x')},
      {"empty mode", rawTree({{" f", id}})},
      {"mode no octal number", rawTree({{"100648 f", id}})},
      {"mode too long for 32 bits", rawTree({{"777777777777 f", id}})},
      {"empty name", rawTree({{"100644 ", id}})},
      {"name with a slash", rawTree({{"100644 a/b", id}})},
      {"second entry broken", good + rawTree({{"10x644 g", id}})},
  };
  for (const auto& c : cases) {
    // One entry is there beforehand, so the size check catches both a leftover of the declined
    // object and the loss of what the caller had.
    std::vector<std::shared_ptr<TreeEntry>> entries = {std::make_shared<TreeEntry>()};
    EXPECT_FALSE(DecodeTreeObject(c.raw, git::ObjectHashSHA1, entries)) << c.name;
    EXPECT_EQ(entries.size(), 1u) << c.name;
  }

  std::vector<std::shared_ptr<TreeEntry>> entries;
  // No bytes at all is a valid object, the empty tree, and differs from a declined one by the
  // return value.
  ASSERT_TRUE(DecodeTreeObject("", git::ObjectHashSHA1, entries));
  EXPECT_TRUE(entries.empty());
  ASSERT_TRUE(DecodeTreeObject(good + rawTree({{"40000 d", std::string(40, 'b')}}), git::ObjectHashSHA1, entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->Mode, "100644");
  EXPECT_EQ(entries[0]->OID.String(), id);
  EXPECT_EQ(entries[1]->Mode, "040000");
  EXPECT_EQ(entries[1]->Type, ObjectType::Tree);
  EXPECT_EQ(entries[1]->Path, "d");
  // A SHA-1 object read as SHA-256 is cut short.
  EXPECT_FALSE(DecodeTreeObject(good, git::ObjectHashSHA256, entries));
}

// The whole tree as Git lists it, whatever modes its objects store: files
// of any permission bits as 100644 or 100755, a tree's "40000" as 040000,
// an unknown mode as a submodule, each tree before what it holds. A tree
// that cannot be read whole is Git's listing's failure.
TEST_P(ReadTreeTest, WholeTreeAsGitListsIt) {
  const std::string blob = resolve("tree:a.txt");
  // --literally makes hash-object store the bytes without checking their format, which the unusual
  // modes below need.
  auto writeTree = [&](const std::string& raw) {
    return gitWithInput({"-C", path_, "hash-object", "-t", "tree", "-w", "--literally", "--stdin"}, raw);
  };
  const std::string inner =
      writeTree(rawTree({{"100664 odd", blob}, {"100775 run", blob}, {"120000 link", blob}, {"100644 plain", blob}}));
  // The tree inner is used twice, so the same object has to be expanded under both dir and zdir.
  // "strange" has a mode of no known kind and an ID the repository lacks; listed as a submodule,
  // it is never opened.
  const std::string root = writeTree(rawTree({{"100644 a.txt", blob},
                                              {"40000 dir", inner},
                                              {"160000 sub", submodule_},
                                              {"140000 strange", submodule_},
                                              {"40000 zdir", inner}}));

  Result<TreeEntry> whole = repo_->ReadTree(ctx_, git::Revision(root), {WithRecursive()});
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  std::string listed;
  ASSERT_FALSE(whole->Walk([&](const std::string& dir, TreeEntry& e) {
    const char* type = e.Type == ObjectType::Tree ? "tree" : e.Type == ObjectType::Blob ? "blob" : "commit";
    listed += e.Mode + " " + type + " " + e.OID.String() + "\t" + filepath::Join(dir, e.Path) + "\n";
    return Error();
  }));
  // Comparing with Git's full text covers order, modes, types and IDs at once; the two checks
  // after it pin 100664 to 100644 and 100775 to 100755.
  EXPECT_EQ(listed, testrepo::git({"-C", path_, "ls-tree", "-r", "-t", root}) + "\n");
  EXPECT_NE(listed.find("100644 blob " + blob + "\tdir/odd\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("100755 blob " + blob + "\tzdir/run\n"), std::string::npos) << listed;

  // A subtree the repository lacks.
  const std::string broken = writeTree(rawTree({{"100644 a.txt", blob}, {"40000 gone", hash().HashData("gone").String()}}));
  // The root itself reads well and only the subtree is absent. The message prefix shows that the
  // error is the one from Git's listing, with no partial tree returned.
  Result<TreeEntry> failed = repo_->ReadTree(ctx_, git::Revision(broken), {WithRecursive()});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with("waiting for git-ls-tree: exit status ")) << failed.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Formats, ReadTreeTest, ::testing::Values("sha1", "sha256"), testrepo::FormatName);

}  // namespace
}  // namespace ostrel::localrepo
