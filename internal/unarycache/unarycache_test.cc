/*
 * Runs the cache against bare repositories on disk, so the directory half of each key comes from
 * real path lookup. The fixture's tests wrap its counting generator in a cache of their own and
 * then read runs_. That count tells a hit from a miss where the value cannot, since a recomputed
 * value would compare equal.
 */
#include "internal/unarycache/unarycache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/base/filepath.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/ostrel/config/locator.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::unarycache {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two real repositories in one storage and a generator that counts its runs
// per (relative path, key) and fails for the key "fail".
class UnaryCacheTest : public ::testing::Test {
 protected:
  // Storage is set in cfg_ before the locator and the factories are built from it. The two
  // directories must exist as well, because a repository whose path cannot be resolved never
  // reaches the generator.
  void SetUp() override {
    const std::string storage = dir_.Mkdir("storage");
    cfg_.storage = {{"default", storage}};
    auto cmdFactory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("factory"));
    ASSERT_TRUE(cmdFactory) << cmdFactory.error().Message();
    factory_ = localrepo::NewFactory(log::Logger(), config::NewLocator(cfg_), *cmdFactory, catfile::NewCache(cfg_));
    for (const char* name : {"a.git", "b.git"}) ASSERT_FALSE(testhelper::InitBareRepo(filepath::Join(storage, name)));
    a_ = Repo("a.git");
    b_ = Repo("b.git");
  }

  std::shared_ptr<localrepo::Repo> Repo(const std::string& relativePath) {
    ::ostrel::Repository message;
    message.set_storage_name("default");
    message.set_relative_path(relativePath);
    return factory_.Build(message);
  }

  // Counts before deciding to fail, so failed runs show in runs_ too. For "a.git" and "k" it adds
  // one to "a.git k" and returns "a.git:k".
  Generator<std::string, std::string> Counting() {
    return [this](const Context&, localrepo::Repo& repo, const std::string& key) -> Result<std::string> {
      ++runs_[repo.GetRelativePath() + " " + key];
      if (key == "fail") return std::unexpected(NewError("generator failed"));
      return repo.GetRelativePath() + ":" + key;
    };
  }

  testhelper::TempDir dir_;
  config::Cfg cfg_;
  localrepo::Factory factory_;
  std::shared_ptr<localrepo::Repo> a_, b_;
  std::map<std::string, int> runs_;
};

TEST_F(UnaryCacheTest, HitsShareTheStoredValuePerRepositoryAndKey) {
  auto cache = New<std::string, std::string>(100, Counting());
  ASSERT_TRUE(cache);
  auto first = (*cache)->GetOrCompute(Context(), *a_, "k");
  auto second = (*cache)->GetOrCompute(Context(), *a_, "k");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(**first, "a.git:k");
  EXPECT_EQ(first->get(), second->get()) << "one shared value";
  // An alias of the same directory is the same repository.
  auto alias = (*cache)->GetOrCompute(Context(), *Repo("./a.git"), "k");
  ASSERT_TRUE(alias);
  // Pointer identity is the proof here: runs are counted by relative path, so a second run for the
  // alias need not show under "a.git k".
  EXPECT_EQ(alias->get(), first->get());
  EXPECT_EQ(runs_["a.git k"], 1);

  auto other = (*cache)->GetOrCompute(Context(), *b_, "k");
  ASSERT_TRUE(other);
  EXPECT_EQ(**other, "b.git:k");
  EXPECT_EQ(runs_["b.git k"], 1);
}

TEST_F(UnaryCacheTest, FailuresAreNotStored) {
  auto cache = New<std::string, std::string>(100, Counting());
  ASSERT_TRUE(cache);
  for (int i = 0; i < 2; ++i) {
    auto got = (*cache)->GetOrCompute(Context(), *a_, "fail");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "generator failed");
  }
  // Two calls and two runs: the first error left nothing behind to answer the second.
  EXPECT_EQ(runs_["a.git fail"], 2);

  auto missing = (*cache)->GetOrCompute(Context(), *Repo("missing.git"), "k");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("getting repo path: "));
  // The path error ends the call before the generator; the lookup itself creates the zero entry.
  EXPECT_EQ(runs_["missing.git k"], 0);
}

TEST_F(UnaryCacheTest, EvictsTheLeastRecentlyUsedPair) {
  auto cache = New<std::string, std::string>(100, Counting());
  ASSERT_TRUE(cache);
  auto get = [&](const std::string& key) { ASSERT_TRUE((*cache)->GetOrCompute(Context(), *a_, key)); };
  for (int i = 0; i < 100; ++i) get(std::to_string(i));
  get("0");    // used again: "1" is now the least recently used
  get("100");  // the 101st pair pushes "1" out
  get("0");
  get("1");
  // "0" was computed once and then hit twice. "1" was computed in the loop, pushed out by "100"
  // and computed again by the last call.
  EXPECT_EQ(runs_["a.git 0"], 1);
  EXPECT_EQ(runs_["a.git 1"], 2);
  EXPECT_EQ(runs_["a.git 100"], 1);
}

TEST(NewTest, RefusesCapacityBelowOne) {
  for (int capacity : {0, -1}) {
    // A null generator will do, since the capacity is refused before a cache is built around it.
    auto cache = New<std::string, std::string>(capacity, nullptr);
    ASSERT_FALSE(cache);
    EXPECT_THAT(cache.error().Message(), StartsWith("creating LRU cache: "));
  }
}

}  // namespace
}  // namespace ostrel::unarycache
