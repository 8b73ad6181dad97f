/*
 * Checks the parsing and ordering of versions on fixed texts, then the capability checks against
 * the packed Git builds. The first test needs nothing but Version. The second makes a command
 * factory in a temporary directory and asks it for the version text of each build, choosing the
 * build through the request context.
 */
#include "internal/git/gitcmd/git_version.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/featureflag/featureflag.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/testhelper/fs.h"

namespace ostrel::gitcmd {
namespace {

TEST(VersionTest, Parse) {
  struct Case {
    std::string text;
    Version want;
  };
  const Case cases[] = {
      {"2.47.3", {2, 47, 3}},       {"2.55.0", {2, 55, 0}},       {"2.55", {2, 55, 0}},
      {"2.55.0.rc1", {2, 55, 0}},   {"2.39.2.windows.1", {2, 39, 2}}, {"2.56.rc0", {2, 56, 0}},
      {"3.0.0-rc1", {3, 0, 0}},     {"10.100.1000", {10, 100, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Version> got = Version::Parse(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // Each text fails at the major or minor number: "2" has no dot after it, "2..3" has an empty
  // minor, and "-2.47.3" stops at the sign.
  for (const std::string bad : {"", "git", "2", "2.", "x.47.3", "2.x", "-2.47.3", "2..3"}) {
    SCOPED_TRACE(bad);
    Result<Version> got = Version::Parse(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "invalid Git version \"" + bad + "\"");
  }
  // The second pair shows that parts compare as numbers: 9 is below 10, although "9" sorts after
  // "10" as text.
  EXPECT_LT((Version{2, 47, 3}), (Version{2, 50, 0}));
  EXPECT_LT((Version{2, 9, 9}), (Version{2, 10, 0}));
}

// The capabilities of the packed builds: the default (prev) lacks what the
// newer one has, so that both ways of every capability run.
TEST(VersionTest, PackedBuilds) {
  ::unsetenv(kTestingGitBinaryEnv);
  // Declared before the factory and so destroyed after it, which lets the factory's clean-up run
  // first.
  testhelper::TempDir dir;
  config::Cfg cfg;
  cfg.storage = {{"default", dir.Mkdir("storage")}};
  auto factory = gitcmdtest::NewCommandFactory(cfg, dir.path());
  ASSERT_TRUE(factory.has_value()) << factory.error().Message();

  // One factory serves both cases, so the flag has to travel in the context, as incoming request
  // metadata.
  const Context master = metadata::NewIncomingContext(
      Context(), metadata::MD::Pairs({featureflag::GitMaster.MetadataKey(), "true"}));
  struct Case {
    std::string build;
    Context ctx;
    bool newer;
  };
  for (const Case& c : {Case{"prev", Context(), false}, Case{"master", master, true}}) {
    SCOPED_TRACE(c.build);
    Result<std::string> text = (*factory)->GitVersion(c.ctx);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    Result<Version> version = Version::Parse(*text);
    ASSERT_TRUE(version.has_value()) << version.error().Message();
    EXPECT_EQ(version->SupportsLastModified(), c.newer);
    EXPECT_EQ(version->SupportsCatfileFilter(), c.newer);
    EXPECT_EQ(version->SupportsReplayRefAction(), c.newer);
  }
}

}  // namespace
}  // namespace ostrel::gitcmd
