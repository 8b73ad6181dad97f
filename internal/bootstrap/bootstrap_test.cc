/*
 * Checks the pid file writer, the stale-socket listener, Start, Wait and the grace period
 * in-process, then the effect of real signals in child processes. The in-process tests put
 * FakeStarter in a server's place and drive time with a ManualTicker, so an outcome hangs on an
 * order of events rather than on a clock. The signal tests start a Child, wait for a known output
 * or log line before each step, and compare its exit state, output and log records. That wait
 * matters: a signal sent too early would reach the process in a different phase from the one under
 * test.
 */
#include "internal/bootstrap/bootstrap.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "internal/base/exec.h"
#include "internal/base/os.h"
#include "internal/bootstrap/testdata/child_process.h"
#include "internal/bootstrap/upgrade.h"
#include "internal/testhelper/log.h"

namespace ostrel::bootstrap {
namespace {

using nlohmann::json;

// The old content is longer than a process ID, so a write over its beginning that did not cut the
// file would leave a tail and fail the comparison.
TEST(PidFileTest, HoldsOnlyTheProcessIDAndReplacesAWholeFile) {
  TempDir dir;
  const std::string path = dir.Join("ostrel.pid");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before writePidToFile runs.
  std::ofstream(path) << "123456789 an older and longer content\n";
  ASSERT_FALSE(writePidToFile(path));
  EXPECT_EQ(*os::ReadFile(path), std::to_string(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(*os::ReadDirNames(dir.path()), std::vector<std::string>{"ostrel.pid"});

  // A bare name lands in the working directory.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // The error is kept and asserted after the working directory is restored. A failing ASSERT
  // returns from the test at once and would leave the later tests in the temporary directory.
  const Error err = writePidToFile("bare.pid");
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(*os::ReadFile(dir.Join("bare.pid")), std::to_string(::getpid()));

  // A directory that does not exist.
  EXPECT_TRUE(writePidToFile(dir.Join("missing/ostrel.pid")));
}

TEST(ListenTest, RemovesAStaleSocketButNotADirectoryWithContent) {
  TempDir dir;
  const std::string socket = dir.Join("stale.sock");
  {
    auto stale = net::Listen("unix", socket);
    ASSERT_TRUE(stale);
  }
  ASSERT_TRUE(std::filesystem::exists(socket));  // closing leaves the file
  auto fresh = listenRemovingStale("unix", socket);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  // The path also existed while the socket was stale, so a file check would prove nothing. A dial
  // that succeeds shows that a live listener is bound there.
  EXPECT_TRUE(net::Dial("unix", socket));

  // Nothing at the path is fine.
  EXPECT_TRUE(listenRemovingStale("unix", dir.Join("new.sock")));

  // The entry inside makes a plain, non-recursive removal fail. The expected message is that of
  // the removal, so the error has to surface before a bind is tried.
  const std::string full = dir.Join("full");
  std::filesystem::create_directories(full + "/inside");
  auto refused = listenRemovingStale("unix", full);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "remove " + full + ": Directory not empty");
}

// A starter that listens on a Unix socket and serves nothing; it reports
// when told to.
struct FakeStarter {
  explicit FakeStarter(std::string s) : socket(std::move(s)) {}
  std::string socket;
  // Holds the listener that the starter opened, since destroying it closes the socket. The test
  // resets the inner pointer to close the listener at a moment of its choosing.
  std::shared_ptr<std::unique_ptr<net::Listener>> listener = std::make_shared<std::unique_ptr<net::Listener>>();
  // The channel that Start handed to the starter, kept so that a test can send a serving result as
  // a server would.
  ServingErrors errors;
  int calls = 0;

  Starter Make() {
    // The closure captures this, so the FakeStarter must stay in place for as long as the
    // bootstrap may call the starter.
    return [this](const ListenFunc& listen, const ServingErrors& errs, ConnectionCounter&) -> Error {
      ++calls;
      // Stored before listening, so the channel is there for the test even when the listen below
      // fails.
      errors = errs;
      auto l = listen("unix", socket);
      if (!l) return l.error();
      *listener = std::move(*l);
      return Error();
    };
  }
};

TEST(BootstrapTest, StartStopsAtTheFirstStarterThatCannotListen) {
  TempDir dir;
  ScopedEnv upgrades("OSTREL_UPGRADES_ENABLED", nullptr);
  ::prometheus::Registry registry;
  auto& conns = ::prometheus::BuildCounter().Name("ostrel_connections_total").Register(registry);
  auto capture = testhelper::LogCapture::New();
  auto boot = NewBootstrap(Context(), capture->Logger(), conns);
  ASSERT_TRUE(boot);

  FakeStarter first{dir.Join("first.sock")};
  // The parent directories do not exist, so bind fails with the text expected below, while the
  // first and third paths could be bound.
  FakeStarter second{dir.Join("no/such/dir/second.sock")};
  FakeStarter third{dir.Join("third.sock")};
  (*boot)->RegisterStarter(first.Make());
  (*boot)->RegisterStarter(second.Make());
  (*boot)->RegisterStarter(third.Make());
  const Error err = (*boot)->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "listen unix " + second.socket + ": bind: No such file or directory");
  // The count tells "not called" from "called and failed": the starter increments it before it
  // tries to listen.
  EXPECT_EQ(third.calls, 0);
  // The first listener still takes connections.
  EXPECT_TRUE(net::Dial("unix", first.socket));
  // Three starters are registered and the channel has three slots, although the second failed and
  // the third was not called. The capacity follows the registrations, not the successful starts.
  EXPECT_EQ(first.errors->Cap(), 3u);
}

TEST(BootstrapTest, WaitReturnsTheServingResultWithoutAStop) {
  TempDir dir;
  ScopedEnv upgrades("OSTREL_UPGRADES_ENABLED", "yes");  // not a boolean: the default variant
  ScopedEnv pid_file("OSTREL_PID_FILE", nullptr);
  ::prometheus::Registry registry;
  auto& conns = ::prometheus::BuildCounter().Name("ostrel_connections_total").Register(registry);
  auto capture = testhelper::LogCapture::New();
  auto boot = NewBootstrap(Context(), capture->Logger(), conns);
  ASSERT_TRUE(boot);
  FakeStarter starter{dir.Join("s.sock")};
  (*boot)->RegisterStarter(starter.Make());
  ASSERT_FALSE((*boot)->Start());

  const Error serving = NewError("accept: too many open files");
  // The thread is detached, so it captures the channel and the error by value and does not refer
  // to the starter. The delay gives Wait time to block before the result arrives.
  std::thread([errors = starter.errors, serving] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    errors->Send(serving);
  }).detach();
  helper::ManualTicker ticker;
  bool stopped = false;
  // A serving error comes back unchanged and skips the shutdown path: the stop action does not
  // run, the ticker is not reset, so no grace period began, and no shutdown line is logged.
  EXPECT_EQ((*boot)->Wait(ticker, [&] { stopped = true; }), serving);
  EXPECT_FALSE(stopped);
  EXPECT_EQ(ticker.Resets(), 0);
  EXPECT_EQ(capture->Text().find("[shutdown]"), std::string::npos);
  EXPECT_FALSE((*boot)->WaitForParent(Context()));
}

TEST(BootstrapTest, UpgradesEnabledAsksForTheUpgradeVariant) {
  ::prometheus::Registry registry;
  auto& conns = ::prometheus::BuildCounter().Name("ostrel_connections_total").Register(registry);
  // The upgrade variant keeps a copy of each socket for a successor: a
  // socket whose listener was closed still listens.
  auto survives_close = [&](const char* value) {
    ScopedEnv upgrades("OSTREL_UPGRADES_ENABLED", value);
    TempDir dir;
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto boot = NewBootstrap(ctx, log::Logger(), conns);
    // EXPECT with an explicit return replaces ASSERT here, because a failing ASSERT expands to a
    // bare return, which a lambda returning bool cannot contain.
    EXPECT_TRUE(boot) << value;
    if (!boot) return false;
    FakeStarter starter{dir.Join("s.sock")};
    (*boot)->RegisterStarter(starter.Make());
    EXPECT_FALSE((*boot)->Start());
    // Closes the test's own listener. If the dial below still succeeds, another descriptor for the
    // same socket must be open.
    starter.listener->reset();
    // Read before the cancel, so that the end of the context cannot influence the result.
    const bool listening = net::Dial("unix", starter.socket).has_value();
    cancel();
    return listening;
  };
  for (const char* value : {"1", "TRUE", "true"}) EXPECT_TRUE(survives_close(value)) << value;
  for (const char* value : {"0", "false", "yes", ""}) EXPECT_FALSE(survives_close(value)) << value;
}

// A hand-over facility that hands over when the test says so.
class HandingOver final : public upgrader {
 public:
  Chan<bool>& Exit() override { return exit_; }
  bool HasParent() const override { return false; }
  Error Ready() override { return Error(); }
  void Stop() override {}
  Error Upgrade() override { return Error(); }
  Error WaitForParent(const Context&) override { return Error(); }

 private:
  // With one slot, the test can send the hand-over before Wait is there to receive it.
  Chan<bool> exit_{1};
};

// No task of the bootstrap outlives it: the upgrade task ends with it,
// though the server's context goes on, and lets go of its hooks; a stop
// action that the grace period left running is waited for.
TEST(BootstrapTest, NoTaskOutlivesTheBootstrap) {
  ::prometheus::Registry registry;
  auto& conns = ::prometheus::BuildCounter().Name("ostrel_connections_total").Register(registry);
  auto up = std::make_shared<HandingOver>();
  std::unique_ptr<Bootstrap> boot =
      newUpgradeBootstrap(Context::Background(), log::Logger(), conns, up, listenRemovingStale);
  auto hooked = std::make_shared<int>(0);
  // The only owner is moved into the hook's closure below, so this pointer expires exactly when
  // the bootstrap has destroyed the hook.
  const std::weak_ptr<int> hook_held = hooked;
  boot->BeforeSpawningChild([hooked = std::move(hooked)] {});
  ASSERT_FALSE(boot->Start());

  helper::ManualTicker ticker;
  std::latch release(1);
  std::atomic<bool> stopped = false;
  // The exit is queued before Wait begins, so Wait finds a hand-over and goes into the grace
  // period, with the stop action blocked on the latch.
  ASSERT_TRUE(up->Exit().Send(true));
  std::thread expire([&] {
    // The tick is held back until the ticker has been reset, which marks the start of the grace
    // period that it is meant to expire.
    ASSERT_TRUE(ticker.WaitForResets(1));
    ticker.Tick();
  });
  EXPECT_EQ(boot->Wait(ticker,
                       [&] {
                         release.wait();
                         stopped = true;
                       })
                .Message(),
            "graceful upgrade: grace period expired");
  expire.join();
  std::thread late_stop([&] {
    // The pause lets the destructor below begin while the stop action is still blocked. This
    // thread has to be running before the reset, because the reset waits for an action that
    // nothing else releases.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.count_down();
  });
  // If this returned without waiting, stopped would most likely still be false below, and the
  // abandoned action would go on using locals of this test.
  boot.reset();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(hook_held.expired());
  late_stop.join();
}

TEST(GracePeriodTest, EndsWithTheStopTheTickerOrASecondSignal) {
  struct Case {
    std::string name;
    // Runs on its own thread once the grace period has begun; null when the stop action ends the
    // period by itself.
    std::function<void(helper::ManualTicker&, Chan<int>&)> meanwhile;
    bool stop_hangs;
    Error want;
    std::string last_line;
  };
  const std::vector<Case> cases = {
      {"stop completes", nullptr, false, Error(), "wait: stopAction() has completed"},
      {"ticker fires", [](helper::ManualTicker& t, Chan<int>&) { t.Tick(); }, true, ErrGracePeriodExpired,
       "wait: grace period ticker ticked"},
      {"second signal", [](helper::ManualTicker&, Chan<int>& kill) { kill.Send(SIGHUP); }, true, ErrForceShutdown,
       "wait: second signal received; force shutdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = testhelper::LogCapture::New();
    helper::ManualTicker ticker;
    Chan<int> kill(3);
    // Shared with the stop action, which in the hanging cases is still blocked on it when
    // waitGracePeriod has returned.
    auto release = std::make_shared<std::latch>(1);
    std::thread meanwhile;
    if (c.meanwhile) {
      meanwhile = std::thread([&] {
        ASSERT_TRUE(ticker.WaitForResets(1));
        c.meanwhile(ticker, kill);
      });
    }
    // Receives the thread that runs the stop action. It is still joinable after the call, and
    // destroying a joinable thread would terminate the process, hence the join at the end of each
    // round.
    std::thread stop;
    const Error err = waitGracePeriod(
        capture->Logger(), ticker, kill, [release, hangs = c.stop_hangs] { if (hangs) release->wait(); }, stop);
    if (meanwhile.joinable()) meanwhile.join();
    EXPECT_EQ(err, c.want);
    EXPECT_EQ(ticker.Resets(), 1);
    const auto lines = capture->WithMessage(c.last_line);
    ASSERT_EQ(lines.size(), 1u);
    if (c.want == ErrForceShutdown) {
      EXPECT_EQ(lines[0]["signal"], "hangup");
    }
    EXPECT_EQ(capture->WithMessage("starting grace period").at(0)["level"], "warning");
    // An abandoned stop goes on and reports when it is done.
    release->count_down();
    // The latch has to be released first, or this join would block for good in the hanging cases.
    // After the join the completion line is surely logged, so it can be counted.
    stop.join();
    EXPECT_EQ(capture->WithMessage("wait: stop action completed").size(), 1u);
  }
}

TEST(SignalTest, TermStopsGracefullyWithThePidFileInPlace) {
  TempDir dir;
  const std::string pid_file = dir.Join("ostrel.pid");
  Child child({"serve", dir.Join("s.sock"), "60000", "quick", "exit"}, {"OSTREL_PID_FILE=" + pid_file});
  ASSERT_TRUE(child.started());
  // Once this line is printed the pid file is in place, so its content can be compared with the
  // child's process ID before the signal removes it.
  ASSERT_TRUE(child.WaitForOutput("PID printed to file \"" + pid_file + "\"\n")) << child.Output();
  EXPECT_EQ(*os::ReadFile(pid_file), std::to_string(child.pid()));

  child.Signal(SIGTERM);
  const exec::ProcessState state = child.Wait();
  EXPECT_TRUE(state.Success()) << state.String() << child.Output();
  EXPECT_NE(child.Output().find("wait returned: ok\n"), std::string::npos) << child.Output();
  EXPECT_FALSE(std::filesystem::exists(pid_file));

  std::vector<std::string> messages;
  for (const json& r : child.Log().Records()) {
    messages.push_back(r.value("msg", ""));
    if (r.value("msg", "").starts_with("[shutdown]")) {
      EXPECT_EQ(r["signal"], "terminated");
    }
  }
  // The whole list is compared, so an additional record fails the test too. The line of the action
  // itself has to precede the line of the waiter that noticed it.
  EXPECT_EQ(messages, (std::vector<std::string>{"[shutdown] stopping Ostrel after receiving signal",
                                                 "starting grace period", "wait: stop action completed",
                                                 "wait: stopAction() has completed",
                                                 "[shutdown] Ostrel stopped after receiving signal"}));
}

TEST(SignalTest, ASecondSignalOrTheGracePeriodEndsAHangingStop) {
  struct Case {
    std::string grace_ms;
    int first;
    int second;  // 0: none
    std::string want;
  };
  // With 60000 ms the period cannot plausibly run out during the test, so the second signal must
  // end the wait. With 200 ms and no second signal, expiry must.
  const std::vector<Case> cases = {
      {"60000", SIGTERM, SIGHUP, "received signal \"terminated\": wait: force shutdown"},
      {"60000", SIGINT, SIGTERM, "received signal \"interrupt\": wait: force shutdown"},
      {"200", SIGHUP, 0, "received signal \"hangup\": wait: grace period expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir dir;
    Child child({"serve", dir.Join("s.sock"), c.grace_ms, "hang", "exit"});
    ASSERT_TRUE(child.WaitForOutput("started\n"));
    child.Signal(c.first);
    // The second signal waits for this log line. Two signals pending together could be taken in
    // the other order, and the message would then name the wrong first one.
    ASSERT_FALSE(child.Log().WaitFor("starting grace period").empty());
    if (c.second != 0) child.Signal(c.second);
    EXPECT_TRUE(child.Wait().Success());
    EXPECT_NE(child.Output().find("wait returned: " + c.want + "\n"), std::string::npos) << child.Output();
  }
}

TEST(SignalTest, ASignalDuringAHungFinalStopEndsTheProcess) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    TempDir dir;
    Child child({"serve", dir.Join("s.sock"), "60000", "quick", "hang"});
    ASSERT_TRUE(child.WaitForOutput("started\n"));
    child.Signal(SIGTERM);
    // This line shows that Wait has returned, so the next signal falls into the final stop, which
    // hangs.
    ASSERT_TRUE(child.WaitForOutput("wait returned: ok\n"));
    child.Signal(sig);
    const exec::ProcessState state = child.Wait();
    // Signaled, as opposed to a normal exit with some status, means that the signal itself killed
    // the process: its default action was in force again.
    EXPECT_TRUE(state.Signaled()) << state.String();
    EXPECT_EQ(state.Signal(), sig);
  }
}

TEST(SignalTest, ATermBeforeTheWaitIsActedUponWhenItBegins) {
  TempDir dir;
  // The child pauses for 300 ms between "started" and its wait, and the signal is sent in that
  // gap. It must neither kill the process nor get lost, and the pid file must still be written.
  Child child({"serve", dir.Join("s.sock"), "60000", "quick", "exit"},
              {"OSTREL_PID_FILE=" + dir.Join("p.pid"), "CHILD_PAUSE_BEFORE_WAIT_MS=300"});
  ASSERT_TRUE(child.WaitForOutput("started\n"));
  child.Signal(SIGTERM);
  EXPECT_TRUE(child.Wait().Success());
  const std::string out = child.Output();
  EXPECT_NE(out.find("PID printed to file"), std::string::npos) << out;
  EXPECT_NE(out.find("wait returned: ok\n"), std::string::npos) << out;
}

TEST(SignalTest, AServingErrorEndsTheWaitWithoutShutdownLines) {
  TempDir dir;
  const std::string socket = dir.Join("s.sock");
  Child child({"serve", socket, "60000", "quick", "exit"});
  ASSERT_TRUE(child.WaitForOutput("started\n"));
  auto conn = net::Dial("unix", socket);
  ASSERT_TRUE(conn);
  // The four bytes make the child report a serving failure, which is what ends its wait; no signal
  // is involved.
  ASSERT_EQ(::write(conn->get(), "fail", 4), 4);
  EXPECT_TRUE(child.Wait().Success());
  EXPECT_NE(child.Output().find("wait returned: serving failed\n"), std::string::npos) << child.Output();
  EXPECT_EQ(child.Log().Text().find("[shutdown]"), std::string::npos);
}

TEST(SignalTest, TheWatchdogReportsAStopMadeToHang) {
  TempDir dir;
  Child child({"serve", dir.Join("s.sock"), "60000", "quick", "hang", "300"});
  ASSERT_TRUE(child.WaitForOutput("started\n"));
  child.Signal(SIGTERM);
  ASSERT_FALSE(child.Log().WaitFor("[shutdown] goroutine likely blocking shutdown").empty()) << child.Log().Text();
  // The child hangs in its final stop and would not exit by itself. Once it is killed and reaped,
  // its log is complete and can be examined.
  child.Signal(SIGKILL);
  child.Wait();
  const auto blocking = child.Log().WithMessage("[shutdown] goroutine likely blocking shutdown");

  const auto start = child.Log().WithMessage("[shutdown] shutdown exceeded timeout; capturing goroutine dump");
  ASSERT_EQ(start.size(), 1u);
  // The last argument of the child, 300, appears here as a duration in milliseconds.
  EXPECT_EQ(start[0]["shutdown_timeout"], "300ms");
  EXPECT_EQ(start[0]["level"], "error");
  const auto summary = child.Log().WithMessage("[shutdown] goroutine summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_GE(summary[0]["total_goroutines"].get<int>(), 2);  // the main thread and the timer's
  EXPECT_TRUE(summary[0]["states"].is_object());
  // The main thread comes first, caught where it hangs.
  const json& main = blocking[0];
  EXPECT_EQ(main["goroutine_id"], 1);
  EXPECT_EQ(main["state"], "futex wait");
  EXPECT_NE(main["stack"].get<std::string>().find("HangingInTheFinalStop"), std::string::npos) << main["stack"];
}

TEST(TaskDumpTest, ListsEveryThreadWithItsStack) {
  Child child({"dump"});
  const exec::ProcessState state = child.Wait();
  ASSERT_TRUE(state.Success()) << child.Output();
  const std::string dump = child.Output();
  // The main thread first, dumping.
  EXPECT_TRUE(dump.starts_with("goroutine 1 [running]:\n")) << dump;
  // Finds the waiting thread by a function name in its stack, then searches backwards for the
  // header of the entry that contains it.
  const size_t waiting = dump.find("WaitingForTheDump");
  ASSERT_NE(waiting, std::string::npos) << dump;
  const size_t header = dump.rfind("\n\ngoroutine ", waiting);
  ASSERT_NE(header, std::string::npos) << dump;
  // header points at the two newlines before the entry, so adding 2 skips them and the next
  // newline ends the header line. The piece examined looks like "\n\ngoroutine 2 [futex wait]:",
  // which ties the state to this very thread.
  EXPECT_NE(dump.substr(header, dump.find('\n', header + 2) - header).find("[futex wait]:"), std::string::npos)
      << dump;
}

}  // namespace
}  // namespace ostrel::bootstrap
