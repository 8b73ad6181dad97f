/*
 * Runs the finders and clean-ups of the default set against bare repositories that Git itself
 * creates, then compares the reported paths, the counts and what is left on disk with what is
 * expected. The fixture makes a new repository for every test; files are planted with a chosen
 * age, and the functions under test get a clock that stands still. Entries are mostly looked up by
 * their names in the default set, so the tests cover the registration as well as the functions.
 * The clean-ups that vote run inside a transaction harness, whose router records the votes. The
 * last test needs no repository and works on text alone.
 */
#include "internal/git/housekeeping/clean_stale_data.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/base/os.h"
#include "internal/git/housekeeping/testrepo_test.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/ostrel/transaction/voting.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::housekeeping {
namespace {

namespace fs = std::filesystem;
using Time = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using transactiontest::VoteOf;

// A fixed present, so that ages are exact: the start of the tests, so that
// what Git itself creates is young.
const Time kNow = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
// Passed wherever a Clock is wanted. The value is in whole seconds, so a file dated kNow - 15min
// is exactly 15 minutes old however long the test has been running.
Time FixedClock() { return kNow; }

// Every file, directory and link below dir with its content (files) or
// target (links), relative to dir.
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    // Links are tested first because is_regular_file() follows them: a link to a file would
    // otherwise be recorded with the content of its target.
    if (it->is_symlink()) {
      out.insert(rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (it->is_regular_file()) {
      out.insert(rel + ": " + testhelper::ReadFile(it->path().string()));
    } else {
      out.insert(rel + "/");
    }
  }
  return out;
}

// The parameter goes to testrepo::Storage, and every test of the suite runs once for each value.
class StaleDataTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    s_ = std::make_unique<testrepo::Storage>(GetParam());
    path_ = s_->Path("repo.git");
    s_->Git({"init", "-q", "--bare", path_});
    repo_ = s_->Handle("repo.git");
  }

  // Writes rel in the repository (a directory when content is nullptr),
  // age old by the fixed clock.
  std::string Make(const std::string& rel, const char* content, std::chrono::seconds age) {
    const std::string path = filepath::Join(path_, rel);
    fs::create_directories(fs::path(path).parent_path());
    if (content == nullptr) {
      fs::create_directories(path);
    } else {
      s_->dir().Write(fs::relative(path, s_->dir().path()).string(), content);
    }
    // The time is set last, because creating or writing the entry would renew it. Parent
    // directories made on the way keep the current time, so a test that needs old parents must
    // date them itself.
    testrepo::SetModTime(path, kNow - age);
    return path;
  }

  // Looks the finder up by its registered name; at() throws for an unknown one, so a renamed entry
  // makes the test fail.
  Result<std::vector<std::string>> Find(const std::string& finder) {
    return DefaultStaleDataCleanup(FixedClock).StaleFileFinders.at(finder)(s_->ctx(), path_);
  }

  // Declared before repo_, so that the fixture gives up its repository handle before the storage
  // is destroyed.
  std::unique_ptr<testrepo::Storage> s_;
  std::string path_;
  std::shared_ptr<localrepo::Repo> repo_;
};

INSTANTIATE_TEST_SUITE_P(Builds, StaleDataTest, ::testing::Values("prev", "master"));

TEST_P(StaleDataTest, FinderBounds) {
  struct Case {
    std::string finder;
    std::string rel;
    const char* content;  // nullptr: a directory
    std::chrono::seconds age;
    bool reported;
  };
  const std::chrono::seconds day = 24h;
  // Pairs of rows enclose a limit. A lock of exactly 15 minutes is reported and one of 14 is not,
  // so that limit is inclusive; a temporary object of exactly 24 hours stays and one second more
  // makes it stale, so that limit is exclusive. Other rows keep the age well past the limit and
  // change only the name, the kind of entry or the content: "receive-pack" without the blank after
  // it is no pack lock.
  const Case cases[] = {
      {"locks", "config.lock", "", 14min, false},
      {"locks", "config.lock", "", 15min, true},
      {"locks", "HEAD.lock", "", 15min, true},
      {"locks", "info/attributes.lock", "", 15min, true},
      {"locks", "objects/info/alternates.lock", "", 15min, true},
      {"locks", "objects/info/commit-graphs/commit-graph-chain.lock", "", 15min, true},
      {"locks", "objects/pack/multi-pack-index.lock", "", 15min, true},
      {"locks", "index.lock", "", 48h, false},
      {"packedrefslock", "packed-refs.lock", "", 59min, false},
      {"packedrefslock", "packed-refs.lock", "", 1h, true},
      {"packedrefsnew", "packed-refs.new", "", 14min, false},
      {"packedrefsnew", "packed-refs.new", "", 15min, true},
      {"reftablelocks", "reftable/tables.list.lock", "", 59min, false},
      {"reftablelocks", "reftable/tables.list.lock", "", 1h, true},
      {"objects", "objects/ab/tmp_obj_1", "x", day, false},
      {"objects", "objects/ab/tmp_obj_1", "x", day + 1s, true},
      {"objects", "objects/pack/tmp_pack_1", "x", 25h, true},
      {"objects", "objects/ab/obj_tmp_1", "x", 25h, false},
      {"objectdirs", "objects/tmp_objdir-incoming-1", nullptr, 72h, false},
      {"objectdirs", "objects/tmp_objdir-incoming-1", nullptr, 73h, true},
      {"objectdirs", "objects/tmp_objdir-file", "x", 73h, false},
      {"refs", "refs/heads/empty", "", day, true},
      {"refs", "refs/heads/empty", "", day - 1s, false},
      {"refs", "refs/heads/full", "x", 48h, false},
      {"reflocks", "refs/heads/main.lock", "x", 59min, false},
      {"reflocks", "refs/heads/a/b.lock", "x", 1h, true},
      {"packfilelocks", "objects/pack/pack-1.keep", "receive-pack 4242 on host", 8 * day, true},
      {"packfilelocks", "objects/pack/pack-1.keep", "fetch-pack 4242 on host", 8 * day, true},
      {"packfilelocks", "objects/pack/pack-1.keep", "receive-pack", 8 * day, false},
      {"packfilelocks", "objects/pack/pack-1.keep", "kept by hand", 8 * day, false},
      {"packfilelocks", "objects/pack/pack-1.keep", "receive-pack 4242 on host", 7 * day, true},
      {"packfilelocks", "objects/pack/pack-1.keep", "receive-pack 4242 on host", 6 * day, false},
      {"packfilelocks", "objects/pack/other.keep", "receive-pack 4242 on host", 8 * day, false},
      {"serverinfo", "info/refs", "x", 0s, true},
      {"serverinfo", "info/refs_x", "x", 0s, true},
      {"serverinfo", "info/refsx", "x", 0s, false},
      {"serverinfo", "info/refs_dir", nullptr, 0s, false},
      {"serverinfo", "objects/info/packs", "x", 0s, true},
      {"serverinfo", "objects/info/packs_1", "x", 0s, true},
      {"serverinfo", "objects/info/refs", "x", 0s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finder + " " + c.rel + " " + std::to_string(c.age.count()) + "s");
    const std::string path = Make(c.rel, c.content, c.age);
    Result<std::vector<std::string>> found = Find(c.finder);
    ASSERT_TRUE(found.has_value()) << found.error().Message();
    EXPECT_EQ(std::count(found->begin(), found->end(), path), c.reported ? 1 : 0);
    // The count above looks for the planted path; the size shows that nothing else was reported,
    // such as a file Git created with the repository.
    EXPECT_EQ(found->size(), c.reported ? 1u : 0u);
    // All cases share one repository, so the entry must go before the next one: a stale
    // "config.lock" left behind would also be reported in the "index.lock" case, which expects
    // nothing.
    ASSERT_FALSE(os::RemoveAll(path));
  }
}

// A missing directory has to count as an empty one: success with no paths, not an error.
TEST_P(StaleDataTest, MissingPlacesYieldNothing) {
  ASSERT_FALSE(os::RemoveAll(path_ + "/objects"));
  ASSERT_FALSE(os::RemoveAll(path_ + "/info"));
  for (const auto& [name, finder] : DefaultStaleDataCleanup(FixedClock).StaleFileFinders) {
    SCOPED_TRACE(name);
    // Only the two finders that walk "refs" lose it; it is put back after each round, so the
    // others run with it in place.
    if (name == "refs" || name == "reflocks") {
      ASSERT_FALSE(os::RemoveAll(path_ + "/refs"));
    }
    Result<std::vector<std::string>> found = finder(s_->ctx(), path_);
    ASSERT_TRUE(found.has_value()) << found.error().Message();
    EXPECT_THAT(*found, IsEmpty());
    fs::create_directories(path_ + "/refs");
  }
}

// Links inside the repository lead to a tree outside holding what every
// finder and clean-up would take: nothing outside is reported or touched,
// and what is reported lies below the repository.
TEST_P(StaleDataTest, LinksAreNeverFollowed) {
  const std::string outside = s_->dir().Mkdir("outside");
  for (const char* rel : {"tmp_obj", "x.lock", "empty", "refs", "packs", "attributes", "config.lock",
                          "commit-graph-chain.lock", "pack-1.keep", "tables.list.lock"}) {
    // The content starts like that of a pack lock and "empty" has none, so these files would
    // satisfy the content checks of the finders if a link were followed.
    const std::string p = s_->dir().Write("outside/" + std::string(rel),
                                          std::string(rel) == "empty" ? "" : "receive-pack 1 on host");
    testrepo::SetModTime(p, kNow - 30 * 24h);
  }
  for (const char* rel : {"outside/old/older", "outside/tmp_objdir-x"}) {
    fs::create_directories(s_->dir().Join(rel));
    testrepo::SetModTime(s_->dir().Join(rel), kNow - 30 * 24h);
  }
  // Taken once the outside tree is complete, so that any later difference comes from a finder, a
  // removal or a clean-up.
  const std::set<std::string> before = Tree(outside);

  const auto link = [&](const std::string& target, const std::string& rel) {
    const std::string path = filepath::Join(path_, rel);
    fs::create_directories(fs::path(path).parent_path());
    fs::create_symlink(target, path);
    // Thirty days is beyond every finder's limit, the longest being 7 days, so youth cannot be
    // what keeps a link out of the report.
    testrepo::SetModTime(path, kNow - 30 * 24h);
  };
  link(outside, "objects/ab");
  link(outside, "objects/tmp_objdir-link");
  // The target passes the name, age and content checks for a pack lock; only being a link keeps
  // this entry from being reported.
  link(outside + "/pack-1.keep", "objects/pack/pack-2.keep");
  link(outside, "refs/heads/linked");
  link(outside, "reftable");
  // Git has already created this directory, and a symbolic link cannot be made over an existing
  // entry. The same holds for "objects/info" below.
  ASSERT_FALSE(os::RemoveAll(path_ + "/info"));
  link(outside, "info");
  fs::create_directories(path_ + "/objects/info");
  ASSERT_FALSE(os::RemoveAll(path_ + "/objects/info"));
  link(outside, "objects/info");

  // As the manager does: find, remove what was found, clean up.
  CleanStaleDataConfig cfg = DefaultStaleDataCleanup(FixedClock);
  std::vector<std::string> found;
  for (const auto& [name, finder] : cfg.StaleFileFinders) {
    Result<std::vector<std::string>> paths = finder(s_->ctx(), path_);
    ASSERT_TRUE(paths.has_value()) << name << ": " << paths.error().Message();
    found.insert(found.end(), paths->begin(), paths->end());
  }
  for (const std::string& p : found) {
    // The slash matters: without it a sibling such as "repo.git-old" would pass as lying inside
    // the repository.
    EXPECT_TRUE(p.starts_with(path_ + "/")) << p;
    ASSERT_FALSE(os::RemoveAll(p));
  }
  // The clean-ups meet links too: "info" leads to a directory with an "attributes" file, and
  // "refs/heads/linked" to one with old empty directories. They must succeed without removing
  // either.
  for (const auto& [name, cleanup] : cfg.RepoCleanups) {
    EXPECT_EQ(cleanup(s_->ctx(), *repo_).second, Error()) << name;
  }
  EXPECT_EQ(Tree(outside), before);
  // The link named like a quarantine directory went, as a link; the others
  // are no stale data.
  EXPECT_THAT(found, ElementsAre(path_ + "/objects/tmp_objdir-link"));
}

TEST_P(StaleDataTest, PackLockIsJudgedByItsFirstBytes) {
  // A sparse file of 1 GiB: only its head is read.
  const std::string big = Make("objects/pack/pack-big.keep", "receive-pack 4242 on host\n", 8 * 24h);
  // Growing the file leaves its first line in place and adds zero bytes behind it, which take up
  // no disk space on file systems with sparse files.
  ASSERT_EQ(::truncate(big.c_str(), 1LL << 30), 0);
  // Changing the size renewed the modification time, so the age is set again; otherwise the file
  // would be too young for the 7 day limit.
  testrepo::SetModTime(big, kNow - 8 * 24h);
  // A FIFO of the name is no lock and is not opened for long.
  const std::string fifo = path_ + "/objects/pack/pack-fifo.keep";
  // A plain open of a FIFO for reading blocks until a writer comes, and none does here, so a
  // finder that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testrepo::SetModTime(fifo, kNow - 8 * 24h);
  Result<std::vector<std::string>> found = Find("packfilelocks");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_THAT(*found, ElementsAre(big));
}

TEST_P(StaleDataTest, RemoveRefEmptyDirs) {
  // An old chain of empty directories goes in one run; a young directory,
  // one holding a file and "refs" itself stay.
  Make("refs/old/a/b", nullptr, 48h);
  // Make dated only the innermost directory; its parents were created just now and would count as
  // young.
  testrepo::SetModTime(path_ + "/refs/old/a", kNow - 48h);
  testrepo::SetModTime(path_ + "/refs/old", kNow - 48h);
  Make("refs/young", nullptr, 23h);
  Make("refs/heads/x/main", "x", 48h);
  // The directory itself is old enough to go, so only the file in it keeps it.
  testrepo::SetModTime(path_ + "/refs/heads/x", kNow - 48h);
  const CleanupRepoFunc cleanup = DefaultStaleDataCleanup(FixedClock).RepoCleanups.at("refsemptydir");
  auto [count, err] = cleanup(s_->ctx(), *repo_);
  ASSERT_EQ(err, Error());
  // The three are "b", "a" and "old". Removing "b" renews the time of "a", so the age of a
  // directory must be read before its children are removed, or the chain would lose only one level
  // per run. The "refs/tags" that Git creates is empty but young, and is not counted.
  EXPECT_EQ(count, 3);
  EXPECT_FALSE(fs::exists(path_ + "/refs/old"));
  EXPECT_TRUE(fs::exists(path_ + "/refs/young"));
  EXPECT_TRUE(fs::exists(path_ + "/refs/heads/x/main"));

  // An ended context stops it before the first directory.
  auto [ctx, cancel] = WithCancel(s_->ctx());
  cancel();
  EXPECT_EQ(cleanup(ctx, *repo_).second.Message(), "context canceled");
  // Without "refs" there is nothing to list (and no repository).
  ASSERT_FALSE(os::RemoveAll(path_ + "/refs"));
  // Unlike the finders, which take a missing "refs" as empty, this clean-up reports an error.
  EXPECT_NE(cleanup(s_->ctx(), *repo_).second, Error());
}

TEST_P(StaleDataTest, RemoveInfoAttributes) {
  Make("info/attributes", "* -diff\n", 0s);
  const CleanupRepoFunc cleanup = DefaultStaleDataCleanup(FixedClock).RepoCleanups.at("infoattributes");
  EXPECT_EQ(cleanup(s_->ctx(), *repo_), std::make_pair(1, Error()));
  EXPECT_FALSE(fs::exists(path_ + "/info/attributes"));
  // With the file already gone the result is zero and no error, so the clean-up can be repeated.
  EXPECT_EQ(cleanup(s_->ctx(), *repo_), std::make_pair(0, Error()));
}

TEST_P(StaleDataTest, PruneEmptyConfigSections) {
  // Every case is appended to this text, which keeps the repository valid for Git. It ends in a
  // key, so its own header is never a candidate for pruning.
  const std::string base = "[core]\n\trepositoryformatversion = 0\n\tbare = true\n";
  struct Case {
    std::string name;
    std::string config;  // after base
    std::string want;    // empty: unchanged
    int pruned;
  };
  // A header goes when another header or the end of the text follows directly. In "[a]", "[b]", "k
  // = v" only "[a]" goes; a comment or blank line after a header is enough to keep it. In the
  // continued value, "[b]" belongs to the value of "x" although it looks like a header before
  // "[c]", and dropping it would change that value.
  const Case cases[] = {
      {"adjacent headers", "[a]\n[b]\n\tk = v\n", "[b]\n\tk = v\n", 1},
      {"header last", "[x]\n\tk = v\n[y]\n", "[x]\n\tk = v\n", 1},
      {"header last without newline", "[x]\n\tk = v\n[y]", "[x]\n\tk = v\n", 1},
      {"runs of headers", "[a]\n[b \"s\"]\n[c.d]\n[e]\n", "", 4},
      {"comments and blanks", "[a]\n# c\n[b]\n; d\n[c]\n\n", "", 0},
      {"key on the header line", "[b] x = [y]\n[c]\n\tk = v\n", "", 0},
      {"comment on the header line", "[b] # [c]\n[c]\n\tk = v\n", "", 0},
      {"bracket in a subsection", "[remote \"a]b\"]\n[c]\n\tk = v\n", "[c]\n\tk = v\n", 1},
      {"header in a continued value", "[v]\n\tx = a \\\n[b]\n[c]\n\tk = v\n", "", 0},
      {"blanks around headers", "  [a]  \n\t[b]\n\tk = v\n", "\t[b]\n\tk = v\n", 1},
      {"carriage returns", "[a]\r\n[b]\r\n\tk = v\r\n", "[b]\r\n\tk = v\r\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string configPath = path_ + "/config";
    s_->dir().Write(fs::relative(configPath, s_->dir().path()).string(), base + c.config);
    // Git's own listing is taken before and after, so the test also shows that no setting was lost
    // or moved to another section.
    const std::string listed = s_->Git({"config", "-f", configPath, "-l"});
    auto [pruned, err] = PruneEmptyConfigSections(s_->ctx(), *repo_);
    ASSERT_EQ(err, Error()) << err.Message();
    EXPECT_EQ(pruned, c.pruned);
    // An empty want normally means unchanged text, but here all four headers go and only base is
    // left, so this case needs its own comparison.
    if (c.name == "runs of headers") {
      EXPECT_EQ(testhelper::ReadFile(configPath), base);
    } else {
      EXPECT_EQ(testhelper::ReadFile(configPath), base + (c.want.empty() ? c.config : c.want));
    }
    EXPECT_EQ(s_->Git({"config", "-f", configPath, "-l"}), listed);
    EXPECT_FALSE(fs::exists(configPath + ".lock"));
  }
}

TEST_P(StaleDataTest, ConfigKeysAreRemovedWithVotes) {
  const std::string configPath = path_ + "/config";
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"remote.origin.url", "https://example.com/a.git"},
           {"remote.origin.fetch", "+refs/*:refs/*"},
           {"http.https://example.com.extraHeader", "Authorization: Basic x"},
           {"core.commitGraph", "true"},
           {"remote.origin.tagOpt", "--no-tags"},
           {"wendex.fullpath", "group/project"}}) {
    s_->Git({"config", "-f", configPath, key, value});
  }
  const CleanStaleDataConfig cfg = DefaultStaleDataCleanup(FixedClock);
  // The handler takes the name of the clean-up to run and answers with the count or the error
  // message. It refers to harness inside harness's own initialiser, which works because it is
  // called only after construction has ended.
  transactiontest::Harness harness([&](const Context& ctx, const std::string& name) {
    auto [count, err] = cfg.RepoCleanupWithTxManagers.at(name)(ctx, *repo_, *harness.manager());
    return err ? err.Message() : std::to_string(count);
  });
  auto router = std::make_shared<transactiontest::Router>("r");
  auto conn = harness.DialRouter(router);

  const auto expectVotes = [&](uint64_t id) {
    // Read after the call, so the expected vote is on the content now in place. The prepared and
    // committed votes must both carry it, while the preparing vote is on a fixed text.
    const voting::Vote content = voting::VoteFromData(testhelper::ReadFile(configPath));
    EXPECT_THAT(router->Votes(),
                ElementsAre(VoteOf("r", id, "gamma", voting::VoteFromData(transaction::kPreparingCommitLockedFile),
                                   VoteTransactionRequest::PREPARING_PHASE),
                            VoteOf("r", id, "gamma", content, VoteTransactionRequest::PREPARED_PHASE),
                            VoteOf("r", id, "gamma", content, VoteTransactionRequest::COMMITTED_PHASE)));
    // Cleared so that the next check sees only the votes of its own transaction.
    router->ClearVotes();
  };
  // Four keys go (the remote's url and fetch, the extra header and core.commitGraph), yet the
  // count is 1. The remote's tagOpt stays, as does "wendex.fullpath", which belongs to the other
  // clean-up.
  EXPECT_EQ(harness.Call(conn, "configkeys", 1), "1");
  expectVotes(1);
  EXPECT_EQ(s_->Git({"config", "-f", configPath, "-l"}),
            "core.repositoryformatversion=0\ncore.filemode=true\ncore.bare=true\nremote.origin.tagopt=--no-tags\n"
            "wendex.fullpath=group/project");
  EXPECT_EQ(harness.Call(conn, "configfullpath", 2), "1");
  expectVotes(2);
  // Nothing left to remove: no change, no vote.
  EXPECT_EQ(harness.Call(conn, "configkeys", 3), "0");
  EXPECT_EQ(harness.Call(conn, "configfullpath", 4), "0");
  EXPECT_THAT(router->Votes(), IsEmpty());
  EXPECT_EQ(s_->Git({"config", "-f", configPath, "-l"}),
            "core.repositoryformatversion=0\ncore.filemode=true\ncore.bare=true\nremote.origin.tagopt=--no-tags");
}

// One pass must be enough: in the first text "[a]", "[b]" and the final "[d]" go together, leaving
// "[c]" with its key, so a second pass drops nothing. The unclosed "[a" is no header.
TEST(PruneConfigSectionsTextTest, PrunedTextIsStable) {
  for (const std::string text : {"[a]\n[b]\n[c]\nk = v\n[d]\n", "[a] k = [b]\n[c]\n", "", "\n\n", "[a"}) {
    SCOPED_TRACE(text);
    const auto [once, n] = PruneConfigSectionsText(text);
    EXPECT_EQ(PruneConfigSectionsText(once).second, 0);
  }
}

}  // namespace
}  // namespace ostrel::housekeeping
