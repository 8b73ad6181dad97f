/*
 * Runs Chan and Select through buffered, unbuffered, closed and cancelled use, with real threads
 * where one side has to block. Short sleeps give the other thread time to reach its wait. A check
 * that nothing has happened yet depends on that time, while the final results hold in either
 * order. Threads are joined before the locals they capture go away, so a lost wake-up shows as a
 * hang rather than a failed check.
 */
#include "internal/base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, BufferedIsFifoAndBounded) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.Cap(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(ch.TrySend(i));
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Len(), 3u);
  EXPECT_EQ(ch.TryRecv(), 1);
  // TryRecv left 2 and 3 in the three slots, so this Send finds room and returns at once; with the
  // queue still full it would block this thread forever.
  EXPECT_TRUE(ch.Send(4));
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), 4);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, CloseDrainsThenEnds) {
  Chan<std::string> ch(4);
  ASSERT_TRUE(ch.Send("a"));
  ASSERT_TRUE(ch.Send("b"));
  ch.Close();
  // Only two of four slots are taken, so the refusals come from the close and not from a full
  // queue.
  EXPECT_FALSE(ch.Send("c"));
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.Send(Context(), "c"), ErrChanClosed);
  EXPECT_EQ(ch.Recv(), "a");
  // With a context there are two layers: the outer result fails only when the context ends first,
  // and the inner optional is empty once the channel is closed and drained.
  auto b = ch.Recv(Context());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, "b");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  auto end = ch.Recv(Context());
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, std::nullopt);
}

TEST(ChanTest, CloseWakesBlockedReceivers) {
  Chan<int> ch(1);
  std::vector<std::thread> receivers;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    receivers.emplace_back([&] {
      if (!ch.Recv()) ++ended;
    });
  }
  // Gives the receivers time to block. One that comes late finds the channel closed and also gets
  // nullopt, so the count is 3 either way.
  std::this_thread::sleep_for(10ms);
  ch.Close();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(ended.load(), 3);
}

TEST(ChanTest, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.Send(std::make_unique<int>(7)));
  auto v = ch.Recv();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 7);
}

TEST(ChanTest, UnbufferedSendWaitsForTheReceiver) {
  Chan<int> ch;
  EXPECT_EQ(ch.Cap(), 0u);
  // Nobody receives: nothing can be sent without blocking.
  EXPECT_FALSE(ch.TrySend(1));

  // Set only after Send has returned, so false means the sender is still inside it.
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(1);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());  // still waiting for the hand-over
  EXPECT_EQ(ch.Recv(), 1);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChanTest, UnbufferedKeepsOrderAcrossSenders) {
  Chan<int> ch;
  constexpr int kPerSender = 50;
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s) {
    senders.emplace_back([&, s] {
      // The value holds sender and sequence: sender 2 at step 7 sends 2007, which splits back into
      // 2 and 7. This works while kPerSender stays at or below 1000.
      for (int i = 0; i < kPerSender; ++i) ch.Send(s * 1000 + i);
    });
  }
  // Starts at -1 so that sequence number 0 passes the strict comparison.
  int last[3] = {-1, -1, -1};
  for (int n = 0; n < 3 * kPerSender; ++n) {
    auto v = ch.Recv();
    ASSERT_TRUE(v);
    const int s = *v / 1000;
    EXPECT_GT(*v % 1000, last[s]);  // each sender's values arrive in order
    last[s] = *v % 1000;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

// TrySend has to count its value as sent. After the first hand-over both counters are 1, so the
// next Send waits for receipt number 2; had TrySend not counted, that Send would wait for number 1
// and return at once.
TEST(ChanTest, UnbufferedSendAfterTrySendStillWaits) {
  Chan<int> ch;
  // A receiver is waiting: TrySend hands the value over.
  std::thread receiver([&] { EXPECT_EQ(ch.Recv(), 1); });
  while (!ch.TrySend(1)) std::this_thread::sleep_for(1ms);
  receiver.join();

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(2);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 2);
  sender.join();
}

TEST(ChanTest, RecvEndsWithTheContext) {
  Chan<int> ch(1);
  auto [done, cancel] = WithCancel(Context());
  cancel();
  auto r = ch.Recv(done);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrCanceled);

  auto [timed, cancel_timed] = WithTimeout(Context(), 20 * kMillisecond);
  auto t = Chan<int>().Recv(timed);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), ErrDeadlineExceeded);
}

TEST(ChanTest, SendEndsWithTheContext) {
  // A full buffered channel.
  Chan<int> full(1);
  ASSERT_TRUE(full.Send(1));
  auto [ctx, cancel] = WithTimeout(Context(), 20 * kMillisecond);
  EXPECT_EQ(full.Send(ctx, 2), ErrDeadlineExceeded);
  EXPECT_EQ(full.Len(), 1u);

  // An unbuffered channel that nobody receives from: the value is taken
  // back, and a later receiver does not see it.
  Chan<int> unbuffered;
  auto [ctx2, cancel2] = WithTimeout(Context(), 20 * kMillisecond);
  EXPECT_EQ(unbuffered.Send(ctx2, 3), ErrDeadlineExceeded);
  EXPECT_EQ(unbuffered.TryRecv(), std::nullopt);
  // The withdrawn value also gave back its number, so this Send waits for receipt 1. Otherwise it
  // would wait for a second receipt that never comes, and join would hang.
  std::thread sender([&] { unbuffered.Send(4); });
  EXPECT_EQ(unbuffered.Recv(), 4);
  sender.join();
}

TEST(ChanTest, SelectTakesWhatArrivesOnAnyChannel) {
  Chan<int> numbers(1);
  Chan<std::string> words(1);
  std::string got;
  // Builds fresh cases for each call, so every Select registers its own watches and drops them on
  // return.
  auto select = [&] {
    return Select({RecvCase(numbers, [&](int n) { got = std::to_string(n); }),
                   RecvCase(words, [&](std::string w) { got = std::move(w); })});
  };

  // Ready before the wait: the first ready case in order wins, and only it
  // takes a value.
  ASSERT_TRUE(numbers.Send(1));
  ASSERT_TRUE(words.Send("one"));
  EXPECT_EQ(select(), 0u);
  EXPECT_EQ(got, "1");
  EXPECT_EQ(select(), 1u);
  EXPECT_EQ(got, "one");

  // Arriving while it waits, by TrySend and by Send.
  std::thread later([&] {
    // Lets Select find both channels empty and go to sleep, so that the watch has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    words.TrySend("two");
  });
  EXPECT_EQ(select(), 1u);
  EXPECT_EQ(got, "two");
  later.join();
  std::thread sender([&] { numbers.Send(3); });
  EXPECT_EQ(select(), 0u);
  EXPECT_EQ(got, "3");
  sender.join();
}

}  // namespace
}  // namespace ostrel
