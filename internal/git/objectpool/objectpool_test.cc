// Object pools on real repositories, with the packed Git builds and both
// object formats.
#include "internal/git/objectpool/objectpool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/git/housekeeping/testrepo_test.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/ostrel/transaction/voting.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/log.h"

namespace ostrel::objectpool {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using transactiontest::VoteOf;

// A path of the platform's pool layout, its name made of c.
std::string poolRel(char c) { return "@pools/ab/cd/abcd" + std::string(60, c) + ".git"; }
// The file name is "abcd" and 60 times "e", 64 hex digits in all, and its first two pairs repeat
// the directories "ab/cd".
const std::string kPoolRel = poolRel('e');

// Build and object format.
class PoolTest : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {
 protected:
  // Members are initialised in the order of their declaration: logs_ and txManager_ must stay
  // declared before housekeeping_, which is built from both.
  PoolTest()
      : storage_(std::get<0>(GetParam())),
        txManager_(transaction::NewManager(log::Logger(), std::make_shared<backchannel::Registry>(), storage_.cfg())),
        housekeeping_(manager::New({}, logs_->Logger(), storage_.locator(), txManager_)) {}

  const std::string& format() const { return std::get<1>(GetParam()); }
  // A router's call context that runs the test's Git build.
  Context withBuild(const Context& callCtx) const {
    // Starts from a copy of the call's own metadata, so what the router attached to the call
    // survives beside the feature flag. A call without metadata starts from an empty set.
    const metadata::MD* incoming = metadata::FromIncomingContext(callCtx);
    metadata::MD md = incoming ? *incoming : metadata::MD();
    md.Set(featureflag::GitMaster.MetadataKey(), {std::get<0>(GetParam()) == "master" ? "true" : "false"});
    return metadata::NewIncomingContext(callCtx, std::move(md));
  }
  const Context& ctx() const { return storage_.ctx(); }
  std::string path(const std::string& rel) const { return storage_.Path(rel); }
  std::string git(std::vector<std::string> args, bool mayFail = false) { return storage_.Git(std::move(args), mayFail); }

  // Tests that check votes pass the harness's manager here; without one the fixture's own is used.
  // The housekeeping manager keeps the fixture's manager in both cases.
  Dependencies deps(std::shared_ptr<transaction::Manager> txManager = nullptr) {
    return {.logger = logs_->Logger(),
            .locator = storage_.locator(),
            .gitCmdFactory = storage_.cmdFactory(),
            .catfileCache = storage_.cache(),
            .txManager = txManager ? txManager : txManager_,
            .housekeepingManager = housekeeping_};
  }
  static ::ostrel::ObjectPool poolMessage(const std::string& rel) {
    ::ostrel::ObjectPool msg;
    msg.mutable_repository()->set_storage_name("default");
    msg.mutable_repository()->set_relative_path(rel);
    return msg;
  }

  // A bare repository with `commits` commits on branch, each adding a file.
  void commit(const std::string& rel, const std::string& branch, int commits) {
    // The counter gives each call a fresh work directory, so the clone below never meets an
    // existing target.
    const std::string work = storage_.dir().path() + "/work-" + std::to_string(works_++);
    git({"clone", "-q", path(rel), work});
    // The branch where it is, else a new one from the default branch.
    if (git({"-C", work, "branch", "-r", "--list", "origin/" + branch}) != "") {
      git({"-C", work, "checkout", "-q", "-B", branch, "origin/" + branch});
    } else if (git({"-C", work, "rev-parse", "-q", "--verify", "HEAD"}, true).starts_with("<failed")) {
      // A repository without commits has no HEAD to branch from, so its first branch starts
      // without a parent. The failing rev-parse is allowed and shows up as text beginning with
      // "<failed".
      git({"-C", work, "checkout", "-q", "--orphan", branch});
    } else {
      git({"-C", work, "checkout", "-q", "-B", branch, "HEAD"});
    }
    for (int i = 0; i < commits; i++) {
      // Write takes a path relative to the temporary directory, so that prefix and its slash are
      // cut off. The content includes the counter because a second call for the same branch writes
      // the same file names: "main-0" first holds "content main 0 1", later "content main 0 3",
      // and the commit has a change to record.
      storage_.dir().Write(work.substr(storage_.dir().path().size() + 1) + "/" + branch + "-" + std::to_string(i),
                           "content " + branch + " " + std::to_string(i) + " " + std::to_string(works_) + "\n");
      git({"-C", work, "add", "-A"});
      git({"-C", work, "commit", "-q", "-m", branch + " " + std::to_string(i)});
    }
    // The full reference name on the right lets the push create a branch the bare repository does
    // not have yet.
    git({"-C", work, "push", "-q", "-f", path(rel), "HEAD:refs/heads/" + branch});
  }
  void initBare(const std::string& rel) {
    git({"init", "-q", "--bare", "--object-format=" + format(), path(rel)});
    // Keeps Git from repacking on its own, which would change which objects are loose and which
    // are packed in the middle of a test.
    git({"-C", path(rel), "config", "gc.auto", "0"});
  }
  // An origin with two branches and a tag: main has three commits, feature
  // two on top of main's first, and v1 tags main's second.
  void makeOrigin(const std::string& rel = "origin.git") {
    initBare(rel);
    commit(rel, "main", 1);
    // Has to come before main's last two commits: feature starts from the HEAD of the moment,
    // which is then main's first commit.
    commit(rel, "feature", 2);
    commit(rel, "main", 2);
    // update-ref writes the commit's ID straight into the tag, so v1 is a lightweight tag without
    // a tag object.
    git({"-C", path(rel), "update-ref", "refs/tags/v1", "main~1"});
    git({"-C", path(rel), "symbolic-ref", "HEAD", "refs/heads/main"});
  }
  // A bare copy of origin (objects of its own) with commits of its own.
  void makeMember(const std::string& rel, const std::string& origin = "origin.git") {
    // With --no-local the objects travel through Git's transport instead of being hard-linked, so
    // member and origin share no files.
    git({"clone", "-q", "--bare", "--no-local", path(origin), path(rel)});
    commit(rel, "mine", 2);
  }
  std::unique_ptr<ObjectPool> mustCreate(const std::string& origin = "origin.git", const std::string& rel = kPoolRel) {
    // Uses the fixture's context and managers. A failure is recorded here and yields null, which
    // is why callers assert the pointer before they use it.
    Result<std::unique_ptr<ObjectPool>> pool = Create(ctx(), deps(), poolMessage(rel), *storage_.Handle(origin));
    EXPECT_TRUE(pool.has_value()) << pool.error().Message();
    return pool ? std::move(*pool) : nullptr;
  }
  // "<count> <in-pack>" of count-objects -v.
  std::string counts(const std::string& rel) {
    // "count" is the number of loose objects and "in-pack" that of packed ones, so "count: 0" and
    // "in-pack: 6" give "0 6". The offsets 7 and 9 are the lengths of the two prefixes.
    const std::string out = git({"-C", path(rel), "count-objects", "-v"});
    std::string count, inPack;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("count: ")) count = line.substr(7);
      if (line.starts_with("in-pack: ")) inPack = line.substr(9);
    }
    return count + " " + inPack;
  }
  std::string objectCount(const std::string& rel) {
    const std::string all = git({"-C", path(rel), "cat-file", "--batch-all-objects", "--batch-check=%(objectname)"});
    // The names are separated by newlines with none after the last, so three names contain two
    // newlines and the one is added back. Empty output stays 0. Objects reached through alternates
    // are counted as well.
    return std::to_string(std::count(all.begin(), all.end(), '\n') + (all.empty() ? 0 : 1));
  }

  housekeeping::testrepo::Storage storage_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  std::shared_ptr<transaction::Manager> txManager_;
  std::shared_ptr<manager::RepositoryManager> housekeeping_;
  int works_ = 0;
};

// Runs each PoolTest four times, under suffixes such as "prev_sha1" and "master_sha256".
INSTANTIATE_TEST_SUITE_P(BuildsAndFormats, PoolTest,
                         ::testing::Combine(::testing::Values("prev", "master"), ::testing::Values("sha1", "sha256")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

// Cases that fail or succeed before any Git runs: one build, both formats.
class PoolPrevTest : public PoolTest {};
// The build is fixed here, so the suffix names just the object format.
INSTANTIATE_TEST_SUITE_P(Formats, PoolPrevTest,
                         ::testing::Values(std::tuple<std::string, std::string>("prev", "sha1"),
                                           std::tuple<std::string, std::string>("prev", "sha256")),
                         [](const auto& info) { return std::get<1>(info.param); });

TEST_P(PoolTest, CreateLinkAndRepackLeavesMembersTheirOwnObjects) {
  makeOrigin();
  std::unique_ptr<ObjectPool> pool = mustCreate();
  ASSERT_TRUE(pool);
  // The clone must bring over every object the origin has, including those only feature reaches.
  EXPECT_EQ(objectCount(kPoolRel), objectCount("origin.git"));
  // Holds for sha256 as well because Create passes the source's format to the clone.
  EXPECT_EQ(git({"-C", path(kPoolRel), "rev-parse", "--show-object-format"}), format());
  EXPECT_THAT(git({"-C", path(kPoolRel), "config", "-l"}), Not(HasSubstr("remote.")));
  EXPECT_TRUE(pool->Exists(ctx()));
  EXPECT_TRUE(pool->IsValid(ctx()));
  EXPECT_EQ(pool->ToProto().repository().relative_path(), kPoolRel);
  EXPECT_EQ(pool->ToProto().repository().storage_name(), "default");

  // Three path components deep, so that the expected entry has to climb four levels: objects,
  // member.git, y and x.
  makeMember("x/y/member.git");
  auto member = storage_.Handle("x/y/member.git");
  // An Error is true when it is set, so ASSERT_FALSE asserts success.
  ASSERT_FALSE(pool->Link(ctx(), *member));
  EXPECT_EQ(testhelper::ReadFile(path("x/y/member.git/objects/info/alternates")),
            "../../../../" + kPoolRel + "/objects");

  // The -l option leaves out objects that come from the alternate, and -a with -d drops the old
  // packs. What remains in the member is what the pool lacks.
  git({"-C", path("x/y/member.git"), "repack", "-q", "-a", "-d", "-l"});
  // Two commits of its own: two commits, two trees, two blobs.
  EXPECT_EQ(counts("x/y/member.git"), "0 6");
  // Passes only if the objects that the repack dropped are found through the relative entry.
  git({"-C", path("x/y/member.git"), "fsck", "--strict"});

  // Goes the way back, from the alternates file just written to the pool's relative path.
  Result<std::unique_ptr<ObjectPool>> found = FromRepo(ctx(), deps(), *member);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ((*found)->Repo().GetRelativePath(), kPoolRel);
}

TEST_P(PoolTest, CreateRefusesAnExistingTarget) {
  makeOrigin();
  // An empty directory is enough to be refused, although git clone would accept it.
  fs::create_directories(path(kPoolRel));
  Result<std::unique_ptr<ObjectPool>> pool =
      Create(ctx(), deps(), poolMessage(kPoolRel), *storage_.Handle("origin.git"));
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(structerr::GRPCCode(pool.error()), codes::FailedPrecondition);
  EXPECT_EQ(pool.error().Message(), "target path exists already");
  EXPECT_EQ(structerr::ExtractMetadata(pool.error()).at("object_pool_path").as_string(), path(kPoolRel));
  // Still empty, so the refusal came before the clone wrote anything.
  EXPECT_TRUE(fs::is_empty(path(kPoolRel)));
}

TEST_P(PoolPrevTest, FromProtoAndFromRepo) {
  // A path of the router's layout, whose last component has no ".git" suffix.
  const std::string kestrane = "@cluster/pools/ab/cd/1234";
  const std::string temp = "+ostrel/tmp/pool-in-creation.git";
  // "plain/repo.git" is a real repository too, so its location is the one thing that can make
  // FromProto refuse it.
  for (const std::string& rel : {kPoolRel, kestrane, temp, std::string("plain/repo.git")}) initBare(rel);
  // A directory at a pool path that is no repository. Nothing is ever created at poolRel('0'), and
  // both must give the same error.
  fs::create_directories(path(poolRel('f')));
  // The server's own staging repositories resolve while admitted.
  const std::function<void()> dismissStaging = storage_.locator()->AdmitStagingRepository("default", temp);

  const struct {
    std::string rel;
    Error want;  // none: found
  } protoCases[] = {
      {kPoolRel, nullptr},
      {kestrane, nullptr},
      {temp, nullptr},
      {"plain/repo.git", ErrInvalidPoolDir},
      {poolRel('f'), ErrInvalidPoolRepository},
      {poolRel('0'), ErrInvalidPoolRepository},
  };
  // The table compares error values and not messages, so a wrapped ErrInvalidPoolDir with the same
  // text inside would not do.
  for (const auto& c : protoCases) {
    SCOPED_TRACE(c.rel);
    Result<std::unique_ptr<ObjectPool>> pool = FromProto(ctx(), deps(), poolMessage(c.rel));
    if (!c.want) {
      ASSERT_TRUE(pool.has_value()) << pool.error().Message();
      EXPECT_EQ((*pool)->Repo().GetRelativePath(), c.rel);
      EXPECT_TRUE((*pool)->Exists(ctx()));
    } else {
      ASSERT_FALSE(pool.has_value());
      EXPECT_EQ(pool.error(), c.want) << pool.error().Message();
    }
  }
  // A path that leaves the storage is the locator's error.
  Result<std::unique_ptr<ObjectPool>> outside = FromProto(ctx(), deps(), poolMessage("../outside.git"));
  ASSERT_FALSE(outside.has_value());
  // The code arrives as the locator set it because FromProto passes the lookup's error on
  // unwrapped.
  EXPECT_EQ(structerr::GRPCCode(outside.error()), codes::InvalidArgument);

  initBare("member.git");
  auto member = storage_.Handle("member.git");
  const std::string alternates = path("member.git/objects/info/alternates");
  // The member lies directly below the storage root, so relative entries climb two levels. With
  // two entries the first decides. The valid repository outside the layouts passes FromRepo's own
  // check and is refused by FromProto; the missing one is stopped earlier, by FromRepo.
  const struct {
    std::string content;  // nothing: no file
    std::string wantRel;
    Error want;
  } repoCases[] = {
      {"", "", ErrAlternateObjectDirNotExist},
      {"# comment\n\n", "", ErrAlternateObjectDirNotExist},
      {"../../" + kPoolRel + "/objects", kPoolRel, nullptr},
      {path(kPoolRel) + "/objects\n", kPoolRel, nullptr},
      {"../../" + kestrane + "/objects\n../../plain/repo.git/objects", kestrane, nullptr},
      {"../../plain/repo.git/objects", "", ErrInvalidPoolDir},
      {"../../nowhere.git/objects", "", ErrInvalidPoolRepository},
  };
  for (const auto& c : repoCases) {
    SCOPED_TRACE(c.content);
    // Clears the file of the previous case; removing a file that isn't there is no error.
    fs::remove(alternates);
    if (!c.content.empty()) storage_.dir().Write(alternates.substr(storage_.dir().path().size() + 1), c.content);
    Result<std::unique_ptr<ObjectPool>> pool = FromRepo(ctx(), deps(), *member);
    if (!c.want) {
      ASSERT_TRUE(pool.has_value()) << pool.error().Message();
      EXPECT_EQ((*pool)->Repo().GetRelativePath(), c.wantRel);
    } else {
      ASSERT_FALSE(pool.has_value());
      EXPECT_EQ(pool.error(), c.want) << pool.error().Message();
    }
  }

  // Exists: false for a missing path, a file and a directory that is no
  // repository.
  storage_.dir().Write("storage/" + poolRel('1'), "file");
  for (char name : {'0', '1', 'f'}) {
    // Built with the constructor because FromProto would refuse each of these paths and leave no
    // handle to ask.
    ObjectPool pool(storage_.Handle(poolRel(name)), deps());
    EXPECT_FALSE(pool.Exists(ctx())) << name;
    EXPECT_FALSE(pool.IsValid(ctx())) << name;
  }
  // Ends the admission of the staging path, which the case for it above relied on.
  dismissStaging();
}

// Link's cases, with the votes a router receives.
TEST_P(PoolPrevTest, LinkCases) {
  // Both pools are real repositories, so the "another pool" case fails because of the entry's
  // content and not because its target is missing.
  initBare(kPoolRel);
  initBare(poolRel('a'));
  const std::string entry = "../../" + kPoolRel + "/objects";
  const std::string otherEntry = "../../" + poolRel('a') + "/objects";
  const std::string alternates = path("member.git/objects/info/alternates");
  // getBitmaps goes by file names alone, so any content will do as long as the name begins with
  // "pack-" and ends in ".bitmap".
  const std::string memberBitmap = path("member.git/objects/pack/pack-1.bitmap");
  const std::string poolBitmap = path(kPoolRel + "/objects/pack/pack-2.bitmap");

  // The votes of one locked-file commit: a fixed text while preparing, then the file's content
  // twice, once as prepared and once as committed.
  const auto commitVotes = [](uint64_t id, const std::string& content) {
    return std::vector<transactiontest::Cast>{
        VoteOf("r", id, "gamma", voting::VoteFromData(transaction::kPreparingCommitLockedFile),
               VoteTransactionRequest::PREPARING_PHASE),
        VoteOf("r", id, "gamma", voting::VoteFromData(content), VoteTransactionRequest::PREPARED_PHASE),
        VoteOf("r", id, "gamma", voting::VoteFromData(content), VoteTransactionRequest::COMMITTED_PHASE)};
  };
  const struct {
    std::string name;
    std::string before;     // the alternates file; empty: none
    bool poolBitmap;        // the pool has a bitmap
    bool poolPackDir;       // the pool has objects/pack
    std::string wantError;  // empty: success
    std::string wantAfter;  // the alternates file afterwards
    bool memberBitmapKept;
    bool linkedVoteOnly;    // one synchronized vote, else the commit's votes (none on error)
  } cases[] = {
      {"unlinked", "", false, true, "", entry, true, false},
      {"unlinked, pool with bitmaps", "", true, true, "", entry, false, false},
      {"already linked", entry, true, true, "", entry, true, true},
      {"absolute entry", path(kPoolRel) + "/objects", false, true, "", entry, true, false},
      {"absolute entry, uncleaned", path(kPoolRel) + "//objects/", false, true, "", entry, true, false},
      {"another pool", otherEntry + "\n" + entry, false, true,
       "unexpected alternates content: \"" + otherEntry + "\"", otherEntry + "\n" + entry, true, false},
      {"pool without pack directory", "", false, false, "", entry, true, false},
  };
  // Each case runs as a transaction with its own ID, which the expected votes carry too.
  uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    id++;
    // The member is built anew for each case. The pool lives on, and just its pack directory is
    // reset below.
    fs::remove_all(path("member.git"));
    initBare("member.git");
    fs::create_directories(path("member.git/objects/pack"));
    storage_.dir().Write(memberBitmap.substr(storage_.dir().path().size() + 1), "bitmap");
    if (!c.before.empty()) storage_.dir().Write(alternates.substr(storage_.dir().path().size() + 1), c.before);
    fs::remove_all(path(kPoolRel + "/objects/pack"));
    if (c.poolPackDir) fs::create_directories(path(kPoolRel + "/objects/pack"));
    if (c.poolBitmap) storage_.dir().Write(poolBitmap.substr(storage_.dir().path().size() + 1), "bitmap");
    // Zeroed because stat fails in the cases that start without a file. The values matter only for
    // "already linked", where the file is there.
    struct stat before {};
    ::stat(alternates.c_str(), &before);

    // The lambda refers to the harness it is passed to. That works because it runs during Call,
    // when the harness is fully built. Taking the manager from the harness is what sends the votes
    // to the router.
    transactiontest::Harness harness([&](const Context& callCtx, const std::string&) {
      auto pool = FromProto(callCtx, deps(harness.manager()), poolMessage(kPoolRel));
      if (!pool) return pool.error().Message();
      Error err = (*pool)->Link(callCtx, *storage_.Handle("member.git"));
      return err ? err.Message() : std::string("ok");
    });
    auto router = std::make_shared<transactiontest::Router>("r");
    // The handler answers with "ok" or the error's message, so a single comparison covers success
    // and failure.
    EXPECT_EQ(harness.Call(harness.DialRouter(router), "", id), c.wantError.empty() ? "ok" : c.wantError);

    EXPECT_EQ(testhelper::ReadFile(alternates), c.wantAfter);
    EXPECT_EQ(fs::exists(memberBitmap), c.memberBitmapKept);
    // Holds for failures too: with a foreign entry Link stops before it takes the lock.
    EXPECT_FALSE(fs::exists(alternates + ".lock"));
    if (c.linkedVoteOnly) {
      EXPECT_THAT(router->Votes(), ElementsAre(VoteOf("r", id, "gamma", voting::VoteFromData("repository linked"),
                                                      VoteTransactionRequest::SYNCHRONIZED_PHASE)));
      struct stat after {};
      ::stat(alternates.c_str(), &after);
      // Same inode and same modification time: the file was neither replaced nor written again.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    } else if (c.wantError.empty()) {
      // Compares the whole list, so an additional vote or another order fails the case.
      EXPECT_EQ(router->Votes(), commitVotes(id, entry));
    } else {
      // The error comes from comparing the entries, which happens before the first vote.
      EXPECT_TRUE(router->Votes().empty());
    }
  }

  // A pool with bitmaps and a member without a pack directory: the link is
  // in place, and nothing fails.
  fs::remove_all(path("member.git"));
  initBare("member.git");
  // The pool's bitmap makes Link look for the member's bitmaps, and the missing directory must
  // count as having none.
  fs::remove_all(path("member.git/objects/pack"));
  fs::create_directories(path(kPoolRel + "/objects/pack"));
  storage_.dir().Write(poolBitmap.substr(storage_.dir().path().size() + 1), "bitmap");
  ObjectPool pool(storage_.Handle(kPoolRel), deps());
  EXPECT_FALSE(pool.Link(ctx(), *storage_.Handle("member.git")));
  EXPECT_EQ(testhelper::ReadFile(alternates), entry);
}

TEST(FindObjectFilesTest, OrderAndFilter) {
  testhelper::TempDir dir;
  // Fourteen files, listed out of order. The three below "info/" are to be left out, which leaves
  // eleven.
  const std::vector<std::string> files = {
      "info/alternates", "info/packs", "info/commit-graph", "ab/cdef", "00/1234", "other",
      "pack/pack-b.pack", "pack/pack-b.idx", "pack/pack-b.keep", "pack/pack-b.bitmap", "pack/pack-b.rev",
      "pack/pack-a.pack", "pack/pack-a.idx", "pack/multi-pack-index"};
  for (const std::string& f : files) dir.Write("objects/" + f, "x");
  Result<std::vector<std::string>> got = findObjectFiles(dir.Join("objects"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Groups by priority: three loose or other files, the keep file, two packs, two indexes, then
  // the rest of the pack directory. Packs precede indexes because Git discovers a pack by its
  // index, so the index should appear last of the two.
  EXPECT_THAT(*got, ElementsAre("00/1234", "ab/cdef", "other", "pack/pack-b.keep", "pack/pack-a.pack",
                                "pack/pack-b.pack", "pack/pack-a.idx", "pack/pack-b.idx", "pack/multi-pack-index",
                                "pack/pack-b.bitmap", "pack/pack-b.rev"));

  // Many files of one priority: the order is total and the list intact.
  for (int i = 0; i < 2000; i++) dir.Write(Sprintf("objects/%02x/%038d", i % 256, i), "x");
  got = findObjectFiles(dir.Join("objects"));
  ASSERT_TRUE(got.has_value());
  // The eleven files from above and the 2000 new ones, whose 38-digit names differ from each other
  // and from "ab/cdef".
  EXPECT_EQ(got->size(), 2011u);
  // Checks the priorities alone; the order within a priority is covered by the short list above.
  EXPECT_TRUE(std::is_sorted(got->begin(), got->end(),
                             [](const auto& a, const auto& b) { return objectPriority(a) < objectPriority(b); }));

  // A symbolic link is refused.
  ASSERT_EQ(::symlink("/etc/passwd", dir.Join("objects/ab/link").c_str()), 0);
  got = findObjectFiles(dir.Join("objects"));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("object file is not a regular file: \"ab/link\""));
}

TEST_P(PoolTest, DisconnectKeepsTheMemberWhole) {
  makeOrigin();
  std::unique_ptr<ObjectPool> pool = mustCreate();
  ASSERT_TRUE(pool);
  // Some of the pool's objects loose, the rest packed.
  commit("origin.git", "main", 1);
  // Fetches with the pool's own mirror refspec. Git unpacks a small fetch into loose objects,
  // while what the clone brought stays as it was.
  git({"-C", path(kPoolRel), "fetch", "-q", path("origin.git"), "+refs/*:refs/remotes/origin/*"});
  // Made after the origin's new commit, so the member also needs the objects that are loose in the
  // pool.
  makeMember("member.git");
  auto member = storage_.Handle("member.git");
  ASSERT_FALSE(pool->Link(ctx(), *member));
  // Drops the member's copies of what the pool has. From here on the member depends on the pool,
  // and Disconnect has real work to do.
  git({"-C", path("member.git"), "repack", "-q", "-a", "-d", "-l"});
  // Files outside the pack and loose-object directories go too; a file the
  // member has under the same name stays as it is.
  storage_.dir().Write("storage/" + kPoolRel + "/objects/top-level", "pool");
  // The same name exists on both sides with different content, which shows whose file survives.
  storage_.dir().Write("storage/" + kPoolRel + "/objects/kept", "pool");
  storage_.dir().Write("storage/member.git/objects/kept", "member");

  transactiontest::Harness harness([&](const Context& call, const std::string&) {
    // The handler gets the router's context and not the fixture's, so the Git build has to be
    // chosen again here.
    const Context callCtx = withBuild(call);
    storages::noopFS fs(path(""));
    Error err = Disconnect(callCtx, fs, *storage_.Handle("member.git"), logs_->Logger(), *harness.manager());
    return err ? err.Message() : std::string("ok");
  });
  auto router = std::make_shared<transactiontest::Router>("r");
  ASSERT_EQ(harness.Call(harness.DialRouter(router), "", 1), "ok");
  const auto v = [](const char* data, VoteTransactionRequest::Phase phase) {
    return VoteOf("r", 1, "gamma", voting::VoteFromData(data), phase);
  };
  // Two steps with three phases each, and the order matters: the objects must be in the member
  // before the alternates file is moved away.
  EXPECT_THAT(router->Votes(), ElementsAre(v("migrate objects", VoteTransactionRequest::PREPARING_PHASE),
                                           v("migrate objects", VoteTransactionRequest::PREPARED_PHASE),
                                           v("migrate objects", VoteTransactionRequest::COMMITTED_PHASE),
                                           v("disconnect alternate", VoteTransactionRequest::PREPARING_PHASE),
                                           v("disconnect alternate", VoteTransactionRequest::PREPARED_PHASE),
                                           v("disconnect alternate", VoteTransactionRequest::COMMITTED_PHASE)));

  EXPECT_FALSE(fs::exists(path("member.git/objects/info/alternates")));
  // True for two names of the same file, so this tells a hard link from a copy.
  EXPECT_TRUE(fs::equivalent(path("member.git/objects/top-level"), path(kPoolRel + "/objects/top-level")));
  EXPECT_EQ(testhelper::ReadFile(path("member.git/objects/kept")), "member");
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(path("member.git/objects/info"))) {
    backups.push_back(e.path().filename().string());
  }
  // The old alternates file stays beside its former place, under a name with the seconds and 12
  // hex digits.
  EXPECT_THAT(backups, Contains(MatchesRegex("alternates\\.[0-9]+\\.[0-9a-f]{12}")));
  // Takes the pool away so that fsck can succeed just on objects of the member's own. Hard links
  // keep their data when the other name moves.
  fs::rename(path(kPoolRel), path("pool-gone.git"));
  git({"-C", path("member.git"), "fsck", "--strict"});

  // Without alternates: one synchronized vote, nothing else.
  router->ClearVotes();
  // The same handler again, now on a member whose alternates file is gone, under a new transaction
  // ID.
  ASSERT_EQ(harness.Call(harness.DialRouter(router), "", 2), "ok");
  EXPECT_THAT(router->Votes(), ElementsAre(VoteOf("r", 2, "gamma", voting::VoteFromData("no alternates"),
                                                  VoteTransactionRequest::SYNCHRONIZED_PHASE)));
}

TEST_P(PoolTest, DisconnectRestoresTheAlternatesWhenObjectsAreMissing) {
  makeOrigin();
  std::unique_ptr<ObjectPool> pool = mustCreate();
  ASSERT_TRUE(pool);
  makeMember("member.git");
  auto member = storage_.Handle("member.git");
  ASSERT_FALSE(pool->Link(ctx(), *member));
  // Without this the member would still hold its own copies, and losing the pool's objects would
  // do no harm.
  git({"-C", path("member.git"), "repack", "-q", "-a", "-d", "-l"});
  // The pool loses the objects the member borrows.
  fs::rename(path(kPoolRel + "/objects"), path("lost-objects"));
  // The directory is put back empty so that the alternates entry still names a directory.
  // Disconnect then gets past its checks of the entry and fails in the proof that nothing is
  // missing.
  fs::create_directories(path(kPoolRel + "/objects/pack"));
  fs::create_directories(path(kPoolRel + "/objects/info"));
  const std::string alternates = path("member.git/objects/info/alternates");
  const std::string before = testhelper::ReadFile(alternates);

  storages::noopFS fs(path(""));
  Error err = Disconnect(ctx(), fs, *member, logs_->Logger(), *txManager_);
  ASSERT_TRUE(err);
  // Looks for the type and not just the text, because callers can tell this failure apart by it.
  EXPECT_NE(As<connectivityError>(err), nullptr);
  EXPECT_THAT(err.Message(), HasSubstr("git connectivity error while disconnected: "));
  // Byte for byte the old content, so the member borrows from the pool again as before.
  EXPECT_EQ(testhelper::ReadFile(alternates), before);
  int backups = 0;
  for (const auto& e : fs::directory_iterator(path("member.git/objects/info"))) {
    if (e.path().filename().string().starts_with("alternates.")) {
      backups++;
      // The backup is still there after the restore and holds the same content.
      EXPECT_EQ(testhelper::ReadFile(e.path().string()), before);
    }
  }
  EXPECT_EQ(backups, 1);
}

// Entries and files that Disconnect must not follow: it fails before it
// links or moves anything.
TEST_P(PoolPrevTest, DisconnectRefusesUnsafeAlternates) {
  // A second temporary directory, and so outside the storage root under test.
  testhelper::TempDir outside;
  git({"init", "-q", "--bare", "--object-format=" + format(), outside.Join("elsewhere.git")});
  // Puts a file where a followed entry would find one to link; the loop below checks that it does
  // not turn up in the member.
  outside.Write("elsewhere.git/objects/ab/" + std::string(38, 'c'), "secret");
  initBare(kPoolRel);
  // The same for the pool: a regular file that Disconnect would link if it went ahead. It also
  // gives the pool a directory "ab", which a later case needs.
  storage_.dir().Write("storage/" + kPoolRel + "/objects/ab/" + std::string(38, 'd'), "object");

  const struct {
    std::string name;
    std::string entry;
    std::function<void()> setup;
    std::string wantError;
  } cases[] = {
      {"absolute entry outside the storage", outside.Join("elsewhere.git/objects"), [] {}, "outside the storage root"},
      {"relative entry outside the storage", "../../../../" + outside.Join("elsewhere.git/objects"), [] {},
       "outside the storage root"},
      {"entry through a link out of the storage", "../../link.git/objects",
       [&] { fs::create_directory_symlink(outside.Join("elsewhere.git"), path("link.git")); },
       "outside the storage root"},
      {"link in the pool", "../../" + kPoolRel + "/objects",
       [&] { fs::create_symlink("/etc/passwd", path(kPoolRel + "/objects/ab/" + std::string(38, 'e'))); },
       "object file is not a regular file"},
      {"member's object directory a link", "../../" + kPoolRel + "/objects",
       [&] {
         // Removes the link that the previous case left in the pool. The cases share the pool, so
         // otherwise that link could cause the failure in place of the member's directory.
         fs::remove(path(kPoolRel + "/objects/ab/" + std::string(38, 'e')));
         fs::create_directories(outside.Join("target"));
         // The member's "ab" now leads out of the storage, and the pool has a file below its own
         // "ab" that would be linked through it.
         fs::create_directory_symlink(outside.Join("target"), path("member.git/objects/ab"));
       },
       "object directory is not a directory"},
      {"two entries", "../../" + kPoolRel + "/objects\n../../" + kPoolRel + "/objects", [] {},
       "multiple alternate object directories"},
      {"entry names a file", "../HEAD", [] {}, "alternate object entry is not a directory"},
  };
  // The order of the cases matters, since what a setup changes in the pool stays for the next
  // ones. Only the member is rebuilt.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("member.git"));
    initBare("member.git");
    const std::string alternates = path("member.git/objects/info/alternates");
    storage_.dir().Write(alternates.substr(storage_.dir().path().size() + 1), c.entry);
    c.setup();
    storages::noopFS fs(path(""));
    Error err = Disconnect(ctx(), fs, *storage_.Handle("member.git"), logs_->Logger(), *txManager_);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.wantError));
    // The file is neither moved nor changed by the refusal.
    EXPECT_EQ(testhelper::ReadFile(alternates), c.entry);
    EXPECT_FALSE(fs::exists(path("member.git/objects/ab/" + std::string(38, 'd'))));
    EXPECT_FALSE(fs::exists(path("member.git/objects/ab/" + std::string(38, 'c'))));
    // The directory exists from the case that creates it onwards and must stay empty: nothing was
    // linked through the member's "ab".
    EXPECT_TRUE(!fs::exists(outside.Join("target")) || fs::is_empty(outside.Join("target")));
    int entries = 0;
    for (const auto& e : fs::directory_iterator(path("member.git/objects/info"))) entries += e.exists() ? 1 : 0;
    // A fresh bare repository has an empty "objects/info", so a second entry would be a backup, a
    // sign that the alternates file had been moved.
    EXPECT_EQ(entries, 1) << "only the alternates file";
  }
}

TEST_P(PoolTest, FetchMirrorsTheOriginAndKeepsLostTips) {
  makeOrigin();
  transactiontest::Harness harness([&](const Context& call, const std::string&) {
    const Context callCtx = withBuild(call);
    // Resolved anew on each call, so the same handler first meets a missing pool and later an
    // existing one.
    auto found = FromProto(callCtx, deps(harness.manager()), poolMessage(kPoolRel));
    if (!found) return found.error().Message();
    Error err = (*found)->FetchFromOrigin(callCtx, *storage_.Handle("origin.git"));
    return err ? err.Message() : std::string("ok");
  });
  auto router = std::make_shared<transactiontest::Router>("r");
  auto conn = harness.DialRouter(router);
  {
    // A pool that does not exist yet is refused before anything runs.
    std::string got = harness.Call(conn, "", 1);
    EXPECT_EQ(got, ErrInvalidPoolRepository.Message());
    // Built directly to get past FromProto's refusal and reach the check that FetchFromOrigin
    // makes itself.
    ObjectPool missing(storage_.Handle(kPoolRel), deps());
    Error err = missing.FetchFromOrigin(ctx(), *storage_.Handle("origin.git"));
    EXPECT_EQ(structerr::GRPCCode(err), codes::InvalidArgument);
    EXPECT_EQ(err.Message(), "object pool does not exist");
  }
  // An empty pool: what it holds comes from the fetches alone.
  initBare(kPoolRel);
  ASSERT_EQ(harness.Call(conn, "", 2), "ok");
  // Nothing to prune: the votes on no data still come, in order.
  const voting::Vote empty = voting::VoteFromData("");
  const auto pruneVotes = [&](uint64_t id, const voting::Vote& vote) {
    std::vector<transactiontest::Cast> want = {
        VoteOf("r", id, "gamma", vote, VoteTransactionRequest::PREPARING_PHASE),
        VoteOf("r", id, "gamma", vote, VoteTransactionRequest::PREPARED_PHASE),
        VoteOf("r", id, "gamma", vote, VoteTransactionRequest::COMMITTED_PHASE)};
    // Keeps just the casts with the wanted hash, because the fetch votes on its other updates too.
    // Their order and phases are still compared.
    std::vector<transactiontest::Cast> got;
    for (const auto& cast : router->Votes()) {
      if (cast.hash == vote.Bytes()) got.push_back(cast);
    }
    EXPECT_EQ(got, want);
  };
  pruneVotes(2, empty);

  // Both tips are noted before the origin changes, as no reference there will name them
  // afterwards.
  const std::string lostMain = git({"-C", path("origin.git"), "rev-parse", "main"});
  const std::string lostFeature = git({"-C", path("origin.git"), "rev-parse", "feature"});
  // The origin rewrites main and drops feature.
  git({"-C", path("origin.git"), "update-ref", "refs/heads/main", "main~2"});
  // Main now has one new commit on top of its first. Its old third commit hangs on no reference of
  // the origin any more, while the second is still held by v1.
  commit("origin.git", "main", 1);
  git({"-C", path("origin.git"), "update-ref", "-d", "refs/heads/feature"});
  router->ClearVotes();
  // The earlier fetch wrote such lines too, so the count marks where this one's begin.
  const size_t linesBefore = logs_->WithMessage("pool dangling ref stats").size();
  ASSERT_EQ(harness.Call(conn, "", 3), "ok");

  // The all-zero object ID has as many digits as the format's hash in hex: 40 for sha1 and 64 for
  // sha256.
  const std::string zero = format() == "sha1" ? std::string(40, '0') : std::string(64, '0');
  // Rebuilds the vote on the prune: a single line, because feature is the one reference the origin
  // lost. Main was moved and not deleted, so it does not appear.
  voting::VoteHash hash;
  (void)hash.Write(zero + " " + zero + " refs/remotes/origin/heads/feature\n");
  pruneVotes(3, *hash.Vote());

  // Compares names and IDs in one go. Stripping one component turns "refs/heads/main" into
  // "heads/main", and the format puts "refs/remotes/origin/" in front of it.
  EXPECT_EQ(git({"-C", path(kPoolRel), "for-each-ref", "--format=%(refname) %(objectname)", "refs/remotes/origin/"}),
            git({"-C", path("origin.git"), "for-each-ref", "--format=refs/remotes/origin/%(refname:strip=1) "
                                                             "%(objectname)"}));
  const std::string dangling =
      git({"-C", path(kPoolRel), "for-each-ref", "--format=%(refname) %(objectname)", "refs/dangling/"});
  // A kept object's reference is named after its own ID, so the ID appears twice in the line.
  EXPECT_THAT(dangling, HasSubstr("refs/dangling/" + lostMain + " " + lostMain));
  EXPECT_THAT(dangling, HasSubstr("refs/dangling/" + lostFeature + " " + lostFeature));
  // Empty output means that no object is left dangling: keeping the two tips also keeps the
  // commits, trees and blobs below them.
  EXPECT_EQ(git({"-C", path(kPoolRel), "fsck", "--connectivity-only", "--dangling"}), "");
  // The origin's v1 belongs at "refs/remotes/origin/tags/v1"; none may show up among the pool's
  // own tags.
  EXPECT_EQ(git({"-C", path(kPoolRel), "for-each-ref", "refs/tags/"}), "");

  auto lines = logs_->WithMessage("pool dangling ref stats");
  // One line before and one after the fetch.
  ASSERT_EQ(lines.size(), linesBefore + 2);
  lines.erase(lines.begin(), lines.begin() + linesBefore);
  EXPECT_EQ(lines[0]["when"], "before fetch");
  EXPECT_EQ(lines[1]["when"], "after fetch");
  // The two lost tips, old main and feature. Feature's first commit has no reference of its own
  // because its tip reaches it.
  EXPECT_EQ(lines[1]["references.dangling"]["commits"], 2);
  // The mirrored references are main and v1, and both point at commits. As v1 is lightweight, no
  // tag is counted below.
  EXPECT_EQ(lines[1]["references.normal"]["commits"], 2) << lines[1].dump();
  EXPECT_EQ(lines[1]["references.normal"]["tags"], 0);
  EXPECT_TRUE(lines[1].contains("repository_info"));
}

}  // namespace
}  // namespace ostrel::objectpool
