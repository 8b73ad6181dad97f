// The shutdown watchdog: once the server has begun its final stop, a timer
// that, should the process still be alive long after, writes a diagnosis
// into the log: how many threads there are in which state, and the stacks of
// those most likely to hold the stop up. It only reports; it never ends the
// process.
//
// Thread safety: the report runs on the timer's own thread and only writes
// log lines; the parsing functions are pure.
#ifndef OSTREL_INTERNAL_BOOTSTRAP_WATCHDOG_H_
#define OSTREL_INTERNAL_BOOTSTRAP_WATCHDOG_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/log/logger.h"

namespace ostrel::bootstrap {

inline constexpr int kMaxReportedGoroutines = 50;
inline constexpr int kMaxReportedFrames = 16;

// One thread chosen for the report.
struct reportedGoroutine {
  int64_t id = 0;       // 0 when the block's header could not be read
  std::string state;    // "unknown" then
  int64_t minutes = 0;  // how long it has waited, when the dump says
  std::string stack;    // its block, possibly shortened

  friend bool operator==(const reportedGoroutine&, const reportedGoroutine&) = default;
};

struct StalledGoroutines {
  size_t total = 0;                     // blocks in the dump
  std::map<std::string, int> states;    // blocks per state
  std::vector<reportedGoroutine> reported;
};

// The delay after which the watchdog reports: twice the grace timeout, at
// least 30 seconds.
Duration shutdownWatchdogDelay(Duration grace_timeout);

// Arms the watchdog once: after shutdownWatchdogDelay(grace_timeout), a
// timer thread calls reportShutdownStall. Nothing disarms it.
void StartShutdownWatchdog(const log::Logger& logger, Duration grace_timeout);
// The same with the delay given outright.
void startShutdownWatchdogAfter(const log::Logger& logger, Duration delay);

using TaskDumper = std::function<Result<std::string>()>;

// Writes the report, at error level: the timeout, the summary of the dump
// `dump` takes (by default every thread of the process) and each reported
// thread with its stack.
void reportShutdownStall(const log::Logger& logger, Duration delay, const TaskDumper& dump = nullptr);

// Reads the dump's blocks: the main thread (ID 1) and every thread that is
// neither running nor runnable are reported, the main one first, then by
// minutes waited, most first (ties in dump order), at most max_stacks of
// them, each shortened to max_frames frames.
StalledGoroutines extractStalledGoroutines(std::string_view dump, int max_stacks, int max_frames);

// The dump cut at every blank line, each piece trimmed, empty ones dropped.
std::vector<std::string> splitGoroutineBlocks(std::string_view dump);

// The block unchanged when it holds at most the header and max_frames
// frames (two lines each); else those lines and a line "\t...[stack truncated]".
std::string trimStack(std::string_view block, int max_frames);

}  // namespace ostrel::bootstrap

#endif  // OSTREL_INTERNAL_BOOTSTRAP_WATCHDOG_H_
