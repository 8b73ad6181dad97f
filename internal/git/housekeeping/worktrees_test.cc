// CleanupWorktrees on a real repository whose worktree directories carry
// chosen modification times.
#include "internal/git/housekeeping/worktrees.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/config/locator.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::housekeeping {
namespace {

// Sets the modification time of path to age ago, without following a link.
void age(const std::string& path, std::chrono::seconds ago) {
  // Dropping the fraction of a second can make the entry up to one second older than asked, which
  // does not matter at the hour distances used here.
  const auto when = std::chrono::system_clock::now() - ago;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  const struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Builds a real bare repository in a temporary storage and a handle to it. Tests put worktree
// directories below path_ and run the cleanup through repo_, which resolves to the same place.
class WorktreesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = dir_.Mkdir("storage");
    cfg_.storage = {{"default", storage_}};
    auto cmdFactory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("factory"));
    // The factory is dereferenced further down, so setup must stop here if it could not be
    // created.
    ASSERT_TRUE(cmdFactory.has_value()) << cmdFactory.error().Message();
    cache_ = catfile::NewCache(cfg_);
    path_ = storage_ + "/repo.git";
    // An Error converts to true on failure, hence the inverted assertion here and around the
    // cleanup calls.
    ASSERT_FALSE(testhelper::InitBareRepo(path_));
    message_.set_storage_name("default");
    message_.set_relative_path("repo.git");
    repo_ = localrepo::NewFactory(log::Logger(), config::NewLocator(cfg_), *cmdFactory, cache_).Build(message_);
  }
  void TearDown() override { cache_->Stop(); }

  // Declared first and therefore destroyed last, after the members that work with paths inside it.
  testhelper::TempDir dir_;
  std::string storage_;
  std::string path_;
  config::Cfg cfg_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  ::ostrel::Repository message_;
  std::shared_ptr<localrepo::Repo> repo_;
};

TEST_F(WorktreesTest, RemovesOnlyDirectoriesOlderThanSixHours) {
  using std::chrono::hours;
  for (const char* parent : {"wendex-worktree", "worktrees"}) {
    const std::string base = path_ + "/" + parent;
    // The nested directory keeps its fresh modification time, yet must disappear with its aged
    // parent.
    std::filesystem::create_directories(base + "/old/nested");
    std::filesystem::create_directories(base + "/recent");
    dir_.Write(std::string("storage/repo.git/") + parent + "/old-file", "x");
    // Times are set only after all entries exist, since creating something inside a directory
    // renews that directory's modification time.
    age(base + "/old-file", hours(7));
    age(base + "/old", hours(7));
    // Seven and five hours lie on either side of the six-hour limit, with enough distance that the
    // running time of the test cannot change the outcome.
    age(base + "/recent", hours(5));
  }
  // A link to an old directory elsewhere is neither followed nor removed.
  const std::string outside = dir_.Mkdir("outside/keep");
  // Old enough to be removed if the cleanup followed the link, so its survival is meaningful.
  age(outside, hours(7));
  std::filesystem::create_directory_symlink(outside, path_ + "/worktrees/link");

  ASSERT_FALSE(CleanupWorktrees(Context(), *repo_));

  for (const char* parent : {"wendex-worktree", "worktrees"}) {
    const std::string base = path_ + "/" + parent;
    EXPECT_FALSE(std::filesystem::exists(base + "/old")) << parent;
    EXPECT_TRUE(std::filesystem::is_directory(base + "/recent")) << parent;
    EXPECT_TRUE(std::filesystem::is_regular_file(base + "/old-file")) << parent;
  }
  // Checks the link itself; the next line checks that its target is still there.
  EXPECT_TRUE(std::filesystem::is_symlink(path_ + "/worktrees/link"));
  EXPECT_TRUE(std::filesystem::is_directory(outside));
}

// A freshly created bare repository has neither parent directory.
TEST_F(WorktreesTest, MissingDirectoriesAreNothingToDo) { EXPECT_FALSE(CleanupWorktrees(Context(), *repo_)); }

TEST_F(WorktreesTest, AnUnlistableDirectoryIsInternalAndStopsTheCleaning) {
  // "wendex-worktree" as a file cannot be listed.
  dir_.Write("storage/repo.git/wendex-worktree", "x");
  // This directory is due for removal, so finding it afterwards proves that the second pass was
  // not reached.
  std::filesystem::create_directories(path_ + "/worktrees/old");
  age(path_ + "/worktrees/old", std::chrono::hours(7));

  Error err = CleanupWorktrees(Context(), *repo_);
  ASSERT_TRUE(err);
  EXPECT_EQ(status::Convert(err).code(), codes::Internal);
  EXPECT_TRUE(err.Message().starts_with("cleanStaleWorktrees: ")) << err.Message();
  EXPECT_TRUE(std::filesystem::exists(path_ + "/worktrees/old"));
}

}  // namespace
}  // namespace ostrel::housekeeping
