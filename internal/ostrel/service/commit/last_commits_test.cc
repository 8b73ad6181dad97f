/*
 * Tests the calls that find the last commit for a path or a directory window, and the failure of a
 * file listing that breaks off. The fixture spreads files over eight commits, and the expected
 * commit IDs come from running git log on the same repository, so no ID is written down here.
 * Windows are checked against a hand-made list in the order the server must use. The last test
 * adds a damaged tree to the repository by hand.
 */
#include "internal/ostrel/service/commit/testserver_test.h"

namespace ostrel::service::commit {
namespace {

// A repository "last.git" whose main has a directory "w" of 25 files
// (w/f00 ... w/f24) and three directories (w/d0 ... w/d2), made over eight
// commits so that the files have different last commits, and at the root
// a file "g*" (first commit) and a file "ga" (sixth commit).
class LastCommitsTest : public CommitServiceTest {
 protected:
  void SetUp() override {
    CommitServiceTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string work = dir_.Mkdir("last-work");
    git(work, {"init", "-q", "-b", "main"});
    for (int round = 0; round < 8; ++round) {
      // Each file is written in exactly one round, the remainder of its number divided by 8. Round
      // 3 writes f03, f11 and f19, and round 0 writes f00, f08, f16 and f24. Every round thus has
      // something to commit.
      for (int i = round; i < 25; i += 8) {
        char name[16];
        // Two digits keep the order by name equal to the order by number, so f02 comes before f10.
        std::snprintf(name, sizeof name, "w/f%02d", i);
        dir_.Write("last-work/" + std::string(name), "round " + std::to_string(round) + "\n");
      }
      if (round < 3) dir_.Write("last-work/w/d" + std::to_string(round) + "/x", "x\n");
      // The asterisk is part of the file name. Together with "ga" it makes a literal and a glob
      // reading of "g*" give different commits.
      if (round == 0) dir_.Write("last-work/g*", "glob\n");
      if (round == 5) dir_.Write("last-work/ga", "ga\n");
      git(work, {"add", "-A"});
      git(work, {"commit", "-q", "-m", "round " + std::to_string(round)});
    }
    path_ = storage_ + "/last.git";
    git(dir_.path(), {"clone", "-q", "--bare", work, path_});
  }

  // The reference answer, taken from git log itself. The "--" keeps a path from being read as a
  // revision, and the path may carry pathspec magic such as ":(literal)".
  std::string lastCommit(const std::string& path, const std::string& revision = "main") {
    return git(path_, {"log", "-1", "--format=%H", revision, "--", path});
  }

  std::string path_;
};

TEST_P(LastCommitsTest, LastCommitForPath) {
  struct Case {
    std::string path;
    bool literal;
    std::string logPath;  // what git log is asked about
  };
  // The path sent and the path given to git log differ where the server has to translate: the root
  // becomes ".", and the literal flag becomes ":(literal)". Without the flag "g*" must give the
  // commit of "ga".
  const std::vector<Case> cases = {
      {"", false, "."},           {"/", false, "."},          {"w/f03", false, "w/f03"},
      {"w/d1", false, "w/d1"},    {"w/../ga", false, "ga"},   {"g*", false, "g*"},
      {"g*", true, ":(literal)g*"},
  };
  for (const Case& tc : cases) {
    LastCommitForPathRequest req;
    *req.mutable_repository() = repo("last.git");
    req.set_revision("main");
    req.set_path(tc.path);
    req.set_literal_pathspec(tc.literal);
    auto got = client_->LastCommitForPath(ctx(), req);
    ASSERT_TRUE(got) << tc.path << ": " << got.error().Message();
    EXPECT_EQ(got->commit().id(), lastCommit(tc.logPath)) << tc.path << " literal=" << tc.literal;
  }
  // As a glob, "g*" also matches "ga", changed later.
  EXPECT_NE(lastCommit("g*"), lastCommit(":(literal)g*"));

  // One name does not exist, the other goes back further than the eight commits. Both are a
  // success without a commit.
  for (const std::string& revision : {std::string("nosuch"), std::string("main~100")}) {
    LastCommitForPathRequest req;
    *req.mutable_repository() = repo("last.git");
    req.set_revision(revision);
    req.set_path("ga");
    auto got = client_->LastCommitForPath(ctx(), req);
    ASSERT_TRUE(got) << revision << ": " << got.error().Message();
    EXPECT_FALSE(got->has_commit()) << revision;
  }
  LastCommitForPathRequest untouched;
  *untouched.mutable_repository() = repo("last.git");
  untouched.set_revision("main");
  // The revision is good but no commit ever touched this path, which must look the same as an
  // unknown revision.
  untouched.set_path("never/was");
  auto none = client_->LastCommitForPath(ctx(), untouched);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_commit());

  for (const auto& [path, message] : {std::pair<std::string, std::string>{"/ga", "path is an absolute path"},
                                      {"..", "path escapes repository"},
                                      {"w/../../ga", "path escapes repository"}}) {
    LastCommitForPathRequest req;
    *req.mutable_repository() = repo("last.git");
    req.set_revision("main");
    req.set_path(path);
    auto got = client_->LastCommitForPath(ctx(), req);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(status::Code(got.error()), codes::InvalidArgument) << path;
    // The description must match in full, so the wrapping as InvalidArgument may not add text of
    // its own.
    EXPECT_EQ(Desc(got.error()), message) << path;
  }
}

TEST_P(LastCommitsTest, ListLastCommitsForTreeWindows) {
  // The listing of w, trees first, as the window counts it.
  std::vector<std::string> order = {"w/d0", "w/d1", "w/d2"};
  // Together with the three directories this makes 28 entries, with the files at the indexes 3 to
  // 27.
  for (int i = 0; i < 25; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "w/f%02d", i);
    order.push_back(name);
  }
  struct Case {
    std::string name;
    int32_t offset, limit;
    // The number of items in each response, in order. An empty list means that no response arrives
    // at all, not an empty one.
    std::vector<size_t> batches;
    size_t first;  // index in order of the first item
  };
  // Offset 3 skips the directories and yields the 25 files. Offset 2 with limit 2 yields w/d2 and
  // w/f00, so the window counts directories and files in one sequence.
  const std::vector<Case> cases = {
      {"files only", 3, 25, {10, 10, 5}, 3},
      {"tail", 23, 10, {5}, 23},
      {"spanning directories and files", 2, 2, {2}, 2},
      {"at the end", 28, 10, {}, 0},
      {"limit 0", 0, 0, {}, 0},
  };
  for (const Case& tc : cases) {
    ListLastCommitsForTreeRequest req;
    *req.mutable_repository() = repo("last.git");
    req.set_revision("main");
    // The trailing slash asks for the contents of w instead of the entry w.
    req.set_path("w/");
    req.set_offset(tc.offset);
    req.set_limit(tc.limit);
    auto got = drain(client_->ListLastCommitsForTree(ctx(), req));
    ASSERT_TRUE(got) << tc.name << ": " << got.error().Message();
    std::vector<size_t> sizes;
    // Runs on across responses, so an item lost or repeated between two batches shifts all later
    // comparisons.
    size_t at = tc.first;
    for (const ListLastCommitsForTreeResponse& r : *got) {
      sizes.push_back(static_cast<size_t>(r.commits_size()));
      for (const auto& item : r.commits()) {
        ASSERT_LT(at, order.size()) << tc.name;
        EXPECT_EQ(item.path_bytes(), order[at]) << tc.name;
        EXPECT_EQ(item.commit().id(), lastCommit(order[at])) << tc.name << " " << order[at];
        ++at;
      }
    }
    // Also catches items that are missing at the end, which the loop above cannot notice.
    EXPECT_EQ(sizes, tc.batches) << tc.name;
  }

  for (const auto& [offset, limit, message] :
       {std::tuple<int32_t, int32_t, std::string>{-1, 1, "offset negative"}, {0, -1, "limit negative"}}) {
    ListLastCommitsForTreeRequest req;
    *req.mutable_repository() = repo("last.git");
    req.set_revision("main");
    req.set_offset(offset);
    req.set_limit(limit);
    auto got = drain(client_->ListLastCommitsForTree(ctx(), req));
    ASSERT_FALSE(got) << message;
    EXPECT_EQ(status::Code(got.error()), codes::InvalidArgument);
    EXPECT_EQ(Desc(got.error()), message);
  }
}

TEST_P(LastCommitsTest, ListFilesFailsWhenTheListingBreaks) {
  // A root tree naming a subtree the repository lacks: the revision
  // resolves, and ls-tree fails once it reaches the missing tree.
  const std::string blob = git(path_, {"rev-parse", "main:ga"});
  // Tree objects store IDs as raw bytes, so the 40 hex digits of the blob are turned into 20
  // bytes, two digits at a time.
  std::string raw;
  for (size_t i = 0; i < 40; i += 2) raw += static_cast<char>(std::stoi(blob.substr(i, 2), nullptr, 16));
  const std::string missing(20, '\x11');
  // The lengths are given because the literals contain a NUL that would otherwise end the string:
  // "100644 a" plus NUL is 9 bytes and "40000 b" plus NUL is 8. The good entry "a" comes first, so
  // the listing has output before it breaks.
  const std::string tree = std::string("100644 a\0", 9) + raw + std::string("40000 b\0", 8) + missing;
  // The --literally flag makes hash-object store the bytes without its usual checks on the object.
  const std::string treeID =
      git(path_, {"hash-object", "-w", "-t", "tree", "--literally", dir_.Write("broken-tree", tree)});
  // A commit without parents on a branch of its own, so the revision resolves and main stays as it
  // was.
  git(path_, {"update-ref", "refs/heads/gone", git(path_, {"commit-tree", "-m", "gone", treeID})});

  ListFilesRequest req;
  *req.mutable_repository() = repo("last.git");
  req.set_revision("gone");
  auto got = drain(client_->ListFiles(ctx(), req));
  ASSERT_FALSE(got) << "a listing cut short must not pass for the whole tree";
  EXPECT_EQ(status::Code(got.error()), codes::Internal);
}

INSTANTIATE_TEST_SUITE_P(Builds, LastCommitsTest, ::testing::Values("prev", "master"), BuildName);

}  // namespace
}  // namespace ostrel::service::commit
