#include "internal/ostrel/hook/custom_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/os.h"
#include "internal/command/exit_error.h"
#include "internal/ostrel/hook/fixture_test.h"
#include "internal/structerr/structerr.h"

namespace ostrel::hook {
namespace {

using ::testing::Contains;
using ::testing::Not;

class CustomHooksTest : public hooktest::HookTest {
 protected:
  // Runs the pre-receive hook outside any transaction with the changes.
  Error PreReceive(const std::vector<std::string>& env, const std::string& changes,
                   const std::vector<std::string>& pushOptions = {}, const Context* ctx = nullptr) {
    StringReader in(changes);
    return Manager()->PreReceiveHook(ctx != nullptr ? *ctx : ctx_, repo_, pushOptions, env, in, out_, err_);
  }

  // The lines of a file a hook wrote.
  std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::string text = testhelper::ReadFile(path);
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      // Without a final newline end is npos, and the count is still larger than what is left, so
      // substr takes the rest. A text that ends in a newline gives no empty last line.
      lines.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }

  // One change as Git feeds it to pre-receive: old ID, new ID and reference name, ended by a
  // newline.
  const std::string changes_ = std::string(40, '0') + " " + std::string(40, '1') + " refs/heads/main\n";
  StringWriter out_;
  StringWriter err_;
};

TEST_F(CustomHooksTest, RunsTheRepositorysHooksThenTheGlobalOnesEachWithTheWholeInput) {
  // Each script appends, so the order of the lines is the order of the runs.
  const std::string log = dir_.Join("log");
  // The first hook does not read its input; every later one still gets all
  // of it.
  Script(filepath::Join(RepoHooks(), "pre-receive"), "echo pre-receive >>" + log);
  // The shell's "$(cat)" drops the final newline of the input, so the comparison below uses the
  // change without it; basename shows the name a hook was started by.
  const std::string record = "printf '%s:%s\\n' \"$(basename \"$0\")\" \"$(cat)\" >>" + log;
  Script(filepath::Join(RepoHooks(), "pre-receive.d/b"), record);
  Script(filepath::Join(RepoHooks(), "pre-receive.d/a"), record);
  Script(filepath::Join(cfg_.hooks.custom_hooks_dir, "pre-receive.d/c"), record);
  // Skipped: a backup, a file nobody may execute, a directory; followed: a
  // link to an executable elsewhere.
  Script(filepath::Join(RepoHooks(), "pre-receive.d/a~"), record);
  dir_.Write("storage/repo.git/custom_hooks/pre-receive.d/b-plain", "#!/bin/sh\necho plain >>" + log + "\n", 0644);
  dir_.Mkdir("storage/repo.git/custom_hooks/pre-receive.d/b-dir");
  const std::string target = Script(dir_.Join("elsewhere/linked"), record);
  // Runs under its link name, so it is logged as "b-link" and sorts after "b".
  ASSERT_EQ(::symlink(target.c_str(), filepath::Join(RepoHooks(), "pre-receive.d/b-link").c_str()), 0);
  // Another hook's directory is not run.
  Script(filepath::Join(RepoHooks(), "update.d/z"), record);

  {
    testhelper::EnforceFilePermissions enforce;
    ASSERT_FALSE(PreReceive(Env(Payload()), changes_)) << err_.str();
  }
  const std::string line = changes_.substr(0, changes_.size() - 1);
  EXPECT_THAT(Lines(log), ElementsAre("pre-receive", "a:" + line, "b:" + line, "b-link:" + line, "c:" + line));
}

TEST_F(CustomHooksTest, SecondOfThreeHooksFailingStopsTheRestAndKeepsItsExitStatus) {
  const std::string marker = dir_.Join("third-ran");
  Script(filepath::Join(RepoHooks(), "pre-receive.d/1"), "echo first; exit 0");
  const std::string second = Script(filepath::Join(RepoHooks(), "pre-receive.d/2"), "echo refused >&2; exit 3");
  Script(filepath::Join(RepoHooks(), "pre-receive.d/3"), "touch " + marker);

  Error err = PreReceive(Env(Payload()), changes_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "executing custom hooks: error executing \"" + second + "\": exit status 3");
  // Both the type and the exit status must still be found beneath the wrapping text.
  EXPECT_NE(As<CustomHookError>(err), nullptr);
  EXPECT_EQ(command::ExitStatus(err), std::make_pair(3, true));
  // Output written before the failure still reaches the caller.
  EXPECT_EQ(out_.str(), "first\n");
  EXPECT_EQ(err_.str(), "refused\n");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the third hook ran";
  // The platform's reference counter is only raised once the hooks passed.
  EXPECT_THAT(Requests(hooktest::kPreReceivePath), IsEmpty());
}

TEST_F(CustomHooksTest, BuildingTheHooksFailsOnAHookDirectoryThatIsAFile) {
  // Listing a plain file fails for another reason than a missing directory, so findHooks passes
  // the error on instead of giving no hooks.
  dir_.Write("storage/repo.git/custom_hooks/pre-receive.d", "not a directory");
  Error err = PreReceive(Env(Payload()), changes_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("creating custom hooks executor: "));
}

TEST_F(CustomHooksTest, PushOptionsAndPlainNames) {
  EXPECT_THAT(pushOptionsEnv({}), IsEmpty());
  EXPECT_THAT(pushOptionsEnv({"a", "b"}),
              ElementsAre("GIT_PUSH_OPTION_COUNT=2", "GIT_PUSH_OPTION_0=a", "GIT_PUSH_OPTION_1=b"));
  auto none = findHooks(dir_.Join("missing"));
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

// What a hook sees, on both packed builds: the caller's allowed variables
// and no others, the push options, the object directories of the caller,
// Git's directory first on PATH, and the WX_* entries.
TEST_F(CustomHooksTest, TheHooksEnvironment) {
  const std::string dump = dir_.Join("env");
  const std::string version = dir_.Join("version");
  // Both files are overwritten in the second round, and "&&" makes the hook fail if either the
  // dump or the git found on PATH does.
  Script(filepath::Join(RepoHooks(), "pre-receive"), "/usr/bin/env >" + dump + " && git version >" + version);
  const std::string quarantine = filepath::Join(repoPath_, "objects/tmp_objdir-incoming-x1");
  const std::string objects = filepath::Join(repoPath_, "objects");

  for (const bool master : {false, true}) {
    SCOPED_TRACE(master ? "master" : "prev");
    const Context ctx = OnBuild(master);
    // The first GIT_OBJECT_DIRECTORY lies outside the repository, so the call would fail if it
    // were the one taken; the last entry counts.
    ASSERT_FALSE(
        PreReceive(Env(Payload(), {"HOME=/home/caller", "PATH=/caller/bin:/usr/bin:/bin", "SECRET_FROM_CALLER=1",
                                   "GIT_OBJECT_DIRECTORY=/ignored/first", "GIT_OBJECT_DIRECTORY=" + quarantine,
                                   "GIT_ALTERNATE_OBJECT_DIRECTORIES=" + objects}),
                   changes_, {"a", "b"}, &ctx))
        << err_.str();

    // Asked with the same context, since the build picked there decides the directory.
    const std::string gitDir = filepath::Dir(cmdFactory_->GetExecutionEnvironment(ctx).BinaryPath);
    const std::vector<std::string> env = Lines(dump);
    for (const std::string& want : std::vector<std::string>{
             "HOME=/home/caller", "PATH=" + gitDir + ":/caller/bin:/usr/bin:/bin", "GIT_PUSH_OPTION_COUNT=2",
             "GIT_PUSH_OPTION_0=a", "GIT_PUSH_OPTION_1=b", "GIT_OBJECT_DIRECTORY=" + quarantine,
             "GIT_ALTERNATE_OBJECT_DIRECTORIES=" + objects, "GIT_DIR=" + repoPath_, "WX_REPOSITORY=project-1",
             "WX_PROJECT_PATH=group/project", "WX_ID=key-7", "WX_USERNAME=jane", "WX_PROTOCOL=ssh"}) {
      EXPECT_THAT(env, Contains(want));
    }
    // One stands for a variable that is not allowed, the other for the entry Env puts first; both
    // were in the caller's list.
    EXPECT_THAT(env, Not(Contains(StartsWith("SECRET_FROM_CALLER="))));
    EXPECT_THAT(env, Not(Contains(StartsWith("OSTREL_HOOKS_PAYLOAD="))));
    // "git" on the hook's PATH is the request's build.
    auto want = cmdFactory_->GitVersion(ctx);
    ASSERT_TRUE(want) << want.error().Message();
    EXPECT_EQ(testhelper::ReadFile(version), "git version " + *want + "\n");
  }
}

TEST_F(CustomHooksTest, ObjectDirectoriesFromThePayloadWithoutPushOptions) {
  const std::string dump = dir_.Join("env");
  Script(filepath::Join(RepoHooks(), "update"), "env >" + dump);
  // The environment holds nothing but the payload's entry, so both variables have to come from the
  // payload.
  gitcmd::HooksPayload payload = Payload();
  payload.Repo.set_git_object_directory("objects/incoming");
  payload.Repo.add_git_alternate_object_directories("x");
  payload.Repo.add_git_alternate_object_directories("y");

  ASSERT_FALSE(Manager()->UpdateHook(ctx_, repo_, "refs/heads/main", std::string(40, '0'), std::string(40, '1'),
                                     Env(payload), out_, err_))
      << err_.str();
  const std::vector<std::string> env = Lines(dump);
  EXPECT_THAT(env, Contains("GIT_OBJECT_DIRECTORY=" + filepath::Join(repoPath_, "objects/incoming")));
  // Each directory is joined to the repository path on its own before the ":" goes in.
  EXPECT_THAT(env, Contains("GIT_ALTERNATE_OBJECT_DIRECTORIES=" + filepath::Join(repoPath_, "x") + ":" +
                            filepath::Join(repoPath_, "y")));
  // Not even a count of 0 is set.
  EXPECT_THAT(env, Not(Contains(StartsWith("GIT_PUSH_OPTION"))));
}

// Object directories are paths the caller chose: outside the repository
// (and its quarantines) they fail the hook before the platform is asked or
// a custom hook runs.
TEST_F(CustomHooksTest, ObjectDirectoriesOutsideTheRepositoryFailTheHook) {
  const std::string marker = dir_.Join("hook-ran");
  Script(filepath::Join(RepoHooks(), "pre-receive"), "touch " + marker);
  auto tmp = locator_->TempDir("default");
  ASSERT_TRUE(tmp);
  const storages::RepositoryMessage view(repo_);
  // The prefix is made from this repository, so the same temp directory also serves the "other
  // quarantine" case, whose name lacks it.
  const std::string quarantine = filepath::Join(*tmp, storages::QuarantineDirectoryPrefix(&view) + "1");
  const std::string objects = "GIT_ALTERNATE_OBJECT_DIRECTORIES=" + filepath::Join(repoPath_, "objects");

  struct Case {
    std::string name;
    std::vector<std::string> env;
    bool allowed;
  };
  // "climbing out" is put together by hand, because Join would resolve the ".." before the manager
  // sees it. "alternate outside" starts with an acceptable entry, to show that one accepted part
  // does not carry the rest of the list.
  for (const Case& c : std::vector<Case>{
           {"inside", {"GIT_OBJECT_DIRECTORY=" + filepath::Join(repoPath_, "objects/tmp_objdir-1"), objects}, true},
           {"server quarantine", {"GIT_OBJECT_DIRECTORY=" + quarantine, objects}, true},
           {"outside", {"GIT_OBJECT_DIRECTORY=" + dir_.Join("elsewhere"), objects}, false},
           {"climbing out", {"GIT_OBJECT_DIRECTORY=" + repoPath_ + "/../other.git/objects", objects}, false},
           {"alternate outside",
            {"GIT_OBJECT_DIRECTORY=" + filepath::Join(repoPath_, "objects/q"), objects + ":/etc"},
            false},
           {"object directory alone", {"GIT_OBJECT_DIRECTORY=/etc"}, false},
           {"other quarantine", {"GIT_OBJECT_DIRECTORY=" + filepath::Join(*tmp, "quarantine-0000-1"), objects}, false},
       }) {
    // An allowed case leaves the marker behind, so it is removed before each round; a missing one
    // does not matter.
    SCOPED_TRACE(c.name);
    ::unlink(marker.c_str());
    // Requests pile up over the cases, so only the difference counts.
    const size_t asked = Requests(hooktest::kAllowedPath).size();
    Error err = PreReceive(Env(Payload(), c.env), changes_);
    if (c.allowed) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(Requests(hooktest::kAllowedPath).size(), asked + 1);
      continue;
    }
    ASSERT_TRUE(err);
    // checkObjectDirectories turns whichever error it got into an Internal one.
    EXPECT_EQ(structerr::GRPCCode(err), codes::Internal) << err.Message();
    EXPECT_THAT(err.Message(), StartsWith("getting relative git object directories: "));
    EXPECT_EQ(Requests(hooktest::kAllowedPath).size(), asked) << "the platform was asked";
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the custom hook ran";
  }

  // The same for directories named by the payload, which reach custom hooks
  // only.
  gitcmd::HooksPayload payload = Payload();
  // Joined to the repository path this names a sibling, other.git/objects. No update hook exists
  // here, so the failure comes from building the environment, which happens whether or not there
  // is a hook to run.
  payload.Repo.add_git_alternate_object_directories("../other.git/objects");
  Error err = Manager()->UpdateHook(ctx_, repo_, "refs/heads/main", std::string(40, '0'), std::string(40, '1'),
                                    Env(payload), out_, err_);
  ASSERT_TRUE(err);
  EXPECT_EQ(structerr::GRPCCode(err), codes::Internal);
  EXPECT_THAT(err.Message(), StartsWith("constructing custom hook environment: "));
}

}  // namespace
}  // namespace ostrel::hook
