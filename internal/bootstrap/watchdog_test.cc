/*
 * Checks the watchdog's parsing and report without a timer or real threads: hand-made dump text
 * goes in, and the returned structures or captured log records are compared. Block builds the dump
 * pieces that the trimming, selection and report tests share. The tests go from the delay and the
 * two text helpers to the selection built on dumps, and end with the log lines, for which the
 * dumper is replaced by a lambda. No case arms the timer itself.
 */
#include "internal/bootstrap/watchdog.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/testhelper/log.h"

namespace ostrel::bootstrap {
namespace {

// A block with a header and `frames` frames of two lines each.
std::string Block(std::string_view header, int frames) {
  // Gives 1 + 2 * frames lines and no newline at the end, so two blocks need "\n\n" between them
  // and a block compares equal to its trimmed form.
  std::string out(header);
  for (int i = 0; i < frames; ++i) out += Sprintf("\nframe%d()\n\t/src/file.cc:%d", i, i);
  return out;
}

TEST(WatchdogTest, DelayIsTwiceTheGraceTimeoutAndAtLeastHalfAMinute) {
  // Twice 10 s is only 20 s, so the floor of 30 s applies here, as it does for a zero timeout; one
  // minute is already past it and is simply doubled.
  EXPECT_EQ(shutdownWatchdogDelay(10 * kSecond), 30 * kSecond);
  EXPECT_EQ(shutdownWatchdogDelay(kMinute), 2 * kMinute);
  EXPECT_EQ(shutdownWatchdogDelay(20 * kMinute), 40 * kMinute);
  EXPECT_EQ(shutdownWatchdogDelay(Duration()), 30 * kSecond);
}

TEST(WatchdogTest, SplitsBlocksAtBlankLines) {
  // The line holding only two spaces has to count as blank; otherwise it would come out as a piece
  // of its own between the two blocks.
  EXPECT_EQ(splitGoroutineBlocks("\n\ngoroutine 1 [running]:\nmain()\n\n\n\n  \n\ngoroutine 2 [select]:\nf()\n\n"),
            (std::vector<std::string>{"goroutine 1 [running]:\nmain()", "goroutine 2 [select]:\nf()"}));
  EXPECT_TRUE(splitGoroutineBlocks("\n\n \n").empty());
}

TEST(WatchdogTest, TrimsStacksBeyondTheFrameLimit) {
  const std::string whole = Block("goroutine 3 [select]:", 16);  // 33 lines
  EXPECT_EQ(trimStack(whole, 16), whole);
  // Newlines at the end do not count as frames: the text still fits the limit of 16 and comes back
  // with them, not trimmed.
  EXPECT_EQ(trimStack(whole + "\n\n", 16), whole + "\n\n");
  const std::string longer = Block("goroutine 3 [select]:", 17);  // 35 lines
  // Of the 35 lines the first 33 stay, the header and 16 frames, followed by the marker line.
  EXPECT_EQ(trimStack(longer, 16), whole + "\n\t...[stack truncated]");
}

TEST(WatchdogTest, ReportsTheMainThreadThenTheLongestWaiting) {
  std::string dump = Block("goroutine 9 [running]:", 1) + "\n\n" +                 // never reported
                     Block("goroutine 7 [IO wait, 12 minutes]:", 2) + "\n\n" +     //
                     Block("goroutine 1 [running]:", 1) + "\n\n" +                 // the main thread, first
                     Block("goroutine 8 [runnable]:", 1) + "\n\n" +                // never reported
                     "something unreadable\n\n" +                                  //
                     Block("goroutine 5 [chan receive]:", 1) + "\n\n" +            //
                     Block("goroutine 6 [semacquire, 3 minutes]:", 1) + "\n\n" +   //
                     Block("goroutine 4 [chan receive]:", 40);
  const StalledGoroutines got = extractStalledGoroutines(dump, 50, 16);
  EXPECT_EQ(got.total, 8u);
  // The counts cover blocks that are not reported too: "running" is 2 from goroutines 9 and 1,
  // though only the main one is listed.
  EXPECT_EQ(got.states, (std::map<std::string, int>{{"IO wait", 1},
                                                    {"chan receive", 2},
                                                    {"runnable", 1},
                                                    {"running", 2},
                                                    {"semacquire", 1},
                                                    {"unknown", 1}}));
  std::vector<std::tuple<int64_t, std::string, int64_t>> order;
  for (const auto& g : got.reported) order.emplace_back(g.id, g.state, g.minutes);
  // After the main thread come 12 and 3 minutes, then the three blocks with no waiting time, which
  // keep their dump order: the unreadable one, 5 and 4.
  EXPECT_EQ(order, (std::vector<std::tuple<int64_t, std::string, int64_t>>{{1, "running", 0},
                                                                          {7, "IO wait", 12},
                                                                          {6, "semacquire", 3},
                                                                          {0, "unknown", 0},
                                                                          {5, "chan receive", 0},
                                                                          {4, "chan receive", 0}}));
  EXPECT_TRUE(got.reported.back().stack.ends_with("\n\t...[stack truncated]"));
  EXPECT_EQ(got.reported[3].stack, "something unreadable");
}

TEST(WatchdogTest, ReportsAtMostTheLimitButCountsEveryBlock) {
  std::string dump;
  // IDs start at 2, so no main thread takes one of the 50 places, and i % 70 spreads the waits
  // over 0 to 69 minutes out of order.
  for (int i = 2; i < 202; ++i) dump += Block(Sprintf("goroutine %d [select, %d minutes]:", i, i % 70), 1) + "\n\n";
  const StalledGoroutines got = extractStalledGoroutines(dump, 50, 16);
  EXPECT_EQ(got.total, 200u);
  EXPECT_EQ(got.states.at("select"), 200);
  ASSERT_EQ(got.reported.size(), 50u);
  EXPECT_EQ(got.reported.front().minutes, 69);
  // 69 to 62 twice each, 61 to 51 three times each, then one of the 50s.
  EXPECT_EQ(got.reported.back().minutes, 50);
  for (size_t i = 1; i < got.reported.size(); ++i) {
    EXPECT_GE(got.reported[i - 1].minutes, got.reported[i].minutes);
  }
}

TEST(WatchdogTest, ReportWritesTheSummaryAndEachStack) {
  auto capture = testhelper::LogCapture::New();
  const std::string dump = Block("goroutine 1 [chan receive, 2 minutes]:", 1) + "\n\n" +
                           Block("goroutine 2 [running]:", 1);
  reportShutdownStall(capture->Logger(), 2 * kMinute, [&] { return Result<std::string>(dump); });
  const auto records = capture->Records();
  // One record for the timeout, one for the summary and one for goroutine 1; goroutine 2 is
  // running, so it appears in the states alone.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["msg"], "[shutdown] shutdown exceeded timeout; capturing goroutine dump");
  EXPECT_EQ(records[0]["shutdown_timeout"], "2m0s");
  EXPECT_EQ(records[1]["msg"], "[shutdown] goroutine summary");
  EXPECT_EQ(records[1]["total_goroutines"], 2);
  EXPECT_EQ(records[1]["states"], (nlohmann::json{{"chan receive", 1}, {"running", 1}}));
  EXPECT_EQ(records[2]["msg"], "[shutdown] goroutine likely blocking shutdown");
  EXPECT_EQ(records[2]["goroutine_id"], 1);
  EXPECT_EQ(records[2]["state"], "chan receive");
  EXPECT_EQ(records[2]["blocked_minutes"], 2);
  EXPECT_EQ(records[2]["stack"], Block("goroutine 1 [chan receive, 2 minutes]:", 1));
  for (const auto& r : records) EXPECT_EQ(r["level"], "error");

  auto failed = testhelper::LogCapture::New();
  // When the dump fails, the timeout line has still been written, and the error takes the place of
  // the summary and the stacks.
  reportShutdownStall(failed->Logger(), 30 * kSecond,
                      [] { return Result<std::string>(std::unexpected(NewError("no threads"))); });
  const auto lines = failed->Records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["msg"], "[shutdown] failed to capture goroutine dump");
  EXPECT_EQ(lines[1]["error"], "no threads");
}

}  // namespace
}  // namespace ostrel::bootstrap
