/*
 * Exercises the manager without running Git: the tests take the file path out of the injected
 * environment, and the fixture writes the events there itself. TMPDIR points into a directory
 * owned by the fixture, so a leftover file shows up as a directory entry. Hooks that log their
 * calls show which of them ran, in which order and on which root.
 */
#include "internal/git/trace2/manager.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "internal/base/os.h"
#include "internal/testhelper/env.h"
#include "internal/testhelper/fs.h"

namespace ostrel::trace2 {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class recordingHook final : public Hook {
 public:
  // calls is held by reference and must outlive the hook; the tests pass a local vector or the
  // fixture's member.
  recordingHook(std::string name, std::vector<std::string>& calls, Error err = Error())
      : name_(std::move(name)), calls_(calls), err_(std::move(err)) {}
  Error Handle(const Context&, Trace& root) override {
    calls_.push_back(name_ + ":" + root.Name);
    root.SetMetadata(name_, "seen");
    return err_;
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::vector<std::string>& calls_;
  Error err_;
};

class ManagerTest : public ::testing::Test {
 protected:
  // Runs a manager over events written where Git would write them.
  std::unique_ptr<Manager> run(std::vector<std::shared_ptr<Hook>> hooks, const std::string& events) {
    auto manager = NewManager("corr-1", std::move(hooks));
    EXPECT_TRUE(manager.has_value());
    std::vector<std::string> env = (*manager)->Inject({"A=b"});
    // One variable passed in plus the three that Inject appends; the file's path is then in
    // env[1].
    EXPECT_EQ(env.size(), 4u);
    const std::string path = env[1].substr(std::string("GIT_TRACE2_EVENT=").size());
    std::ofstream(path, std::ios::app) << events;
    (*manager)->Finish(Context());
    // Finish must have removed the file, whether parsing and the hooks succeeded or not.
    EXPECT_TRUE(*os::ReadDirNames(tmp_.path()) == std::vector<std::string>{});
    return std::move(*manager);
  }

  // Declared before tmpdir_, whose initializer needs its path.
  testhelper::TempDir tmp_;
  testhelper::ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};  // where the managers create their files
  std::vector<std::string> calls_;
};

TEST_F(ManagerTest, InjectCreatesAPrivateFile) {
  std::vector<std::string> calls;
  auto manager = NewManager("corr-1", {std::make_shared<recordingHook>("a", calls)});
  ASSERT_TRUE(manager.has_value());
  std::vector<std::string> env = (*manager)->Inject({"A=b"});
  ASSERT_EQ(env.size(), 4u);
  EXPECT_EQ(env[0], "A=b");
  EXPECT_THAT(env[1], MatchesRegex("GIT_TRACE2_EVENT=" + tmp_.path() + "/ostrel-trace2[0-9]+"));
  EXPECT_EQ(env[2], "GIT_TRACE2_PARENT_SID=corr-1");
  EXPECT_EQ(env[3], "GIT_TRACE2_BRIEF=true");
  struct stat st;
  // 17 is the length of "GIT_TRACE2_EVENT=", which leaves the bare path.
  ASSERT_EQ(::stat(env[1].substr(17).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A command that never ran leaves no file behind.
  manager->reset();
  EXPECT_TRUE(os::ReadDirNames(tmp_.path())->empty());
}

TEST_F(ManagerTest, RunsHooksInOrderUntilOneFails) {
  // One event is enough for a tree: the parser makes the root from the first event it handles,
  // hence "a:root" below.
  const std::string events = R"({"event":"version","thread":"main","time":"2024-01-02T03:04:05.000000Z"})";
  auto ok = run({std::make_shared<recordingHook>("a", calls_), std::make_shared<recordingHook>("b", calls_)}, events);
  EXPECT_FALSE(ok->Error());
  EXPECT_THAT(ok->HookNames(), ElementsAre("a", "b"));
  EXPECT_THAT(calls_, ElementsAre("a:root", "b:root"));

  calls_.clear();
  auto failed = run({std::make_shared<recordingHook>("A", calls_),
                     std::make_shared<recordingHook>("B", calls_, NewError("boom")),
                     std::make_shared<recordingHook>("C", calls_)},
                    events);
  EXPECT_EQ(failed->Error().Message(), "trace2: executing \"B\" handler: boom");
  // C is missing because Finish stops at the first hook that fails.
  EXPECT_THAT(calls_, ElementsAre("A:root", "B:root"));
}

TEST_F(ManagerTest, Failures) {
  EXPECT_EQ(NewManager("x", {}).error().Message(), "input hooks are empty");

  // An empty file parses without error but gives a null root, which Finish turns into its own
  // message.
  auto empty = run({std::make_shared<recordingHook>("a", calls_)}, "");
  EXPECT_EQ(empty->Error().Message(), "trace2: no events to handle");
  // The input ends inside the object, so parsing fails before a hook is called.
  auto bad = run({std::make_shared<recordingHook>("a", calls_)}, "{");
  EXPECT_EQ(bad->Error().Message(), "trace2: parsing events: reading event: decoding event: unexpected EOF");
  EXPECT_TRUE(calls_.empty());

  // Without a place for the file, Git runs without trace2.
  testhelper::ScopedEnv missing("TMPDIR", tmp_.Join("missing"));
  auto manager = NewManager("x", {std::make_shared<recordingHook>("a", calls_)});
  EXPECT_THAT((*manager)->Inject({"A=b"}), ElementsAre("A=b"));
  EXPECT_THAT((*manager)->Error().Message(), ::testing::StartsWith("trace2 create tempfile: open "));
  (*manager)->Finish(Context());
  // Finish returned early on the error kept by Inject, so the hook never ran.
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace ostrel::trace2
