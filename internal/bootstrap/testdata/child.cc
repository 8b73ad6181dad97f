// A small server process that the bootstrap tests start and signal, so that
// no signal ever reaches the test runner itself.
//
//   child serve <socket> <grace-ms> <stop> <after> [<watchdog-ms>]
//     Serves <socket> through the bootstrap, prints "started", waits, prints
//     "wait returned: <error or ok>", then either exits (after = "exit") or
//     hangs in its final stop (after = "hang"), with the watchdog armed at
//     <watchdog-ms> when given. <stop> is the graceful stop action: "quick"
//     returns at once, "hang" never returns. A client that writes "fail"
//     ends serving with the error "serving failed".
//     With CHILD_PAUSE_BEFORE_WAIT_MS set, it pauses that long before it
//     waits.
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

// Accepts connections until the listener closes; a connection that says
// "fail" ends serving with an error.
bootstrap::Starter UnixStarter(std::string socket) {
  return [socket](const bootstrap::ListenFunc& listen, const bootstrap::ServingErrors& errors,
                  bootstrap::ConnectionCounter& conns) -> Error {
    auto listener = listen("unix", socket);
    if (!listener) return listener.error();
    std::shared_ptr<net::Listener> l(std::move(*listener));
    auto& counter = conns.Add({{"type", "unix"}});
    std::thread([l, errors, &counter] {
      for (;;) {
        auto conn = l->Accept();
        if (!conn) {
          errors->Send(conn.error());
          return;
        }
        counter.Increment();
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

  auto boot = bootstrap::NewBootstrap(Context(), *logger, conns);
  if (!boot) {
    Say("new bootstrap: " + boot.error().Message());
    return 3;
  }
  (*boot)->RegisterStarter(UnixStarter(socket));
  if (Error err = (*boot)->Start()) {
    Say("start: " + err.Message());
    return 3;
  }
  Say("started");
  if (const char* pause = std::getenv("CHILD_PAUSE_BEFORE_WAIT_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(pause)));
  }

  auto ticker = helper::NewTimerTicker(grace);
  Error err = (*boot)->Wait(*ticker, [&] {
    if (stop == "hang") Forever();
  });
  Say("wait returned: " + (err ? err.Message() : std::string("ok")));

  if (after == "hang") {
    if (watchdog_ms > 0) bootstrap::startShutdownWatchdogAfter(*logger, watchdog_ms * kMillisecond);
    HangingInTheFinalStop();
  }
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
