/*
 * Exercises the constructors that turn packed, overridden or PATH-found Git programs into
 * execution environments, and the rule that picks a build for a request. The fixture unpacks the
 * builds into a temporary runtime directory, and its tests construct environments from there and
 * inspect the links left on disk. The other tests need no unpacked builds: one feeds request
 * contexts to the constructors' enable checks, one searches a made-up PATH. Some tests change
 * variables of the whole process, so they depend on clearing or restoring them.
 */
#include "internal/git/gitcmd/execution_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::gitcmd {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The flag travels as incoming request metadata. The off case sends "false" explicitly, so it does
// not lean on the flag's default.
Context withGitMaster(bool on) {
  return metadata::NewIncomingContext(Context(),
                                      metadata::MD::Pairs({"ostrel-feature-git-master", on ? "true" : "false"}));
}

class ExecutionEnvironmentTest : public ::testing::Test {
 protected:
  // Clears the override first because TestingOverride sets it for the whole process, and with it
  // set the bundled constructors report ErrNotConfigured. An Error converts to true on failure,
  // hence ASSERT_FALSE.
  void SetUp() override {
    ::unsetenv(kTestingGitBinaryEnv);
    cfg_.runtime_dir = runtime_.path();
    ASSERT_FALSE(testhelper::UnpackGitBuilds(runtime_.path()));
  }

  // Lists the link directories present in the runtime directory; an empty result shows that a
  // construction left nothing behind.
  std::vector<std::string> execDirs() const {
    std::vector<std::string> dirs;
    const std::vector<std::string> names = *os::ReadDirNames(runtime_.path());
    for (const std::string& name : names) {
      if (name.starts_with("git-exec-")) dirs.push_back(name);
    }
    return dirs;
  }

  testhelper::TempDir runtime_;
  config::Cfg cfg_;
};

TEST_F(ExecutionEnvironmentTest, PackedBuildsRunFromTheirExecDirectories) {
  // Pairs a constructor's suffix with the name of its build directory, in the order
  // BundledGitConstructors must keep.
  const std::pair<std::string, std::string> builds[] = {{"-mvcc", "mvcc"}, {"-master", "master"}, {"-prev", "prev"}};
  ASSERT_EQ(BundledGitConstructors().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const BundledGitEnvironmentConstructor& constructor = BundledGitConstructors()[i];
    EXPECT_EQ(constructor.Suffix, builds[i].first);
    Result<ExecutionEnvironment> env = constructor.Construct(cfg_);
    ASSERT_TRUE(env.has_value()) << env.error().Message();
    const std::string dir = filepath::Dir(env->BinaryPath);
    EXPECT_THAT(dir, MatchesRegex(runtime_.path() + "/git-exec-[0-9]+\\.d"));
    EXPECT_EQ(env->BinaryPath, dir + "/git");
    EXPECT_THAT(env->EnvironmentVariables, ElementsAre("GIT_EXEC_PATH=" + dir));
    // ElementsAre also checks the order, so this relies on the names coming back sorted.
    EXPECT_THAT(*os::ReadDirNames(dir),
                ElementsAre("git", "git-http-backend", "git-receive-pack", "git-remote-ftp", "git-remote-ftps",
                            "git-remote-http", "git-remote-https", "git-upload-archive", "git-upload-pack"));

    // The links reach the build's own programs.
    const std::string want =
        *testhelper::Run({testhelper::GitBuildDir(builds[i].second) + "/bin/git", "version"});
    EXPECT_EQ(*testhelper::Run({env->BinaryPath, "version"}), want);

    // Cleanup removes the directory of links but must leave the packed program, which later
    // constructions link to again.
    ASSERT_FALSE(env->Cleanup());
    EXPECT_NE(::access(dir.c_str(), F_OK), 0);
    EXPECT_EQ(::access((runtime_.path() + "/ostrel-git" + builds[i].first).c_str(), X_OK), 0);
  }
}

TEST_F(ExecutionEnvironmentTest, MissingPackedProgram) {
  ASSERT_EQ(::unlink((runtime_.path() + "/ostrel-git-remote-http-mvcc").c_str()), 0);
  // Index 0 is the "-mvcc" constructor, whose program was just removed.
  Result<ExecutionEnvironment> env = BundledGitConstructors()[0].Construct(cfg_);
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error().Message(), "checking bundled Git binary \"ostrel-git-remote-http-mvcc\": access " +
                                       runtime_.path() + "/ostrel-git-remote-http-mvcc: No such file or directory");
  EXPECT_TRUE(execDirs().empty());
}

// Covers both sides of the variable: without it the distributed constructor steps aside, with it
// the bundled ones do, so the two kinds do not compete.
TEST_F(ExecutionEnvironmentTest, TestingOverride) {
  Result<ExecutionEnvironment> none = DistributedGitEnvironmentConstructor().Construct(cfg_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ErrNotConfigured);

  ::setenv(kTestingGitBinaryEnv, "/opt/git/bin/git", 1);
  for (const auto& constructor : BundledGitConstructors()) {
    Result<ExecutionEnvironment> env = constructor.Construct(cfg_);
    ASSERT_FALSE(env.has_value());
    EXPECT_EQ(env.error(), ErrNotConfigured);
  }
  EXPECT_TRUE(execDirs().empty());
  Result<ExecutionEnvironment> env = DistributedGitEnvironmentConstructor().Construct(cfg_);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->BinaryPath, "/opt/git/bin/git");
  EXPECT_THAT(env->EnvironmentVariables, ElementsAre("NO_SET_GIT_TEMPLATE_DIR=YesPlease"));
  EXPECT_TRUE(env->IsEnabled(Context()));
  EXPECT_FALSE(env->Cleanup());
}

TEST(BundledGitEnableCheckTest, ChoosesTheBuild) {
  struct Case {
    std::optional<std::string> backend;
    bool gitMaster;
    std::string want;
  };
  // A backend of "mvcc" wins over the flag; "files", "reftable" and no backend follow the flag,
  // giving "-master" when on and "-prev" when off.
  const Case cases[] = {
      {std::nullopt, false, "-prev"}, {std::nullopt, true, "-master"}, {"files", false, "-prev"},
      {"files", true, "-master"},     {"reftable", false, "-prev"},    {"reftable", true, "-master"},
      {"mvcc", false, "-mvcc"},       {"mvcc", true, "-mvcc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend.value_or("none") + (c.gitMaster ? " with git_master" : ""));
    Context ctx = withGitMaster(c.gitMaster);
    if (c.backend) ctx = ContextWithReferenceBackend(ctx, *git::ReferenceBackendByName(*c.backend));
    std::string served;
    // Takes the first enabled constructor, as the factory's GetExecutionEnvironment does, so the
    // order of the list is part of what is tested.
    for (const auto& constructor : BundledGitConstructors()) {
      if (constructor.IsEnabled(ctx)) {
        served = constructor.Suffix;
        break;
      }
    }
    EXPECT_EQ(served, c.want);
  }
  EXPECT_FALSE(ReferenceBackendFromContext(Context()).has_value());
}

TEST(FallbackGitEnvironmentTest, FindsGitOnThePath) {
  testhelper::TempDir dir;
  const std::string old_path = std::getenv("PATH");
  dir.Write("empty/git", "", 0644);  // not executable
  dir.Write("bin/git", "#!/bin/sh\n", 0755);
  ::setenv("PATH", (dir.Join("missing") + ":" + dir.Join("empty") + ":" + dir.Join("bin")).c_str(), 1);
  // The search has to pass over a missing directory and a git without execute permission before it
  // reaches bin/git.
  Result<ExecutionEnvironment> env = FallbackGitEnvironmentConstructor().Construct(config::Cfg());
  ::setenv("PATH", dir.Join("empty").c_str(), 1);
  Result<ExecutionEnvironment> none = FallbackGitEnvironmentConstructor().Construct(config::Cfg());
  ::setenv("PATH", old_path.c_str(), 1);

  // The assertions wait until PATH is restored, since a failing ASSERT returns at once and would
  // leave the changed PATH to later tests.
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  EXPECT_EQ(env->BinaryPath, dir.Join("bin/git"));
  EXPECT_TRUE(env->EnvironmentVariables.empty());
  // The fallback never claims a request; the factory reaches it as the first environment when none
  // is enabled.
  EXPECT_FALSE(env->IsEnabled(Context()));
  ASSERT_FALSE(none.has_value());
  // The error wraps ErrNotConfigured with more text, so Is is needed here instead of equality.
  EXPECT_TRUE(Is(none.error(), ErrNotConfigured));
  EXPECT_EQ(none.error().Message(), "execution environment is not configured: no git executable found in PATH");
}

}  // namespace
}  // namespace ostrel::gitcmd
