#include "internal/cache/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/os.h"
#include "internal/ostrel/config/locator.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/metrics.h"

namespace ostrel::cache {
namespace {

class LeaseTest : public ::testing::Test {
 protected:
  LeaseTest() {
    config::Cfg cfg;
    cfg.storage.push_back({"default", dir_.Mkdir("storage")});
    cache_ = New(cfg, config::NewLocator(cfg), logs_->Logger());
  }

  Repository Repo(const std::string& relative_path, const std::string& storage = "default") {
    Repository repo;
    repo.set_storage_name(storage);
    repo.set_relative_path(relative_path);
    return repo;
  }

  Result<std::unique_ptr<LeaseEnder>> Start(const Repository& repo) {
    return cache_->StartLease(Context(), storages::RepositoryMessage(repo));
  }

  std::string State(const std::string& rel) const { return dir_.Join("storage/+ostrel/state/" + rel); }

  double MissingLeaseErrors() const {
    auto families = cache_->Collect();
    double sum = 0;
    for (const auto& f : families) {
      for (const auto& m : f.metric) sum += m.counter.value;
    }
    return sum;
  }

  testhelper::TempDir dir_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  std::shared_ptr<DiskCache> cache_;
};

TEST_F(LeaseTest, StartAndEnd) {
  const std::string state = State("group/repo.git");
  dir_.Write("storage/+ostrel/state/group/repo.git/latest", "11111111-1111-4111-8111-111111111111");

  auto lease = Start(Repo("group/repo.git"));
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_FALSE(os::ReadFile(state + "/latest"));
  auto pending = os::ReadDirNames(state + "/pending");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1);
  struct stat st {};
  ASSERT_EQ(::stat((state + "/pending").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  // A second lease on the same repository has a pending file of its own.
  auto second = Start(Repo("group/repo.git"));
  ASSERT_TRUE(second);
  EXPECT_EQ(os::ReadDirNames(state + "/pending")->size(), 2);

  ASSERT_FALSE((*lease)->EndLease(Context()));
  const std::string first_generation = testhelper::ReadFile(state + "/latest");
  EXPECT_THAT(first_generation,
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(os::ReadDirNames(state + "/pending")->size(), 1);
  ASSERT_FALSE((*second)->EndLease(Context()));
  EXPECT_NE(testhelper::ReadFile(state + "/latest"), first_generation);
  EXPECT_THAT(*os::ReadDirNames(state + "/pending"), ::testing::IsEmpty());

  const auto changes = logs_->WithMessage("diskcache state change");
  ASSERT_EQ(changes.size(), 2);
  EXPECT_EQ(changes[0]["diskcache"], first_generation);
}

TEST_F(LeaseTest, EndWithoutPendingFile) {
  auto lease = Start(Repo("repo.git"));
  ASSERT_TRUE(lease);
  ASSERT_FALSE(os::RemoveAll(State("repo.git/pending")));
  const double before = MissingLeaseErrors();
  EXPECT_EQ((*lease)->EndLease(Context()), ErrMissingLeaseFile);
  EXPECT_EQ(MissingLeaseErrors(), before + 1);
  // The new generation was written all the same.
  EXPECT_EQ(testhelper::ReadFile(State("repo.git/latest")).size(), 36);
}

TEST_F(LeaseTest, Failures) {
  const struct {
    Repository repo;
    std::string message;
    bool state_path;  // a RepoStatePathError: the cache keeps nothing for the repository
  } cases[] = {
      {Repo("repo.git", "unknown"),
       "getRepoStatePath: storage not found for storage_name: \"unknown\" relative_path: \"repo.git\"", true},
      {Repo(""), "getRepoStatePath: relative path missing from storage_name: \"default\"", true},
      {Repo("../outside.git"), "getRepoStatePath: relative path escapes root directory", true},
      {Repo("blocked.git"), "creating pending lease failed: mkdir ", false},
  };
  // "pending" cannot become a directory.
  dir_.Write("storage/+ostrel/state/blocked.git/pending", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto lease = Start(c.repo);
    ASSERT_FALSE(lease);
    EXPECT_THAT(lease.error().Message(), ::testing::StartsWith(c.message));
    EXPECT_EQ(As<RepoStatePathError>(lease.error()) != nullptr, c.state_path);
  }
}

}  // namespace
}  // namespace ostrel::cache
