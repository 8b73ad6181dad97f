// A small server process that the bootstrap tests start and signal, so that
// no signal ever reaches the test runner itself.
//
//   child serve <socket> <grace-ms> <stop> <after> [<watchdog-ms>]
//     Serves <socket> through the bootstrap, prints "started", waits, prints
//     "wait returned: <error or ok>", then either exits (after = "exit") or
//     hangs in its final stop (after = "hang"), with the watchdog armed at
//     <watchdog-ms> when given. <stop> is the graceful stop action: it
//     closes the listener, then "quick" returns, "hang" only once the wait
//     has returned (as a server's final stop ends its graceful stop). A
//     client that writes "fail" ends serving with the error "serving
//     failed".
//     With CHILD_PAUSE_BEFORE_WAIT_MS set, it pauses that long before it
//     waits. Every connection is first told the serving process's ID.
//     With upgrades enabled (OSTREL_UPGRADES_ENABLED), it prints "before
//     spawn <pid>" whenever a successor is about to be started, "after
//     failed upgrade <pid>" when it was refused or failed, and "parent
//     gone <pid>" once its parent has exited; a successor exits with status
//     3 at once while the file CHILD_FAIL_SUCCESSOR_FILE names exists. Its
//     server context ends when the wait has returned.
//   child dump
//     Prints a dump of its threads while one of them waits in
//     WaitingForTheDump.
//
// Logs are JSON lines on standard error; the lines for the test on standard
// output.
#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/io.h"
#include "internal/base/taskdump.h"
#include "internal/bootstrap/bootstrap.h"
#include "internal/bootstrap/watchdog.h"
#include "internal/helper/ticker.h"
#include "internal/log/logger.h"

// Where the main thread hangs in a stuck final stop, and where a thread
// waits while the dump is taken: exported names for the dump to show.
extern "C" [[gnu::noinline]] void HangingInTheFinalStop();
extern "C" [[gnu::noinline]] void WaitingForTheDump(std::mutex* mu, std::condition_variable* cv, bool* waiting);

namespace {

using namespace ostrel;

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void Forever() {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  for (;;) cv.wait(lock);
}

// The listener being served, and whether its serving task has ended.
struct Serving {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<net::Listener> listener;
  bool ended = false;

  // Stops accepting and waits for the connection in hand.
  void Stop() {
    std::unique_lock lock(mu);
    if (!listener) return;
    listener->Close();
    cv.wait(lock, [&] { return ended; });
  }
  void End() {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
};

// Accepts connections until the listener closes; a connection that says
// "fail" ends serving with an error.
bootstrap::Starter UnixStarter(std::string socket, std::shared_ptr<Serving> serving) {
  return [socket, serving](const bootstrap::ListenFunc& listen, const bootstrap::ServingErrors& errors,
                           bootstrap::ConnectionCounter& conns) -> Error {
    auto listener = listen("unix", socket);
    if (!listener) return listener.error();
    std::shared_ptr<net::Listener> l(std::move(*listener));
    {
      std::lock_guard lock(serving->mu);
      serving->listener = l;
    }
    auto& counter = conns.Add({{"type", "unix"}});
    std::thread([l, errors, &counter, serving] {
      struct Ended {
        Serving& s;
        ~Ended() { s.End(); }
      } ended{*serving};
      for (;;) {
        auto conn = l->Accept();
        if (!conn) {
          errors->Send(conn.error());
          return;
        }
        counter.Increment();
        const std::string pid = std::to_string(::getpid()) + "\n";
        (void)!::write(conn->get(), pid.data(), pid.size());
        char buf[16] = {};
        const ssize_t n = ::read(conn->get(), buf, sizeof buf - 1);
        if (n > 0 && std::string(buf).starts_with("fail")) {
          errors->Send(NewError("serving failed"));
          return;
        }
      }
    }).detach();
    return Error();
  };
}

int Serve(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string socket = argv[2];
  const Duration grace = std::atoi(argv[3]) * kMillisecond;
  const std::string stop = argv[4];
  const std::string after = argv[5];
  const int watchdog_ms = argc > 6 ? std::atoi(argv[6]) : 0;

  log::SkipReplacingGlobalLoggers(true);
  auto logger = log::Configure(std::make_shared<FdWriter>(2), "json", "info");
  if (!logger) return 2;
  ::prometheus::Registry registry;
  auto& conns = ::prometheus::BuildCounter().Name("ostrel_connections_total").Register(registry);

  if (const char* fail = std::getenv("CHILD_FAIL_SUCCESSOR_FILE");
      fail != nullptr && std::getenv("OSTREL_UPGRADE_HANDOVER") != nullptr && ::access(fail, F_OK) == 0) {
    return 3;
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto boot = bootstrap::NewBootstrap(ctx, *logger, conns);
  if (!boot) {
    Say("new bootstrap: " + boot.error().Message());
    return 3;
  }
  const std::string pid = std::to_string(::getpid());
  (*boot)->BeforeSpawningChild([pid] { Say("before spawn " + pid); });
  (*boot)->AfterFailedUpgrade([pid] { Say("after failed upgrade " + pid); });
  std::thread parent_watch([b = boot->get(), ctx = ctx, pid] {
    if (!b->WaitForParent(ctx)) Say("parent gone " + pid);
  });
  auto serving = std::make_shared<Serving>();
  (*boot)->RegisterStarter(UnixStarter(socket, serving));
  if (Error err = (*boot)->Start()) {
    Say("start: " + err.Message());
    cancel();
    parent_watch.join();
    return 3;
  }
  Say("started");
  if (const char* pause = std::getenv("CHILD_PAUSE_BEFORE_WAIT_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(pause)));
  }

  auto ticker = helper::NewTimerTicker(grace);
  std::latch final_stop(1);
  Error err = (*boot)->Wait(*ticker, [&] {
    // Stops accepting, as a server's graceful stop does.
    serving->Stop();
    if (stop == "hang") final_stop.wait();
  });
  Say("wait returned: " + (err ? err.Message() : std::string("ok")));
  cancel();
  final_stop.count_down();

  if (after == "hang") {
    if (watchdog_ms > 0) bootstrap::startShutdownWatchdogAfter(*logger, watchdog_ms * kMillisecond);
    HangingInTheFinalStop();
  }
  parent_watch.join();
  boot->reset();
  return 0;
}

int Dump() {
  // Never destroyed: the waiting thread uses them to the end.
  auto* mu = new std::mutex();
  auto* cv = new std::condition_variable();
  auto* waiting = new bool(false);
  std::thread(WaitingForTheDump, mu, cv, waiting).detach();
  {
    std::unique_lock lock(*mu);
    cv->wait(lock, [&] { return *waiting; });
  }
  // Let it settle in its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto dump = DumpTasks();
  if (!dump) {
    Say("dump failed: " + dump.error().Message());
    return 1;
  }
  std::fputs(dump->c_str(), stdout);
  return 0;
}

}  // namespace

void HangingInTheFinalStop() { Forever(); }

void WaitingForTheDump(std::mutex* mu, std::condition_variable* cv, bool* waiting) {
  std::unique_lock lock(*mu);
  *waiting = true;
  cv->notify_all();
  for (;;) cv->wait(lock);
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return Serve(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "dump") == 0) return Dump();
  return 2;
}
