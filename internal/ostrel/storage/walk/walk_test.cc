/*
 * Runs the walk over real bare repositories in a temporary storage, with the locator built from a
 * configuration that names it "default". The fixture's Find collects the reported paths in the
 * order they arrive, so comparisons check order as well as content. The failure cases call
 * FindRepositories directly where the action itself has to interfere.
 */
#include "internal/ostrel/storage/walk/walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/os.h"
#include "internal/ostrel/config/locator.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::walk {
namespace {

using ::testing::ElementsAre;

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Cfg cfg;
    cfg.storage = {{"default", storage_.path()}};
    locator_ = config::NewLocator(cfg);
  }

  void Repo(const std::string& rel) { ASSERT_FALSE(testhelper::InitBareRepo(storage_.Join(rel))); }

  Result<std::vector<std::string>> Find(const Context& ctx = Context()) {
    std::vector<std::string> found;
    const Error err = FindRepositories(ctx, *locator_, "default", [&](std::string_view rel, const struct stat& info) {
      // The walk must hand over the directory's information even when the path is a link, hence a
      // check on each report.
      EXPECT_TRUE(S_ISDIR(info.st_mode)) << rel;
      found.emplace_back(rel);
      return Error();
    });
    if (err) return std::unexpected(err);
    return found;
  }

  testhelper::TempDir storage_;
  std::unique_ptr<storages::Locator> locator_;
};

TEST_F(WalkTest, FindsRepositoriesButNotWhatLiesInside) {
  Repo("@sharded/aa/bb/r2.git");
  Repo("@sharded/aa/bb/r1.git");
  Repo("@sharded/aa/bb/r1.git/nested.git");
  Repo("@cluster/repositories/aa/bb/7");
  Repo("+ostrel/tmp/staged.git");   // the internal directory is skipped...
  Repo("deeper/+ostrel/kept.git");  // ...only at the top
  Repo("elsewhere/inner.git");
  // The link leads to a plain directory, not a repository, so inner.git must appear once, under
  // "elsewhere", and not again under "linked".
  std::filesystem::create_directory_symlink(storage_.Join("elsewhere"), storage_.Join("linked"));
  storage_.Write("file", "");

  auto found = Find();
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_THAT(*found, ElementsAre("@cluster/repositories/aa/bb/7", "@sharded/aa/bb/r1.git", "@sharded/aa/bb/r2.git",
                                  "deeper/+ostrel/kept.git", "elsewhere/inner.git"));
}

TEST_F(WalkTest, Failures) {
  Repo("a/first.git");
  Repo("a/second/third.git");
  Repo("b.git");

  // Paths that vanish during the walk are passed over.
  std::vector<std::string> found;
  const Error vanished = FindRepositories(Context(), *locator_, "default", [&](std::string_view rel, const struct stat&) {
    found.emplace_back(rel);
    // The entries of "a" were already listed when a/first.git is reported, so "second" is still
    // visited and its lstat finds nothing. The call for b.git removes a path already gone, which
    // must succeed too.
    return os::RemoveAll(storage_.Join("a/second"));
  });
  EXPECT_FALSE(vanished) << vanished.Message();
  EXPECT_THAT(found, ElementsAre("a/first.git", "b.git"));

  // The action's error ends the walk.
  const Error stop = NewError("stop");
  int calls = 0;
  EXPECT_EQ(FindRepositories(Context(), *locator_, "default", [&](std::string_view, const struct stat&) {
              ++calls;
              return stop;
            }),
            stop);
  EXPECT_EQ(calls, 1);

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // The context is checked before the locator is asked, so not even the first repository is
  // reported.
  EXPECT_EQ(Find(ctx).error(), ErrCanceled);

  const Error unknown = FindRepositories(Context(), *locator_, "nope", [](std::string_view, const struct stat&) {
    return Error();
  });
  // The locator's own code (InvalidArgument) wins over NotFound.
  EXPECT_EQ(structerr::GRPCCode(unknown), codes::InvalidArgument);
  EXPECT_EQ(unknown.Message(), "looking up storage: storage name not found");
}

}  // namespace
}  // namespace ostrel::walk
