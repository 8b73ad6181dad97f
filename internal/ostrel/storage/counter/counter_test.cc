/*
 * Tests the prefix rule and the counter against real repositories in a temporary directory. Each
 * counter test builds a configuration, runs a pass, directly or in the background, and compares
 * the exported series with expected values. Changes in the middle of a walk are produced on the
 * walking thread itself, through a locator hook, so their timing does not depend on scheduling.
 * Log lines are captured to check failures and to wait for the background pass.
 */
#include "internal/ostrel/storage/counter/counter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include <thread>

#include "internal/base/os.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/storage/walk/walk.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"

namespace ostrel::counter {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The exported series: (path, prefix) to value.
std::map<std::pair<std::string, std::string>, double> Series(const RepositoryCounter& counter) {
  // Goes through Collect, so an empty result can mean either that the gauge is still hidden or
  // that it has no series.
  std::map<std::pair<std::string, std::string>, double> out;
  for (const auto& family : counter.Collect()) {
    EXPECT_EQ(family.name, "ostrel_total_repositories_count");
    for (const auto& metric : family.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : metric.label) labels[l.name] = l.value;
      out[{labels["path"], labels["prefix"]}] = metric.gauge.value;
    }
  }
  return out;
}

// The real locator, with a hook that runs before each repository check, so a
// test can change the storage at a chosen point of the walk.
class HookedLocator final : public storages::Locator {
 public:
  HookedLocator(const config::Cfg& cfg, std::function<void(const std::string&)> hook)
      : inner_(config::NewLocator(cfg)), hook_(std::move(hook)) {}
  std::function<void()> AdmitStagingRepository(std::string_view s, std::string_view rel) const override {
    return inner_->AdmitStagingRepository(s, rel);
  }
  Result<std::string> CacheDir(std::string_view s) const override { return inner_->CacheDir(s); }
  Result<std::string> GetRepoPath(const Context& ctx, const storages::Repository* repo,
                                  const std::vector<storages::GetRepoPathOption>& opts) const override {
    return inner_->GetRepoPath(ctx, repo, opts);
  }
  Result<std::string> GetStorageByName(const Context& ctx, std::string_view s) const override {
    return inner_->GetStorageByName(ctx, s);
  }
  Result<std::string> StateDir(std::string_view s) const override { return inner_->StateDir(s); }
  Result<std::string> TempDir(std::string_view s) const override { return inner_->TempDir(s); }
  Error ValidateRepository(const Context& ctx, const storages::Repository* repo,
                           const std::vector<storages::ValidateRepositoryOption>& opts) const override {
    // The hook runs first, so the check that follows already sees the storage as the hook left it.
    hook_(repo->GetRelativePath());
    return inner_->ValidateRepository(ctx, repo, opts);
  }

 private:
  std::unique_ptr<storages::Locator> inner_;
  std::function<void(const std::string&)> hook_;
};

// The message belongs to the caller, which keeps it alive while the returned wrapper is in use.
storages::RepositoryMessage Named(::ostrel::Repository& msg, const std::string& storage, const std::string& rel) {
  msg.set_storage_name(storage);
  msg.set_relative_path(rel);
  return storages::RepositoryMessage(msg);
}

// GoogleTest builds a new fixture for each test, so storage and captured logs are not shared
// between tests.
class CounterTest : public ::testing::Test {
 protected:
  void Repo(const std::string& rel) { ASSERT_FALSE(testhelper::InitBareRepo(storage_.Join(rel))); }
  void Increment(RepositoryCounter& counter, const std::string& storage, const std::string& rel) {
    ::ostrel::Repository msg;
    // No repository is created here: the counter is only told of one, and a test that wants it on
    // disk calls Repo as well.
    counter.Increment(Named(msg, storage, rel));
  }
  void Decrement(RepositoryCounter& counter, const std::string& storage, const std::string& rel) {
    ::ostrel::Repository msg;
    counter.Decrement(Named(msg, storage, rel));
  }

  testhelper::TempDir storage_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
};

TEST(PrefixTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"@sharded/ab/cd/x.git", "@sharded"},
      {"@cluster/repositories/ab/cd/17", "repositories"},
      {"@cluster/pools/ab/cd/17", "pools"},
      {"@clusterx/a/b", "a"},  // "@cluster" needs no slash after it
      {"a/b", "a"},
  };
  for (const auto& [path, prefix] : cases) EXPECT_EQ(*getPrefix(path), prefix) << path;
  // "@cluster/repositories" has its prefix component but nothing after it, so it fails just as the
  // single component "x.git" does.
  for (const char* malformed : {"x.git", ".", "@cluster/repositories", ""}) {
    EXPECT_EQ(getPrefix(malformed).error().Message(), Sprintf("malformed repository path %q", malformed));
  }
}

TEST_F(CounterTest, CountsByPrefixOnceTheWalkHasEnded) {
  Repo("@sharded/aa/bb/r1.git");
  Repo("@sharded/aa/bb/r2.git");
  Repo("@sharded/aa/bb/r2.git/objects/nested.git");
  Repo("@cluster/repositories/aa/bb/7");
  Repo("r.git");
  config::Cfg cfg;
  // Two names for one directory: it is counted once.
  cfg.storage = {{"default", storage_.path()}, {"alias", storage_.path()}};
  auto locator = config::NewLocator(cfg);
  auto counter = NewRepositoryCounter(cfg.storage);

  // Nothing is exported before the pass has ended.
  Increment(*counter, "alias", "@sharded/aa/bb/r3.git");
  // The increment above sits in the directory's journal, and the gauge is hidden as well.
  EXPECT_THAT(counter->Collect(), IsEmpty());

  counter->CountRepositories(Context(), *locator, logs_->Logger());
  const std::string dir = storage_.path();
  // The 3 is r1 and r2 from the walk plus r3 from the journal, which was never on disk and so adds
  // 1 - 0. The repository nested inside r2 is not counted, and r.git has no prefix.
  EXPECT_THAT(Series(*counter), UnorderedElementsAre(Pair(Pair(dir, "@sharded"), 3), Pair(Pair(dir, "repositories"), 1)));
  auto malformed = logs_->WithMessage("counting repositories failed due to malformed path");
  ASSERT_EQ(malformed.size(), 1u);
  EXPECT_EQ(malformed[0]["error"], "malformed repository path \"r.git\"");
  EXPECT_EQ(malformed[0]["storage_path"], dir);
  // A single start line shows that the two names led to one walk.
  EXPECT_EQ(logs_->WithMessage("starting to count repositories").size(), 1u);
  EXPECT_EQ(logs_->WithMessage("completed counting all repositories").size(), 1u);

  // Afterwards changes go straight to the series, through either name.
  Increment(*counter, "default", "@sharded/aa/bb/r4.git");
  Decrement(*counter, "alias", "@cluster/repositories/aa/bb/7");
  Increment(*counter, "default", "top.git");        // malformed
  Increment(*counter, "unknown", "@sharded/x/y");  // not configured
  // "@sharded" goes from 3 to 4 and "repositories" from 1 to 0; a series that drops to zero is
  // still exported. The last two increments change nothing.
  EXPECT_THAT(Series(*counter), UnorderedElementsAre(Pair(Pair(dir, "@sharded"), 4), Pair(Pair(dir, "repositories"), 0)));

  // Deleting by one name empties the directory's series, including those changed through the other
  // name.
  counter->DeleteStorage("alias");
  EXPECT_THAT(Series(*counter), IsEmpty());
}

TEST_F(CounterTest, ChangesDuringTheWalkAreCountedOnce) {
  // One prefix per case, so that no two mistakes cancel out.
  Repo("@a/seen.git");
  Repo("@a/seen.git/nested.git");
  Repo("@b/seen.git");
  Repo("@b/gone.git");
  // This directory holds no repository; reaching it is what triggers the hook below.
  storage_.Mkdir("@m");
  storage_.Mkdir("@x");
  Repo("@y/kept.git");
  Repo("@y/gone.git");
  Repo("@z/dd/deep.git");
  config::Cfg cfg;
  cfg.storage = {{"default", storage_.path()}};
  auto counter = NewRepositoryCounter(cfg.storage);

  // When the walk reaches @m it has passed @a and @b and not yet listed @x,
  // @y and @z: create and remove repositories on both sides, as RPCs would.
  bool changed = false;
  HookedLocator locator(cfg, [&](const std::string& rel) {
    // The hook is called for each path checked, so the flag limits the changes to one round and
    // later proves that they took place.
    if (rel != "@m" || changed) return;
    changed = true;
    Repo("@a/late.git");
    // Takes mu_ on the thread that is walking, which works because CountRepositories does not hold
    // the lock during a walk.
    Increment(*counter, "default", "@a/late.git");
    ASSERT_FALSE(os::RemoveAll(storage_.Join("@b/gone.git")));
    Decrement(*counter, "default", "@b/gone.git");
    Repo("@x/brief.git");
    Increment(*counter, "default", "@x/brief.git");
    ASSERT_FALSE(os::RemoveAll(storage_.Join("@x/brief.git")));
    // The journal ends with exists = false and the walk never saw the repository, so the
    // correction is 0 - 0 = 0.
    Decrement(*counter, "default", "@x/brief.git");
    ASSERT_FALSE(os::RemoveAll(storage_.Join("@y/gone.git")));
    // Removed before @y is listed, so it is neither seen nor existing and must not be subtracted
    // from the one kept there.
    Decrement(*counter, "default", "@y/gone.git");
    Repo("@z/early.git");
    // Both journalled and seen by the walk: 1 - 1 = 0 keeps it from being counted twice.
    Increment(*counter, "default", "@z/early.git");
  });
  counter->CountRepositories(Context(), locator, logs_->Logger());
  ASSERT_TRUE(changed);

  std::map<std::string, double> on_disk;
  // A second walk after all changes, with the plain locator, gives a reference that does not
  // depend on the counter.
  ASSERT_FALSE(walk::FindRepositories(Context(), *config::NewLocator(cfg), "default",
                                      [&](std::string_view rel, const struct stat&) {
                                        // Dereferenced unchecked because each repository of this
                                        // test lies below a first component.
                                        on_disk[*getPrefix(rel)]++;
                                        return Error();
                                      }));
  EXPECT_THAT(on_disk, ElementsAre(Pair("@a", 2), Pair("@b", 1), Pair("@y", 1), Pair("@z", 2)));
  const std::string dir = storage_.path();
  // Matches the disk except for @x, which has no repository left but keeps a series at 0 from its
  // journal entry. For @a the walk's 1 gains late.git, and for @b the walk's 2 loses gone.git.
  EXPECT_THAT(Series(*counter), ElementsAre(Pair(Pair(dir, "@a"), 2), Pair(Pair(dir, "@b"), 1), Pair(Pair(dir, "@x"), 0),
                                            Pair(Pair(dir, "@y"), 1), Pair(Pair(dir, "@z"), 2)));
}

TEST_F(CounterTest, StartCountsInTheBackgroundAndStopsWithTheContext) {
  Repo("@sharded/aa/r.git");
  config::Cfg cfg;
  cfg.storage = {{"default", storage_.path()}};
  std::shared_ptr<const storages::Locator> locator = config::NewLocator(cfg);

  auto counter = NewRepositoryCounter(cfg.storage);
  counter->StartCountingRepositories(Context(), locator, logs_->Logger());
  // This line is logged before the gauge is revealed, hence the polling below, up to 1000 times 5
  // ms or about 5 seconds.
  logs_->WaitFor("completed counting all repositories");
  ASSERT_EQ(logs_->WithMessage("completed counting all repositories").size(), 1u);
  // The gauge is revealed right after that line.
  for (int i = 0; i < 1000 && counter->Collect().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THAT(Series(*counter), ElementsAre(Pair(Pair(storage_.path(), "@sharded"), 1)));

  // A pass whose context has ended logs the failure and still reveals the
  // gauge, with what it found.
  auto logs = testhelper::LogCapture::New();
  auto stopped = NewRepositoryCounter(cfg.storage);
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the pass starts, so the outcome does not depend on how far a walk gets.
  cancel();
  stopped->CountRepositories(ctx, *locator, logs->Logger());
  auto failed = logs->WithMessage("failed to count repositories");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "context canceled");
  EXPECT_EQ(failed[0]["level"], "error");
  Increment(*stopped, "default", "@sharded/aa/s.git");
  // The 1 is the increment alone, as the walk found nothing. It also shows that the failed pass
  // closed the journal; otherwise the change would still be kept aside and no series would exist.
  EXPECT_THAT(Series(*stopped), ElementsAre(Pair(Pair(storage_.path(), "@sharded"), 1)));
}

}  // namespace
}  // namespace ostrel::counter
