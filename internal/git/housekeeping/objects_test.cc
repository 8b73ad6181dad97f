#include "internal/git/housekeeping/objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::housekeeping {
namespace {

namespace fs = std::filesystem;

class PerformRepackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string storage = dir_.Mkdir("storage");
    cfg_.storage = {{"default", storage}};
    auto factory = gitcmdtest::NewCommandFactory(cfg_, dir_.path());
    ASSERT_TRUE(factory.has_value()) << factory.error().Message();

    path_ = filepath::Join(storage, "repo.git");
    ASSERT_FALSE(testhelper::InitBareRepo(path_));
    auto tree = git({"mktree"});
    auto commit = git({"-c", "user.name=u", "-c", "user.email=u@example.com", "commit-tree", "-m", "m", tree});
    git({"update-ref", "refs/heads/main", commit});
    ::ostrel::Repository message;
    message.set_storage_name("default");
    message.set_relative_path("repo.git");
    repo_ = std::make_unique<gitcmdtest::Repository>(*factory, message, path_);
    std::tie(ctx_, cancel_) = WithCancel(Context());
  }

  void TearDown() override { cancel_(); }

  std::string git(std::vector<std::string> args) {
    args.insert(args.begin(), {testhelper::GitPath(), "-C", path_});
    Result<std::string> out = testhelper::Run(args);
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    std::string text = out.value_or("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The extensions of the files in objects/pack, "midx" before those of
  // the multi-pack index.
  std::multiset<std::string> PackFiles() const {
    std::multiset<std::string> out;
    for (const auto& e : fs::directory_iterator(path_ + "/objects/pack")) {
      const bool midx = e.path().filename().string().starts_with("multi-pack-index");
      out.insert((midx ? "midx" : "") + e.path().extension().string());
    }
    return out;
  }

  testhelper::TempDir dir_;
  ::ostrel::config::Cfg cfg_;
  std::string path_;
  std::unique_ptr<gitcmdtest::Repository> repo_;
  Context ctx_;
  CancelFunc cancel_;
};

TEST_F(PerformRepackTest, FullRepackWithTheRequestedExtras) {
  const std::vector<gitcmd::Option> full = {gitcmd::Flag{"-a"}, gitcmd::Flag{"-l"}, gitcmd::Flag{"-d"}};
  ASSERT_FALSE(PerformRepack(ctx_, *repo_, full, {}));
  EXPECT_EQ(git({"count-objects", "-v"}).substr(0, 8), "count: 0");
  EXPECT_EQ(PackFiles(), (std::multiset<std::string>{".idx", ".pack", ".rev"}));

  ASSERT_FALSE(PerformRepack(ctx_, *repo_, full, {.WriteBitmap = true, .WriteMultiPackIndex = true}));
  EXPECT_EQ(PackFiles(), (std::multiset<std::string>{".idx", ".pack", ".rev", "midx", "midx.bitmap"}));
}

TEST_F(PerformRepackTest, GitsFailureCarriesItsExitCodeAndStandardError) {
  const Error err = PerformRepack(ctx_, *repo_, {gitcmd::Flag{"--no-such-option"}}, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "repack failed with error code 129");
  EXPECT_EQ(structerr::GRPCCode(err), codes::Unknown);
  const auto metadata = structerr::ExtractMetadata(err);
  ASSERT_TRUE(metadata.contains("stderr"));
  EXPECT_THAT(metadata.at("stderr").as_string(), ::testing::HasSubstr("no-such-option"));
}

}  // namespace
}  // namespace ostrel::housekeeping
