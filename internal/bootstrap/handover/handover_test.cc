#include "internal/bootstrap/handover/handover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/os.h"
#include "internal/testhelper/fs.h"

namespace ostrel::handover {
namespace {

using ::testing::MatchesRegex;

// This test binary is also the successor its upgrades start (the process's
// own executable and arguments): before any test runs, a successor plays
// the part HANDOVER_TEST_SUCCESSOR names and exits.
//   ready: takes up the socket at HANDOVER_TEST_SOCKET, declares itself
//          ready, answers one connection with "successor <pid>";
//   hang: never gets ready; exit3, exit0: exit at once;
//   babble: says something else than that it is ready;
//   create: exits 7 when taking the hand-over up fails.
const bool kIsSuccessor = [] {
  const char* role = std::getenv("HANDOVER_TEST_SUCCESSOR");
  if (role == nullptr || std::getenv(kEnvHandover) == nullptr) return false;
  const std::string r = role;
  if (r == "create") {
    auto up = Upgrader::New({});
    ::_exit(!up && up.error().Message().starts_with("take up hand-over: ") ? 7 : 8);
  }
  if (r == "exit3") ::_exit(3);
  if (r == "exit0") ::_exit(0);
  if (r == "hang") {
    for (;;) ::pause();
  }
  if (r == "babble") {
    (void)!::write(3, "hello", 5);
    for (;;) ::pause();
  }
  auto up = Upgrader::New({});
  if (!up || !(*up)->HasParent()) ::_exit(10);
  auto listener = (*up)->Listen("unix", std::getenv("HANDOVER_TEST_SOCKET"));
  if (!listener) ::_exit(11);
  if ((*up)->Ready()) ::_exit(12);
  auto conn = (*listener)->Accept();
  if (!conn) ::_exit(13);
  const std::string answer = "successor " + std::to_string(::getpid());
  (void)!::write(conn->get(), answer.data(), answer.size());
  ::_exit(0);
}();

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(DescriptionTest, RoundTripsAndRefusesWhatCannotBeInherited) {
  const Description d{.control = 3,
                      .sockets = {{"unix", "/run/ostrel/a \"b\".sock", 4}, {"tcp", "127.0.0.1:8075", 7}}};
  const std::string text = FormatDescription(d);
  auto parsed = ParseDescription(text);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(*parsed, d);
  EXPECT_TRUE(ParseDescription(R"({"control":5,"sockets":[]})"));

  for (const std::string bad : {
           "",
           "[]",
           R"({"sockets":[]})",
           R"({"control":2,"sockets":[]})",
           R"({"control":3.5,"sockets":[]})",
           R"({"control":4294967299,"sockets":[]})",
           R"({"control":3,"sockets":{}})",
           R"({"control":3,"sockets":[{"network":"udp","address":"x","fd":4}]})",
           R"({"control":3,"sockets":[{"network":"tcp","address":"","fd":4}]})",
           R"({"control":3,"sockets":[{"network":"tcp","address":"a:1","fd":3}]})",
           R"({"control":3,"sockets":[{"network":"tcp","address":"a:1","fd":4},{"network":"tcp","address":"a:1","fd":5}]})",
           R"({"control":3,"sockets":[{"network":"tcp","address":"a:1"}]})",
           R"({"control":3,"sockets":[7]})",
       }) {
    SCOPED_TRACE(bad);
    auto refused = ParseDescription(bad);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().Message(), ::testing::StartsWith("invalid hand-over description: "));
  }
}

TEST(UpgraderTest, AFirstStartRefusesUpgradesUntilReadyAndAfterStop) {
  testhelper::TempDir dir;
  const std::string pid_file = dir.Join("ostrel.pid");
  Options opts;
  opts.PIDFile = pid_file;
  auto up = Upgrader::New(opts);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_FALSE((*up)->HasParent());
  EXPECT_FALSE((*up)->WaitForParent(Context()));  // no parent: at once

  EXPECT_EQ((*up)->Upgrade(), ErrNotReady);
  ASSERT_FALSE((*up)->Ready());
  EXPECT_EQ(*os::ReadFile(pid_file), std::to_string(::getpid()));

  // A listener closed by its server leaves the socket listening for the
  // copy kept for a successor; Stop closes that and removes the path.
  const std::string socket = dir.Join("s.sock");
  auto listener = (*up)->Listen("unix", socket);
  ASSERT_TRUE(listener) << listener.error().Message();
  (*listener)->Close();
  listener->reset();
  EXPECT_TRUE(net::Dial("unix", socket));

  EXPECT_FALSE((*up)->Exit().TryRecv());
  (*up)->Stop();
  EXPECT_TRUE((*up)->Exit().TryRecv());
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_EQ((*up)->Upgrade(), ErrTerminating);
}

TEST(UpgraderTest, TheListenControlSeesEveryNewSocket) {
  std::vector<std::string> seen;
  Options opts;
  opts.ListenControl = [&](std::string_view network, std::string_view address, int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    seen.push_back(std::string(network) + " " + std::string(address));
  };
  auto up = Upgrader::New(opts);
  ASSERT_TRUE(up);
  auto listener = (*up)->Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  EXPECT_EQ(seen, std::vector<std::string>{"tcp 127.0.0.1:0"});
  auto conn = net::Dial("tcp", (*listener)->Addr());
  ASSERT_TRUE(conn);
  EXPECT_TRUE((*listener)->Accept());
}

TEST(UpgraderTest, ASuccessorTakesOverTheSocketAndReportsReady) {
  testhelper::TempDir dir;
  const std::string socket = dir.Join("s.sock");
  ScopedEnv role("HANDOVER_TEST_SUCCESSOR", "ready");
  ScopedEnv where("HANDOVER_TEST_SOCKET", socket);
  auto up = Upgrader::New({});
  ASSERT_TRUE(up);
  auto listener = (*up)->Listen("unix", socket);
  ASSERT_TRUE(listener);
  // This process stops accepting, as an old process does.
  (*listener)->Close();
  ASSERT_FALSE((*up)->Ready());

  const Error err = (*up)->Upgrade();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE((*up)->Exit().TryRecv());
  EXPECT_EQ((*up)->Upgrade(), ErrAlreadyUpgraded);

  auto conn = net::Dial("unix", socket);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_THAT(ReadAll(conn->get()), MatchesRegex("successor [0-9]+"));
  // A hand-over leaves the path to the successor, also when this process
  // stops afterwards.
  (*up)->Stop();
  EXPECT_TRUE(std::filesystem::exists(socket));
}

TEST(UpgraderTest, AFailedSuccessorLeavesThisProcessAbleToTryAgain) {
  struct Case {
    std::string role;
    Duration timeout;
    std::string want;  // a pattern
  };
  const std::vector<Case> cases = {
      {"exit3", kMinute, "child pid=[0-9]+ exited: exit status 3"},
      {"exit0", kMinute, "child pid=[0-9]+ exited"},
      {"hang", 300 * kMillisecond, "new child pid=[0-9]+ timed out"},
      {"babble", kMinute, "child pid=[0-9]+ said \"hello\" instead of \"ready\""},
  };
  testhelper::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    ScopedEnv role("HANDOVER_TEST_SUCCESSOR", c.role);
    Options opts;
    opts.UpgradeTimeout = c.timeout;
    auto up = Upgrader::New(opts);
    ASSERT_TRUE(up);
    const std::string socket = dir.Join(c.role + ".sock");
    auto listener = (*up)->Listen("unix", socket);
    ASSERT_TRUE(listener);
    ASSERT_FALSE((*up)->Ready());

    for (int attempt = 0; attempt < 2; ++attempt) {
      const Error err = (*up)->Upgrade();
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), MatchesRegex(c.want));
    }
    EXPECT_FALSE((*up)->Exit().TryRecv());
    // Still listening, and the socket still this process's.
    ASSERT_TRUE(net::Dial("unix", socket));
    EXPECT_TRUE((*listener)->Accept());
  }
}

TEST(UpgraderTest, StopEndsAnUpgradeUnderWay) {
  testhelper::TempDir dir;
  ScopedEnv role("HANDOVER_TEST_SUCCESSOR", "hang");
  auto up = Upgrader::New({});
  ASSERT_TRUE(up);
  const std::string socket = dir.Join("s.sock");
  ASSERT_TRUE((*up)->Listen("unix", socket));
  ASSERT_FALSE((*up)->Ready());

  // Two attempts at once: whichever comes second is refused while the
  // other waits for its successor, which never gets ready. Neither may be
  // the main thread, which must stay free to stop the one under way.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Error> results;
  auto attempt = [&] {
    Error err = (*up)->Upgrade();
    std::lock_guard lock(mu);
    results.push_back(err);
    cv.notify_all();
  };
  std::thread first(attempt), second(attempt);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !results.empty(); });
    EXPECT_EQ(results[0], ErrUpgradeInProgress);
  }
  (*up)->Stop();
  first.join();
  second.join();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1], ErrTerminating);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(UpgraderTest, AHandOverThatCannotBeTakenUpFailsCreation) {
  // A process of its own for each: only the first Upgrader of a process
  // looks at the hand-over.
  for (const std::string& marker : {std::string("{"), std::string(R"({"control":250,"sockets":[]})")}) {
    SCOPED_TRACE(marker);
    exec::Cmd cmd(Context(), {"/proc/self/exe"});
    cmd.Env = {"HANDOVER_TEST_SUCCESSOR=create", std::string(kEnvHandover) + "=" + marker};
    ASSERT_FALSE(cmd.Start());
    (void)cmd.Wait();
    EXPECT_EQ(cmd.State()->ExitCode(), 7);
  }
}

}  // namespace
}  // namespace ostrel::handover
