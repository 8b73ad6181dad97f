/*
 * Exercises the repository lock and the removal on real directories in a temporary storage.
 * Outcomes are compared as "code: text" strings, and side effects through directory listings, the
 * repository count, the captured log and the votes a router recorded. The router tests set the
 * handler first and then call through a session, so that the removal runs with a transaction in
 * its context; the other tests call the functions directly with a plain context.
 */
#include "internal/ostrel/repoutil/remove.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/os.h"
#include "internal/ostrel/repoutil/fixture_test.h"
#include "internal/ostrel/repoutil/lock.h"
#include "internal/safe/errors.h"

namespace ostrel::repoutil {
namespace {

namespace fs = std::filesystem;
using transactiontest::Router;
using transactiontest::VoteOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using LockTest = RepoutilTest;

// Neither a nor a/b exists at the start, so taking the lock has to create both, yet it must not
// create the repository itself.
TEST_F(LockTest, LockCreatesParentsAndExcludesOthers) {
  const ::ostrel::Repository msg = Named("a/b/repo.git");
  const storages::RepositoryMessage repo(msg);

  auto unlock = Lock(Context(), logger_, *locator_, repo);
  ASSERT_TRUE(unlock) << unlock.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(Path("a/b").c_str(), &st), 0);
  // The mask drops the file type bits that stat returns together with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(Path("a/b/repo.git.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_FALSE(fs::exists(Path("a/b/repo.git")));
  // The lock file and the locker's empty file named after the repository.
  const std::set<std::string> held = Entries(Path("a/b"));
  EXPECT_THAT(held, UnorderedElementsAre("repo.git.lock", ::testing::MatchesRegex("repo\\.git[0-9]+")));

  auto second = Lock(Context(), logger_, *locator_, repo);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), safe::ErrFileAlreadyLocked));
  EXPECT_EQ(second.error().Message(), "file already locked");
  // The refused attempt has to clean up its own files and leave the holder's alone, so the listing
  // is the same as before it.
  EXPECT_EQ(Entries(Path("a/b")), held);

  (*unlock)();
  EXPECT_THAT(Entries(Path("a/b")), IsEmpty());
  (*unlock)();
  // The second unlock call finds the lock already released; the empty log shows that this does not
  // count as a failure.
  EXPECT_THAT(logs_->Text(), IsEmpty());

  // Unknown storages and escaping paths fail as the locator says.
  ::ostrel::Repository other = Named("../elsewhere");
  // The path climbs out of the storage, so the locator refuses it before any directory is created.
  auto escaping = Lock(Context(), logger_, *locator_, storages::RepositoryMessage(other));
  ASSERT_FALSE(escaping);
  EXPECT_EQ(structerr::GRPCCode(escaping.error()), codes::InvalidArgument);
}

using RemoveTest = RepoutilTest;

TEST_F(RemoveTest, RemovesInOneRenameAndLeavesNothing) {
  // An Error is true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(testhelper::InitBareRepo(Path("group/repo.git")));
  ASSERT_FALSE(testhelper::InitBareRepo(Path("group/other.git")));
  // The pass counts what is on disk at this moment, so it has to follow the creation of both
  // repositories.
  CountRepositories();
  ASSERT_EQ(Count("group"), 2);

  const ::ostrel::Repository msg = Named("group/repo.git");
  EXPECT_EQ(Describe(Remove(Context(), logger_, *locator_, manager(), *counter_, storages::RepositoryMessage(msg))),
            "ok");
  // Neither the repository, nor its lock, nor the locker's file, nor the
  // staging directory is left.
  EXPECT_THAT(Entries(storage_), UnorderedElementsAre("+ostrel", "group"));
  EXPECT_THAT(Entries(Path("group")), UnorderedElementsAre("other.git"));
  EXPECT_THAT(Entries(Path("+ostrel/tmp")), IsEmpty());
  EXPECT_EQ(Count("group"), 1);

  // Gone now: nothing changes any more.
  EXPECT_EQ(Describe(Remove(Context(), logger_, *locator_, manager(), *counter_, storages::RepositoryMessage(msg))),
            "NotFound: repository does not exist");
  // The second removal stopped before any rename, so the count stays at 1 instead of falling to 0.
  EXPECT_EQ(Count("group"), 1);
  EXPECT_THAT(logs_->Text(), IsEmpty());
}

TEST_F(RemoveTest, LockedRepositoryIsLeftAlone) {
  ASSERT_FALSE(testhelper::InitBareRepo(Path("group/repo.git")));
  CountRepositories();
  // An empty file written by hand is enough to hold the lock, because locking goes by the file's
  // existence and not by who made it.
  const std::string lock = dir_.Write("storage/group/repo.git.lock", "");
  const ::ostrel::Repository msg = Named("group/repo.git");
  EXPECT_EQ(Describe(Remove(Context(), logger_, *locator_, manager(), *counter_, storages::RepositoryMessage(msg))),
            "FailedPrecondition: repository is already locked");
  // The refused removal never owned this lock file and therefore must not delete it.
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_TRUE(fs::exists(Path("group/repo.git/HEAD")));
  EXPECT_THAT(Entries(Path("group")), UnorderedElementsAre("repo.git.lock", "repo.git"));
  EXPECT_EQ(Count("group"), 1);
}

// Calls the inner function, which accepts a replacement for the deletion. The replacement deletes
// nothing, so the staged tree can still be looked at afterwards.
TEST_F(RemoveTest, FailedDeletionOfTheStagedRepositoryIsLogged) {
  ASSERT_FALSE(testhelper::InitBareRepo(Path("group/repo.git")));
  const ::ostrel::Repository msg = Named("group/repo.git");
  std::string staged;
  bool moved = false;
  const Error err = remove(
      Context(), logger_, *locator_, manager(),
      [&](const std::string& dir) {
        staged = dir;
        return NewError("disk on fire");
      },
      storages::RepositoryMessage(msg), moved);
  // The deletion runs while the function returns, when its result is already settled, so its
  // failure reaches the log and not the caller.
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(moved);
  EXPECT_EQ(filepath::Dir(staged), Path("+ostrel/tmp"));
  EXPECT_THAT(filepath::Base(staged), ::testing::MatchesRegex("repo\\.git\\+removed-[0-9]+"));
  // The repository sits one level down, under "repo" in the staging directory, with its contents
  // intact.
  EXPECT_TRUE(fs::exists(staged + "/repo/HEAD"));
  EXPECT_FALSE(fs::exists(Path("group/repo.git")));
  // The unlock runs after the deletion and must happen even though the deletion failed.
  EXPECT_FALSE(fs::exists(Path("group/repo.git.lock")));
  const auto records = logs_->WithMessage("failed removing repository from temporary directory");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["error"], "disk on fire");
}

// Eight threads race to remove one repository; one may win, and the others must fail with an error
// that fits the moment they arrived.
TEST_F(RemoveTest, ConcurrentRemovalsRemoveOnce) {
  ASSERT_FALSE(testhelper::InitBareRepo(Path("group/repo.git")));
  CountRepositories();
  const ::ostrel::Repository msg = Named("group/repo.git");
  constexpr int kRemovals = 8;
  // Sized up front, so that each thread writes its own element and the vector needs no lock.
  std::vector<std::string> results(kRemovals);
  {
    // The jthreads join when this block ends, so the results are complete before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRemovals; ++i) {
      threads.emplace_back([&, i] {
        results[i] =
            Describe(Remove(Context(), logger_, *locator_, manager(), *counter_, storages::RepositoryMessage(msg)));
      });
    }
  }
  int removed = 0;
  for (const std::string& result : results) {
    if (result == "ok") {
      ++removed;
      continue;
    }
    // In this order: the loser came after the rename, it met the lock while another held it, or it
    // passed the first stat and the repository vanished before it had the lock.
    EXPECT_THAT(result, ::testing::AnyOf("NotFound: repository does not exist",
                                          "FailedPrecondition: repository is already locked",
                                          "NotFound: repository was concurrently removed"));
  }
  EXPECT_EQ(removed, 1);
  // A single rename succeeded, so the count drops once, from 1 to 0, however many threads tried.
  EXPECT_EQ(Count("group"), 0);
  EXPECT_THAT(Entries(Path("group")), IsEmpty());
  EXPECT_THAT(Entries(Path("+ostrel/tmp")), IsEmpty());
}

TEST_F(RemoveTest, VotesWithTheRouter) {
  ASSERT_FALSE(testhelper::InitBareRepo(Path("group/repo.git")));
  CountRepositories();
  // The text of the call carries the relative path, and the context carries the router's
  // transaction, which makes the removal vote.
  handle_ = [this](const Context& ctx, const std::string& rel) {
    const ::ostrel::Repository msg = Named(rel);
    return Remove(ctx, logger_, *locator_, manager(), *counter_, storages::RepositoryMessage(msg));
  };
  auto router = std::make_shared<Router>("r");
  EXPECT_EQ(CallAs(router, 3, "group/repo.git"), "ok");
  // ElementsAre also fixes the order, so this checks that the phases follow one another as
  // preparing, prepared and committed.
  EXPECT_THAT(router->Votes(),
              ElementsAre(VoteOf("r", 3, "gamma", voting::VoteFromData("acquiring distributed lock group/repo.git"),
                                 VoteTransactionRequest::PREPARING_PHASE),
                          VoteOf("r", 3, "gamma", voting::VoteFromData("pre-remove group/repo.git"),
                                 VoteTransactionRequest::PREPARED_PHASE),
                          VoteOf("r", 3, "gamma", voting::VoteFromData("post-remove group/repo.git"),
                                 VoteTransactionRequest::COMMITTED_PHASE)));
  EXPECT_EQ(Count("group"), 0);

  // A repository that does not exist is no vote's business.
  router->ClearVotes();
  EXPECT_EQ(CallAs(router, 4, "group/repo.git"), "NotFound: repository does not exist");
  EXPECT_THAT(router->Votes(), IsEmpty());

  // A locked one fails after the preparing vote.
  ASSERT_FALSE(testhelper::InitBareRepo(Path("group/locked.git")));
  dir_.Write("storage/group/locked.git.lock", "");
  EXPECT_EQ(CallAs(router, 5, "group/locked.git"), "FailedPrecondition: repository is already locked");
  // The prepared vote is cast only under the lock, which this removal never got.
  ASSERT_EQ(router->Votes().size(), 1u);
  EXPECT_EQ(router->Votes()[0].phase, VoteTransactionRequest::PREPARING_PHASE);
}

// Lets the router refuse one phase per case and checks what is returned, what is left on disk and
// what is counted.
TEST_F(RemoveTest, RouterDecisions) {
  handle_ = [this](const Context& ctx, const std::string& rel) {
    const ::ostrel::Repository msg = Named(rel);
    return Remove(ctx, logger_, *locator_, manager(), *counter_, storages::RepositoryMessage(msg));
  };
  struct Case {
    VoteTransactionRequest::Phase failing;
    int state;
    std::string want;
    bool removed;
  };
  // Both phases before the rename give "vote on rename" and keep the repository. The third case
  // also shows that an Unavailable error keeps its code when it is wrapped as Internal.
  const Case cases[] = {
      {VoteTransactionRequest::PREPARING_PHASE, 1, "Internal: vote on rename: transaction was aborted", false},
      {VoteTransactionRequest::PREPARED_PHASE, 2, "Internal: vote on rename: transaction was stopped", false},
      {VoteTransactionRequest::PREPARED_PHASE, -1,
       "Unavailable: vote on rename: no quorum", false},
      // The repository is gone and counted as gone, although the router
      // did not hear so.
      {VoteTransactionRequest::COMMITTED_PHASE, 1, "Internal: vote on finalizing: transaction was aborted", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_FALSE(testhelper::InitBareRepo(Path("group/repo.git")));
    auto counter = counter::NewRepositoryCounter(cfg_.storage);
    // The handler reads this member when it is called, so replacing it here gives each case a
    // count that starts afresh.
    counter_ = counter;
    CountRepositories();
    auto router = std::make_shared<Router>("r");
    // Answers the phase under test with the case's state and the others with 0, so that the
    // removal gets exactly as far as that phase.
    router->decide = [&c](const VoteTransactionRequest& req) { return req.phase() == c.failing ? c.state : 0; };
    EXPECT_EQ(CallAs(router, 1, "group/repo.git"), c.want);
    EXPECT_EQ(fs::exists(Path("group/repo.git")), !c.removed);
    // One repository was counted, so the result is 0 when it left its path and 1 when it did not.
    EXPECT_EQ(Count("group"), c.removed ? 0 : 1);
    EXPECT_FALSE(fs::exists(Path("group/repo.git.lock")));
    EXPECT_THAT(Entries(Path("+ostrel/tmp")), IsEmpty());
    // The refused vote is the last one recorded: the removal stops there and casts no vote for
    // later phases.
    EXPECT_EQ(router->Votes().back().phase, c.failing);
    (void)os::RemoveAll(Path("group/repo.git"));
  }
}

}  // namespace
}  // namespace ostrel::repoutil
