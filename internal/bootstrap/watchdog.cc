/*
 * Logs what a process is stuck on when its shutdown takes too long. A detached thread sleeps for
 * the delay, takes a text dump of the tasks, splits it into blocks at blank lines and reads state
 * and waiting time from the block headers. A summary by state is logged first, then the tasks most
 * likely to block, with shortened stacks. It only reports and does not end the process.
 */
#include "internal/bootstrap/watchdog.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/base/taskdump.h"
#include "internal/base/value.h"

namespace ostrel::bootstrap {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Twice the grace period but at least 30 seconds: 10 s gives 30 s, 60 s gives 120 s. A regular
// grace period thus ends well before the report.
Duration shutdownWatchdogDelay(Duration grace_timeout) { return std::max(grace_timeout * 2, 30 * kSecond); }

void StartShutdownWatchdog(const log::Logger& logger, Duration grace_timeout) {
  startShutdownWatchdogAfter(logger, shutdownWatchdogDelay(grace_timeout));
}

// The thread holds its own copies of the logger and the delay, since it outlives this call. It
// cannot be cancelled once started.
void startShutdownWatchdogAfter(const log::Logger& logger, Duration delay) {
  // Nothing waits for the timer: when the process exits first, it never
  // fires.
  std::thread([logger, delay] {
    std::this_thread::sleep_for(delay.ToChrono());
    reportShutdownStall(logger, delay);
  }).detach();
}

void reportShutdownStall(const log::Logger& logger, Duration delay, const TaskDumper& dump) {
  // Logged before the dump is taken, so the stall is on record even if the dump fails.
  logger.WithField("shutdown_timeout", delay.String())
      .Error("[shutdown] shutdown exceeded timeout; capturing goroutine dump");
  // An empty dump function selects the real dump of this process.
  Result<std::string> text = dump ? dump() : DumpTasks();
  if (!text) {
    logger.WithError(text.error()).Error("[shutdown] failed to capture goroutine dump");
    return;
  }
  const StalledGoroutines stalled = extractStalledGoroutines(*text, kMaxReportedGoroutines, kMaxReportedFrames);
  Value::Record states;
  for (const auto& [state, n] : stalled.states) states.emplace_back(state, n);
  logger.WithFields({{"total_goroutines", stalled.total}, {"states", Value(std::move(states))}})
      .Error("[shutdown] goroutine summary");
  for (const reportedGoroutine& g : stalled.reported) {
    logger
        .WithFields({{"goroutine_id", g.id}, {"state", g.state}, {"blocked_minutes", g.minutes}, {"stack", g.stack}})
        .Error("[shutdown] goroutine likely blocking shutdown");
  }
}

StalledGoroutines extractStalledGoroutines(std::string_view dump, int max_stacks, int max_frames) {
  // From "goroutine 7 [select, 12 minutes]:" it takes 7, "select" and 12. Without a minutes part
  // the third group stays empty and the time counts as 0.
  static const RE2 header(R"(^goroutine (\d+) \[([^,\]]+)(?:, (\d+) minutes)?)");
  StalledGoroutines out;
  const std::vector<std::string> blocks = splitGoroutineBlocks(dump);
  out.total = blocks.size();
  for (const std::string& block : blocks) {
    int64_t id = 0;
    std::string state = "unknown";
    int64_t minutes = 0;
    std::string id_text, minutes_text;
    if (RE2::PartialMatch(block, header, &id_text, &state, &minutes_text)) {
      id = std::strtoll(id_text.c_str(), nullptr, 10);
      if (!minutes_text.empty()) minutes = std::strtoll(minutes_text.c_str(), nullptr, 10);
    } else {
      // A block without a readable header is still counted, and is reported below with id 0.
      state = "unknown";
    }
    ++out.states[state];
    // Goroutine 1 is reported in any state; the others only when they are neither running nor
    // runnable, that is, when they wait for something.
    if (id == 1 || (state != "running" && state != "runnable")) {
      out.reported.push_back(reportedGoroutine{id, state, minutes, trimStack(block, max_frames)});
    }
  }
  // Goroutine 1 comes first, then the longest wait; equal waits keep the order of the dump. Ids 5
  // (3 minutes), 1 (0) and 9 (8) become 1, 9, 5. Sorting must precede the cut below, which drops
  // the tail.
  std::stable_sort(out.reported.begin(), out.reported.end(),
                   [](const reportedGoroutine& a, const reportedGoroutine& b) {
                     if ((a.id == 1) != (b.id == 1)) return a.id == 1;
                     return a.minutes > b.minutes;
                   });
  if (out.reported.size() > static_cast<size_t>(std::max(max_stacks, 0))) out.reported.resize(max_stacks);
  return out;
}

std::vector<std::string> splitGoroutineBlocks(std::string_view dump) {
  std::vector<std::string> blocks;
  for (;;) {
    const size_t sep = dump.find("\n\n");
    const std::string_view piece = TrimSpace(dump.substr(0, sep));
    // Pieces that are blank after trimming are dropped, so extra blank lines do not raise the
    // total.
    if (!piece.empty()) blocks.emplace_back(piece);
    if (sep == std::string_view::npos) break;
    dump.remove_prefix(sep + 2);
  }
  return blocks;
}

std::string trimStack(std::string_view block, int max_frames) {
  std::string_view rest = block;
  while (rest.ends_with('\n')) rest.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (;;) {
    const size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // One header line plus two lines per frame, the function and its source position. With
  // max_frames 2, a block of seven lines keeps five and gets the truncation mark.
  const size_t keep = static_cast<size_t>(max_frames) * 2 + 1;
  if (lines.size() <= keep) return std::string(block);
  std::string out;
  for (size_t i = 0; i < keep; ++i) {
    out.append(lines[i]);
    out += '\n';
  }
  out += "\t...[stack truncated]";
  return out;
}

}  // namespace ostrel::bootstrap
