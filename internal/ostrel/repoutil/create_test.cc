/*
 * Runs Create against a storage on disk with a real Git and checks the returned error, what is on
 * disk afterwards and the repository counter. CreateAt passes the fixture's members to Create, and
 * Committing makes seeds whose commit depends on the message alone, so that votes can be compared
 * between repositories. Most tests call CreateAt directly; the voting tests store a handler in
 * handle_ and reach it through CallAs, with a Router that records the votes and can refuse one.
 */
#include "internal/ostrel/repoutil/create.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/stats/stats.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/ostrel/repoutil/fixture_test.h"
#include "internal/ostrel/repoutil/lock.h"

namespace ostrel::repoutil {
namespace {

namespace fs = std::filesystem;
using transactiontest::Router;
using transactiontest::VoteOf;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class CreateTest : public RepoutilTest {
 protected:
  // The base set-up runs first, as the lines after it use members inherited from the base.
  void SetUp() override {
    RepoutilTest::SetUp();
    auto factory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("factory"), {gitcmd::WithLocator(locator_)});
    ASSERT_TRUE(factory.has_value()) << factory.error().Message();
    gitCmdFactory_ = *factory;
    cache_ = catfile::NewCache(cfg_);
    std::tie(ctx_, cancel_) = WithCancel(Context());
    CountRepositories();
  }

  void TearDown() override {
    cache_->Stop();
    cancel_();
  }

  // rel is passed on unchecked, so a test can also give a path that leaves the storage.
  Error CreateAt(const Context& ctx, const std::string& rel, const SeedFunc& seed,
                 const std::vector<CreateOption>& options = {}) {
    const ::ostrel::Repository msg = Named(rel);
    return Create(ctx, logger_, locator_, gitCmdFactory_, cache_, manager(), *counter_,
                  storages::RepositoryMessage(msg), seed, options);
  }

  // Runs the packed Git; the output less its trailing newline.
  static std::string git(std::vector<std::string> args) {
    // The identity comes on the command line, so commits do not depend on the machine's Git
    // configuration. {"-C", path, "mktree"} becomes git, the two -c settings, and then those
    // three.
    args.insert(args.begin(), {testhelper::GitPath(), "-c", "user.name=u", "-c", "user.email=u@example.com"});
    Result<std::string> out = testhelper::Run(args);
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    std::string text = out.value_or("");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // A seed that commits `message` on branch main of the new repository.
  SeedFunc Committing(const std::string& message) {
    return [this, message](const ::ostrel::Repository& repo) {
      // The seed must be given the temporary path, not the target: the repository is not in place
      // yet.
      EXPECT_THAT(repo.relative_path(), StartsWith("+ostrel/tmp/repo"));
      const std::string path = Path(repo.relative_path());
      // With no entries on its input, mktree writes the empty tree, so the commit needs no files.
      const std::string tree = git({"-C", path, "mktree"});
      // Fixed dates, so that the same message gives the same commit whenever
      // it is made (replicas compare their votes).
      const Result<std::string> made =
          testhelper::Run({"/usr/bin/env", "GIT_AUTHOR_DATE=1700000000 +0000", "GIT_COMMITTER_DATE=1700000000 +0000",
                           testhelper::GitPath(), "-c", "user.name=u", "-c", "user.email=u@example.com", "-C", path,
                           "commit-tree", "-m", message, tree});
      EXPECT_TRUE(made.has_value()) << made.error().Message();
      std::string commit = made.value_or("");
      if (!commit.empty() && commit.back() == '\n') commit.pop_back();
      // update-ref sets the branch directly, which works in a bare repository, where there is no
      // work tree to commit from.
      git({"-C", path, "update-ref", "refs/heads/main", commit});
      return Error();
    };
  }

  // What a creation leaves outside the repository itself: nothing in the
  // temporary area and no lock.
  void ExpectNoLeftovers(const std::string& rel) {
    EXPECT_THAT(Entries(Path("+ostrel/tmp")), IsEmpty());
    // The lock is a file beside the repository: "group/a.git" is locked by "group/a.git.lock".
    EXPECT_FALSE(fs::exists(Path(rel) + ".lock"));
  }

  std::shared_ptr<gitcmd::ExecCommandFactory> gitCmdFactory_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  // Derived from an empty Context, so creations made with it run outside a router transaction.
  Context ctx_;
  CancelFunc cancel_;
};

TEST_F(CreateTest, AnEmptyBareRepositoryOnMain) {
  // The empty name must add no flag: "group/empty-.git" then has its HEAD on main, while
  // "group/empty-trunk.git" has it on trunk.
  for (const std::string& branch : {"", "trunk"}) {
    SCOPED_TRACE(branch);
    const std::string rel = "group/empty-" + branch + ".git";
    // Taken before the creation, so that this and the later clock reading bracket the stamp. A
    // stamp cut to whole seconds could fall below this value and fail the test.
    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(Describe(CreateAt(ctx_, rel, [](const ::ostrel::Repository&) { return Error(); },
                                {WithBranchName(branch)})),
              "ok");
    const std::string path = Path(rel);
    EXPECT_EQ(git({"-C", path, "rev-parse", "--is-bare-repository"}), "true");
    EXPECT_EQ(git({"-C", path, "symbolic-ref", "HEAD"}), "refs/heads/" + (branch.empty() ? "main" : branch));
    // Stamped fully repacked when it was made.
    auto stamp = stats::FullRepackTimestamp(path);
    ASSERT_TRUE(stamp);
    EXPECT_GE(*stamp, before);
    EXPECT_LE(*stamp, std::chrono::system_clock::now());
    ExpectNoLeftovers(rel);
  }
  // The counter is read by the first part of the path, so both repositories under "group" add up.
  EXPECT_EQ(Count("group"), 2);
  EXPECT_THAT(logs_->Text(), IsEmpty());
}

// Two hashes by two backends give four repositories, such as "group/sha1-files.git", which is also
// the count expected at the end.
TEST_F(CreateTest, EveryObjectFormatAndReferenceBackend) {
  for (const git::ObjectHash* hash : {&git::ObjectHashSHA1, &git::ObjectHashSHA256}) {
    for (const git::ReferenceBackend* backend : {&git::ReferenceBackendFiles, &git::ReferenceBackendReftables}) {
      const std::string rel = "group/" + hash->Format + "-" + backend->Name + ".git";
      SCOPED_TRACE(rel);
      // The seed writes refs/heads/main, so the initial branch is named to match and HEAD leads to
      // the commit.
      ASSERT_EQ(Describe(CreateAt(ctx_, rel, Committing("first"),
                                  {WithObjectHash(*hash), WithReferenceBackend(*backend), WithBranchName("main")})),
                "ok");
      const std::string path = Path(rel);
      // Git is asked about the finished repository, which shows that the flags reached `git init`
      // and that the rename kept the result intact.
      EXPECT_EQ(git({"-C", path, "rev-parse", "--show-object-format"}), hash->Format);
      EXPECT_EQ(git({"-C", path, "rev-parse", "--show-ref-format"}), backend->Name);
      EXPECT_EQ(git({"-C", path, "log", "--format=%s", "main"}), "first");
      EXPECT_TRUE(testhelper::Run({testhelper::GitPath(), "-C", path, "fsck", "--strict", "--no-dangling"}));
      ExpectNoLeftovers(rel);
    }
  }
  EXPECT_EQ(Count("group"), 4);
}

TEST_F(CreateTest, SkipInitLeavesTheDirectoryToTheSeed) {
  // Keeps the temporary path the seed was given, for a look at it after the creation.
  std::string seen;
  ASSERT_EQ(Describe(CreateAt(
                ctx_, "group/cloned.git",
                [&](const ::ostrel::Repository& repo) {
                  seen = Path(repo.relative_path());
                  EXPECT_FALSE(fs::exists(seen));
                  git({"init", "--bare", "--quiet", "--initial-branch=stable", seen});
                  return Error();
                },
                {WithSkipInit()})),
            "ok");
  // The path the seed filled is gone again because the rename moved it away.
  EXPECT_FALSE(fs::exists(seen));
  // "stable" is named only in the seed's own init, so finding it shows that Create ran none of its
  // own.
  EXPECT_EQ(git({"-C", Path("group/cloned.git"), "symbolic-ref", "HEAD"}), "refs/heads/stable");

  // A seed that then creates nothing leaves nothing to vote on.
  const Error err = CreateAt(ctx_, "group/nothing.git", [](const ::ostrel::Repository&) { return Error(); },
                             {WithSkipInit()});
  // With neither init nor seed making a repository, reading the configuration is the first step to
  // notice. The clean-up then has to cope with a directory that is already gone.
  EXPECT_THAT(err.Message(), StartsWith("vote on git config: get git config: "));
  EXPECT_FALSE(fs::exists(Path("group/nothing.git")));
  ExpectNoLeftovers("group/nothing.git");
}

TEST_F(CreateTest, FailuresLeaveNothingBehind) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(testhelper::InitBareRepo(Path("group/existing.git")));
  // This lock is a plain file that nobody will release, so its case waits out the full ten seconds
  // of kLockWait before it fails.
  const std::string foreignLock = dir_.Write("storage/group/locked.git.lock", "");
  int seeded = 0;
  struct Case {
    std::string rel;
    SeedFunc seed;
    std::string want;
  };
  // The cases stop at different depths: the escaping path at the lookup, the existing repository
  // at the first stat, the failing seed before the vote, and the locked one only after its
  // temporary repository is complete.
  const Case cases[] = {
      {"group/existing.git", Committing("x"), "AlreadyExists: repository exists already"},
      {"group/seed.git",
       [&](const ::ostrel::Repository&) {
         ++seeded;
         return NewError("no network");
       },
       "Unknown: no network"},
      {"group/locked.git", Committing("x"), "Unknown: locking repository: file already locked"},
      {"../outside.git", Committing("x"),
       "InvalidArgument: locate repository: relative path escapes root directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(Describe(CreateAt(ctx_, c.rel, c.seed)), c.want);
    // The existing repository was there before the call and has to stay, so it is left out of this
    // check.
    if (c.rel != "group/existing.git") EXPECT_FALSE(fs::exists(Path(c.rel)));
    EXPECT_THAT(Entries(Path("+ostrel/tmp")), IsEmpty());
  }
  // The seed runs once: its error ends the creation without another try.
  EXPECT_EQ(seeded, 1);
  // A creation that failed to get the lock must not remove it, as it belongs to another holder.
  EXPECT_TRUE(fs::exists(foreignLock));
  EXPECT_FALSE(fs::exists(Path("group/seed.git.lock")));
  // The count follows successful renames, and none happened; the existing repository was made
  // without Create and is not counted either.
  EXPECT_EQ(Count("group"), 0);

  // Git's own failure comes with what it said.
  const Error err = CreateAt(ctx_, "group/bad.git", Committing("x"), {WithReferenceBackend(git::ReferenceBackendMVCC)});
  EXPECT_THAT(err.Message(), ::testing::MatchesRegex("creating repository: .*, stderr: \".*mvcc.*\""));
  ExpectNoLeftovers("group/bad.git");
}

TEST_F(CreateTest, ConcurrentCreationsLeaveExactlyOne) {
  constexpr int kCreations = 8;
  // Sized in advance, so that each thread writes only to its own element and no mutex is needed.
  std::vector<std::string> results(kCreations);
  {
    // The inner block makes the threads join at its closing brace, before the results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCreations; ++i) {
      // i is captured by value, since the loop changes it while threads run. It is also the commit
      // message, which tells later whose repository was kept.
      threads.emplace_back([&, i] { results[i] = Describe(CreateAt(ctx_, "group/repo.git", Committing(std::to_string(i)))); });
    }
  }
  int created = 0;
  std::string winner;
  for (int i = 0; i < kCreations; ++i) {
    if (results[i] == "ok") {
      ++created;
      winner = std::to_string(i);
      continue;
    }
    // Timing decides how a creation loses: it finds the repository in place, or it waits for the
    // lock until the bound runs out.
    EXPECT_THAT(results[i], AnyOf("AlreadyExists: repository exists already",
                                  "Unknown: locking repository: file already locked"));
  }
  ASSERT_EQ(created, 1);
  // The commit must be that of the creation that reported success; any other number would mean
  // that a loser's repository had taken the path.
  EXPECT_EQ(git({"-C", Path("group/repo.git"), "log", "--format=%s", "main"}), winner);
  EXPECT_TRUE(testhelper::Run({testhelper::GitPath(), "-C", Path("group/repo.git"), "fsck", "--strict"}));
  EXPECT_EQ(Count("group"), 1);
  ExpectNoLeftovers("group/repo.git");
}

TEST_F(CreateTest, VotesOnConfigurationAndReferences) {
  handle_ = [this](const Context& ctx, const std::string& text) {
    // The text is split at its first space: "group/a.git same" gives the path "group/a.git" and
    // the commit message "same".
    const auto space = text.find(' ');
    return CreateAt(ctx, text.substr(0, space), Committing(text.substr(space + 1)));
  };
  auto router = std::make_shared<Router>("r");
  EXPECT_EQ(CallAs(router, 7, "group/a.git same"), "ok");

  // The configuration as Git lists it, then the references with the root
  // ones, all cast three times.
  const std::string path = Path("group/a.git");
  // Rebuilds the hashed bytes from the finished repository. git() drops the last newline of each
  // output, so both are put back; without them the hash would differ.
  const std::string listed =
      git({"config", "list", "-f", path + "/config"}) + "\n" +
      git({"-C", path, "for-each-ref", "--format=%(refname) %(objectname) %(symref)", "--include-root-refs"}) + "\n";
  EXPECT_THAT(listed, ::testing::HasSubstr("HEAD "));
  const voting::Vote vote = voting::VoteFromData(listed);
  // ElementsAre checks order and number too: exactly three votes, with one and the same hash.
  EXPECT_THAT(router->Votes(), ElementsAre(VoteOf("r", 7, "gamma", vote, VoteTransactionRequest::PREPARING_PHASE),
                                           VoteOf("r", 7, "gamma", vote, VoteTransactionRequest::PREPARED_PHASE),
                                           VoteOf("r", 7, "gamma", vote, VoteTransactionRequest::COMMITTED_PHASE)));

  // Replicas agree when their repositories do, and only then.
  auto same = std::make_shared<Router>("s");
  auto different = std::make_shared<Router>("d");
  // Path and transaction number differ from the first call but the hash must not, as neither is
  // part of the vote. In the next call the other message changes the commit ID that for-each-ref
  // lists, and with it the hash.
  EXPECT_EQ(CallAs(same, 8, "group/b.git same"), "ok");
  EXPECT_EQ(CallAs(different, 9, "group/c.git different"), "ok");
  EXPECT_EQ(same->Votes().at(0).hash, router->Votes().at(0).hash);
  EXPECT_NE(different->Votes().at(0).hash, router->Votes().at(0).hash);
}

TEST_F(CreateTest, RouterDecisions) {
  handle_ = [this](const Context& ctx, const std::string& rel) { return CreateAt(ctx, rel, Committing("m")); };
  // The router answers the phase in failing with state and the others with 0. created tells
  // whether the refusal comes too late to stop the rename.
  struct Case {
    VoteTransactionRequest::Phase failing;
    int state;
    std::string want;
    bool created;
  };
  const Case cases[] = {
      {VoteTransactionRequest::PREPARING_PHASE, 1, "FailedPrecondition: preparatory vote: transaction was aborted",
       false},
      {VoteTransactionRequest::PREPARED_PHASE, 2, "FailedPrecondition: preparatory vote: transaction was stopped",
       false},
      // In place, complete and counted, although the router did not hear
      // so.
      {VoteTransactionRequest::COMMITTED_PHASE, 1, "FailedPrecondition: committing vote: transaction was aborted",
       true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string rel = "group/repo" + std::to_string(i++) + ".git";
    // The counter adds up over the cases, so each one compares with the value before its own call.
    const double count = Count("group");
    auto router = std::make_shared<Router>("r");
    // c is captured by reference, which holds because the router is used only within this pass of
    // the loop.
    router->decide = [&c](const VoteTransactionRequest& req) { return req.phase() == c.failing ? c.state : 0; };
    EXPECT_EQ(CallAs(router, 1, rel), c.want);
    // The refused phase has to be the last one voted on: nothing more is cast after a refusal.
    EXPECT_EQ(router->Votes().back().phase, c.failing);
    EXPECT_EQ(fs::exists(Path(rel)), c.created);
    EXPECT_EQ(Count("group"), count + (c.created ? 1 : 0));
    if (c.created) {
      EXPECT_TRUE(testhelper::Run({testhelper::GitPath(), "-C", Path(rel), "fsck", "--strict"}));
      EXPECT_TRUE(fs::exists(Path(rel) + "/.ostrel-full-repack-timestamp"));
    }
    // This holds for the refused commit as well: the lock is released although the call returns an
    // error.
    ExpectNoLeftovers(rel);
  }
}

TEST(NewRepositoryReferenceBackendTest, FollowsTheFeatureFlag) {
  EXPECT_EQ(NewRepositoryReferenceBackend(Context()).Name, "");
  // The flag arrives as request metadata, under a key made of "ostrel-feature-" and the flag's
  // name with dashes for underscores.
  const Context on = metadata::NewIncomingContext(
      Context(), metadata::MD::Pairs({"ostrel-feature-new-repo-mvcc-backend", "true"}));
  EXPECT_EQ(NewRepositoryReferenceBackend(on).Name, "mvcc");
}

}  // namespace
}  // namespace ostrel::repoutil
