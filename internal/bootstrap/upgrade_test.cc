// Zero-downtime upgrades of the child server process (testdata/child.cc):
// every signal goes to a process the test started, or to the successor one
// of them started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/bootstrap/testdata/child_process.h"

namespace ostrel::bootstrap {
namespace {

using nlohmann::json;
using ::testing::MatchesRegex;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The process serving the socket (it tells every connection), or -1.
int ServedBy(const std::string& socket) {
  auto conn = net::Dial("unix", socket);
  if (!conn) return -1;
  std::string got;
  char buf[32];
  for (ssize_t n; got.find('\n') == std::string::npos && (n = ::read(conn->get(), buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
  }
  if (got.find('\n') == std::string::npos) return -1;
  return std::stoi(got);
}

// The process ID in the pid file, or 0.
int PidInFile(const std::string& path) {
  auto content = os::ReadFile(path);
  return content && !content->empty() ? std::stoi(*content) : 0;
}

// The records of one process with this message.
std::vector<json> Lines(Child& child, std::string_view msg, int pid) {
  std::vector<json> mine;
  for (const json& r : child.Log().WithMessage(msg)) {
    if (r.value("pid", 0) == pid) mine.push_back(r);
  }
  return mine;
}

// Calls the socket in a loop and remembers who answered and how often a
// call failed.
class CallingClient {
 public:
  explicit CallingClient(std::string socket)
      : thread_([this, socket = std::move(socket)] {
          while (!stop_) {
            const int pid = ServedBy(socket);
            std::lock_guard lock(mu_);
            if (pid > 0) {
              ++calls_[pid];
            } else {
              ++failures_;
            }
          }
        }) {}
  ~CallingClient() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool WaitForCallsTo(int pid) {
    return WaitUntil([&] {
      std::lock_guard lock(mu_);
      return calls_.count(pid) > 0;
    });
  }
  int failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<int, int> calls_;
  int failures_ = 0;
  std::thread thread_;
};

// Kills what a test leaves behind when it fails half-way.
struct Successors {
  std::vector<int> pids;
  ~Successors() {
    for (int pid : pids) {
      if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
  }
};

TEST(UpgradeTest, HUPHandsTheSocketToASuccessorWithoutAFailedCall) {
  TempDir dir;
  const std::string socket = dir.Join("s.sock");
  const std::string pid_file = dir.Join("ostrel.pid");
  Child old({"serve", socket, "60000", "quick", "exit"},
            {"OSTREL_UPGRADES_ENABLED=1", "OSTREL_PID_FILE=" + pid_file});
  ASSERT_TRUE(WaitUntil([&] { return PidInFile(pid_file) == old.pid(); })) << old.Output();

  CallingClient client(socket);
  ASSERT_TRUE(client.WaitForCallsTo(old.pid()));
  old.Signal(SIGHUP);
  Successors successors;
  ASSERT_TRUE(WaitUntil([&] { return PidInFile(pid_file) != old.pid(); })) << old.Output() << old.Log().Text();
  const int successor = PidInFile(pid_file);
  successors.pids.push_back(successor);

  ASSERT_TRUE(old.WaitForExit()) << old.Output();
  ASSERT_TRUE(client.WaitForCallsTo(successor));
  client.Stop();
  EXPECT_EQ(client.failures(), 0);
  EXPECT_TRUE(old.WaitForOutput("parent gone " + std::to_string(successor))) << old.Output();

  const std::string out = old.Output();
  EXPECT_THAT(out, ::testing::HasSubstr("before spawn " + std::to_string(old.pid()) + "\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("wait returned: ok\n"));
  // The log comes through a pipe of its own, which may still hold the old
  // process's last records after its exit and after what it printed.
  ASSERT_TRUE(WaitUntil([&] { return !Lines(old, "[graceful upgrade] stopped old Ostrel", old.pid()).empty(); }))
      << old.Log().Text();
  EXPECT_EQ(Lines(old, "Upgrade succeeded", old.pid()).size(), 1u);
  EXPECT_EQ(Lines(old, "[graceful upgrade] stopping old Ostrel", old.pid()).size(), 1u);
  EXPECT_EQ(Lines(old, "[graceful upgrade] stopped old Ostrel", old.pid()).size(), 1u);
  EXPECT_TRUE(Lines(old, "[shutdown] stopping Ostrel after receiving signal", old.pid()).empty());
  // The success is reported before the old process begins to stop.
  std::vector<std::string> order;
  for (const json& r : old.Log().Records()) {
    if (r.is_object() && r.value("pid", 0) == old.pid()) order.push_back(r.value("msg", ""));
  }
  const auto at = [&](std::string_view msg) { return std::find(order.begin(), order.end(), msg) - order.begin(); };
  EXPECT_LT(at("Upgrade succeeded"), at("[graceful upgrade] stopping old Ostrel")) << old.Log().Text();

  // The successor stops on TERM like any server, and takes the path along.
  ASSERT_EQ(::kill(successor, SIGTERM), 0);
  old.Wait();  // the successor has let go of the output too
  EXPECT_EQ(Lines(old, "[shutdown] Ostrel stopped after receiving signal", successor).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(UpgradeTest, AFailingSuccessorLeavesTheOldProcessServingUntilALaterHUP) {
  TempDir dir;
  const std::string socket = dir.Join("s.sock");
  const std::string pid_file = dir.Join("ostrel.pid");
  const std::string fail = dir.Join("fail");
  std::ofstream(fail) << "";
  Child old({"serve", socket, "60000", "quick", "exit"},
            {"OSTREL_UPGRADES_ENABLED=1", "OSTREL_PID_FILE=" + pid_file, "CHILD_FAIL_SUCCESSOR_FILE=" + fail});
  ASSERT_TRUE(WaitUntil([&] { return PidInFile(pid_file) == old.pid(); })) << old.Output();

  CallingClient client(socket);
  ASSERT_TRUE(client.WaitForCallsTo(old.pid()));
  old.Signal(SIGHUP);
  ASSERT_FALSE(old.Log().WaitFor("Upgrade failed").empty()) << old.Log().Text();
  const json failed = old.Log().WithMessage("Upgrade failed").at(0);
  EXPECT_EQ(failed["level"], "error");
  EXPECT_THAT(failed["error"].get<std::string>(), MatchesRegex("child pid=[0-9]+ exited: exit status 3"));
  EXPECT_EQ(PidInFile(pid_file), old.pid());
  EXPECT_EQ(ServedBy(socket), old.pid());
  EXPECT_TRUE(old.WaitForOutput("after failed upgrade " + std::to_string(old.pid()) + "\n"));

  std::filesystem::remove(fail);
  old.Signal(SIGHUP);
  Successors successors;
  ASSERT_TRUE(WaitUntil([&] { return PidInFile(pid_file) != old.pid(); })) << old.Log().Text();
  const int successor = PidInFile(pid_file);
  successors.pids.push_back(successor);
  ASSERT_TRUE(old.WaitForExit());
  ASSERT_TRUE(client.WaitForCallsTo(successor));
  client.Stop();
  EXPECT_EQ(client.failures(), 0);
  // The before-spawn hooks ran before both attempts.
  const std::string spawn_line = "before spawn " + std::to_string(old.pid()) + "\n";
  const std::string out = old.Output();
  EXPECT_NE(out.find(spawn_line), out.rfind(spawn_line)) << out;
  // Only the failed attempt is followed by the failure hooks.
  const std::string failed_line = "after failed upgrade " + std::to_string(old.pid()) + "\n";
  EXPECT_EQ(out.find(failed_line), out.rfind(failed_line)) << out;

  ASSERT_EQ(::kill(successor, SIGTERM), 0);
  old.Wait();
}

TEST(UpgradeTest, RefusalsWhileNotReadyHandedOverOrWaitingForTheParent) {
  TempDir dir;
  const std::string socket = dir.Join("s.sock");
  const std::string pid_file = dir.Join("ostrel.pid");
  // Its graceful stop hangs: an old process that takes its time.
  Child old({"serve", socket, "60000", "hang", "exit"},
            {"OSTREL_UPGRADES_ENABLED=1", "OSTREL_PID_FILE=" + pid_file, "CHILD_PAUSE_BEFORE_WAIT_MS=1000"});
  ASSERT_TRUE(old.WaitForOutput("started\n"));
  old.Signal(SIGHUP);
  ASSERT_FALSE(old.Log().WaitFor("Upgrade failed").empty());
  EXPECT_EQ(old.Log().WithMessage("Upgrade failed").at(0)["error"], "process is not ready yet");

  ASSERT_TRUE(WaitUntil([&] { return PidInFile(pid_file) == old.pid(); }));
  old.Signal(SIGHUP);
  Successors successors;
  ASSERT_TRUE(WaitUntil([&] { return PidInFile(pid_file) != old.pid(); })) << old.Log().Text();
  const int successor = PidInFile(pid_file);
  successors.pids.push_back(successor);
  ASSERT_TRUE(WaitUntil([&] { return !Lines(old, "starting grace period", old.pid()).empty(); }));

  old.Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return Lines(old, "Upgrade failed", old.pid()).size() == 2; }));
  EXPECT_EQ(Lines(old, "Upgrade failed", old.pid())[1]["error"], "already upgraded");
  ASSERT_EQ(::kill(successor, SIGHUP), 0);
  ASSERT_TRUE(WaitUntil([&] { return !Lines(old, "Upgrade failed", successor).empty(); }));
  EXPECT_EQ(Lines(old, "Upgrade failed", successor)[0]["error"], "parent hasn't exited");

  // TERM cuts the old process's graceful stop short; then its successor
  // learns that its parent is gone.
  old.Signal(SIGTERM);
  ASSERT_TRUE(old.WaitForOutput("wait returned: graceful upgrade: force shutdown\n")) << old.Output();
  ASSERT_TRUE(old.WaitForExit());
  EXPECT_TRUE(old.WaitForOutput("parent gone " + std::to_string(successor))) << old.Output();
  EXPECT_EQ(ServedBy(socket), successor);

  ASSERT_EQ(::kill(successor, SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] { return !Lines(old, "starting grace period", successor).empty(); }));
  ASSERT_EQ(::kill(successor, SIGINT), 0);
  old.Wait();
  EXPECT_THAT(old.Output(), ::testing::HasSubstr("wait returned: received signal \"terminated\": wait: force shutdown\n"));
}

TEST(UpgradeTest, SignalsTakeTheirOrdinaryEffectOnceTheWaitAndTheServerAreOver) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    Child child({"serve", dir.Join("s.sock"), "60000", "quick", "hang"}, {"OSTREL_UPGRADES_ENABLED=1"});
    ASSERT_TRUE(child.WaitForOutput("started\n"));
    child.Signal(SIGTERM);
    ASSERT_TRUE(child.WaitForOutput("wait returned: ok\n")) << child.Output();
    // HUP is given back once the upgrade task has seen the server's context
    // end, a moment after the wait.
    ASSERT_TRUE(WaitUntil([&] {
      child.Signal(sig);
      return child.WaitForExit(std::chrono::seconds(0));
    }));
    const exec::ProcessState state = child.Wait();
    EXPECT_TRUE(state.Signaled()) << state.String();
    EXPECT_EQ(state.Signal(), sig);
  }
}

}  // namespace
}  // namespace ostrel::bootstrap
