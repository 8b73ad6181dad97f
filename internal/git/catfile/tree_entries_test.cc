/*
 * Runs TreeEntries and TreeEntryFinder against a real repository in both object formats, and feeds
 * extractEntryInfoFromTreeData hand-made bytes. The fixture creates the repository and then one
 * reader, whose lookup counter lets a test tell how many trees were fetched, not just what came
 * back. Expected object IDs come from the repository or from Git itself, so the same expectations
 * hold for SHA-1 and SHA-256. The malformed-tree tests need no repository, as the decoder takes
 * any Reader.
 */
#include "internal/git/catfile/tree_entries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "internal/git/catfile/process_reader.h"
#include "internal/git/catfile/testrepo_test.h"

namespace ostrel::catfile {
namespace {

using namespace std::string_literals;

using Entry = std::tuple<std::string, TreeEntry::EntryType, int32_t, std::string>;  // path, type, mode, oid

// Flattens the entries into tuples so that one EXPECT_EQ compares a whole listing, order included.
// The commit_oid is checked here because it is the same for the full list: the revision string as
// the caller gave it, "main" staying "main".
std::vector<Entry> entries(const std::vector<TreeEntry>& list, const std::string& revision) {
  std::vector<Entry> out;
  for (const TreeEntry& e : list) {
    EXPECT_EQ(e.commit_oid(), revision);
    out.emplace_back(e.path(), e.type(), e.mode(), e.oid());
  }
  return out;
}

class TreeEntriesTest : public testrepo::RepoTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The order matters: the base set-up comes first, then the repository in the format under test,
  // and only then the reader, which is built on the executor.
  void SetUp() override {
    RepoTest::SetUp();
    CreateRepo(GetParam());
    auto reader = newObjectReader(ctx_, *executor_, counter_);
    ASSERT_TRUE(reader.has_value()) << reader.error().Message();
    reader_ = *reader;
  }

  // Counts lookups labelled as trees only, so other object types the reader fetches on the way do
  // not disturb the numbers.
  double treesRead() { return testrepo::MetricValue(counter_->Collect(), "lookups", {{"type", "tree"}}); }

  std::shared_ptr<CounterVec> counter_ = std::make_shared<CounterVec>("lookups", "lookups", ::prometheus::Labels{});
  std::shared_ptr<objectReader> reader_;
};

INSTANTIATE_TEST_SUITE_P(Formats, TreeEntriesTest, ::testing::Values("sha1", "sha256"));

TEST_P(TreeEntriesTest, ListsOneDirectory) {
  // Asked of Git at run time, since a tree's ID depends on the object format.
  const std::string dirTree = testrepo::git({"-C", repo_.path, "rev-parse", "HEAD:dir"});
  const std::string mailmap = testrepo::git({"-C", repo_.path, "rev-parse", "HEAD:.mailmap"});
  const std::vector<Entry> root = {
      {".mailmap", TreeEntry::BLOB, 0100644, mailmap},
      {"dir", TreeEntry::TREE, 040000, dirTree},
      {"empty", TreeEntry::BLOB, 0100644, repo_.emptyBlob},
      {"sub", TreeEntry::COMMIT, 0160000, repo_.submodule},
  };
  for (const char* path : {"", "."}) {
    auto listed = TreeEntries(ctx_, *reader_, "main", path);
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    EXPECT_EQ(entries(*listed, "main"), root) << path;
  }
  // A full commit ID works as the revision too, and the entry's path comes back as "dir/file", not
  // the bare name "file".
  auto dir = TreeEntries(ctx_, *reader_, repo_.commit, "dir");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(entries(*dir, repo_.commit), (std::vector<Entry>{{"dir/file", TreeEntry::BLOB, 0100644, repo_.blob}}));
  // A clean reader shows that the trees were consumed to their end, so the reader can serve
  // another request.
  EXPECT_FALSE(cacheableAccess::isDirty(*reader_));
}

TEST_P(TreeEntriesTest, PathsThatNameNoTreeGiveNothing) {
  // Compared with the count after the loop: none of these paths may cost a tree lookup.
  // "dir/../../dir" belongs with the outside paths, because its second ".." climbs above the root.
  const double before = treesRead();
  for (const char* path : {"dir/file", "missing", "sub", "..", "../dir", "dir/../../dir"}) {
    auto listed = TreeEntries(ctx_, *reader_, "main", path);
    ASSERT_TRUE(listed.has_value()) << path << ": " << listed.error().Message();
    EXPECT_TRUE(listed->empty()) << path;
    EXPECT_FALSE(cacheableAccess::isDirty(*reader_)) << path;
  }
  EXPECT_EQ(treesRead(), before);
  auto missingRevision = TreeEntries(ctx_, *reader_, "no-such-branch", "");
  ASSERT_TRUE(missingRevision.has_value());
  EXPECT_TRUE(missingRevision->empty());
}

TEST_P(TreeEntriesTest, FinderReadsEachDirectoryOnce) {
  TreeEntryFinder finder = NewTreeEntryFinder(*reader_);
  // Looking up a file lists its parent directory, so this costs one tree read, of "dir".
  auto file = finder.FindByRevisionAndPath(ctx_, "main", "dir/file");
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  ASSERT_TRUE(file->has_value());
  EXPECT_EQ((*file)->oid(), repo_.blob);
  EXPECT_EQ(treesRead(), 1);

  // Both paths have "dir" in front, yet neither equals an entry's path: "dir/file/" differs from
  // "dir/file" by its slash. The final count of 2 proves that these misses fetched no further
  // tree.
  for (const char* path : {"dir/other", "dir/file/"}) {
    auto none = finder.FindByRevisionAndPath(ctx_, "main", path);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value()) << path;
  }
  auto rootEntry = finder.FindByRevisionAndPath(ctx_, "main", "sub");
  // Two layers are checked: the Result for an error, then the optional for a match.
  ASSERT_TRUE(rootEntry.has_value() && rootEntry->has_value());
  EXPECT_EQ((*rootEntry)->type(), TreeEntry::COMMIT);
  // "dir" once, the root once.
  EXPECT_EQ(treesRead(), 2);
}

TEST(ExtractEntryInfoTest, MalformedTrees) {
  const std::string oid(20, '\x11');
  // The s suffix keeps the NUL inside the string; a plain literal would end there. The entry is 9
  // bytes of header plus 20 of object ID.
  const std::string entry = "100644 a\0"s + oid;
  // Content may end cleanly between entries or within a mode, which keeps the entries decoded so
  // far. Ending later is an error: after "b" the NUL is missing, and substr(5) leaves 15 of the 20
  // ID bytes. "9" fails because modes are octal.
  const struct {
    std::string content;
    size_t entries;
    std::string error;
  } cases[] = {
      {entry + entry, 2, ""},
      {entry + "1006", 1, ""},  // ends within a mode
      {entry + "100644 b", 1, "read entry path: EOF"},
      {entry + "100644 b\0"s + oid.substr(5), 1, "read entry oid: unexpected EOF"},
      {" a\0"s + oid, 0, "read entry mode: empty mode"},
      {"100644 \0"s + oid, 0, "read entry path: empty path"},
      {"9 a\0"s + oid, 0, R"(new entry info: parse mode: parsing "9": invalid syntax)"},
  };
  for (const auto& c : cases) {
    StringReader r(c.content);
    auto decoded = extractEntryInfoFromTreeData(git::ObjectHashSHA1, r, "rev", "root", "tree-id");
    if (c.error.empty()) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
      EXPECT_EQ(decoded->size(), c.entries);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().Message(), c.error);
    }
  }
  // The content is well formed here, so the error can only come from the empty tree ID.
  StringReader r(entry);
  EXPECT_EQ(extractEntryInfoFromTreeData(git::ObjectHashSHA1, r, "rev", "", "").error().Message(), "empty tree oid");
}

}  // namespace
}  // namespace ostrel::catfile
