#include "internal/git/gitpipe/pipeline.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::gitpipe {
namespace {

TEST(RevisionResultTest, IsBlob) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"100644", true}, {"100755", true}, {"120000", true}, {"040000", false}, {"160000", false},
      {"", false},      {"abc", false},   {"0", false},     {"+100644", false}, {"77777777777", false},
  };
  for (const auto& [mode, blob] : cases) {
    RevisionResult r;
    r.Mode = mode;
    EXPECT_EQ(r.IsBlob(), blob) << mode;
  }
}

// A producer on another thread hands results over one at a time; the
// consumer sees them in order, then the end; once its context has ended it
// sees the context's error although results wait, and the producer is told
// to stop.
TEST(RevisionIteratorTest, OverAQueueFedByAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  auto results = std::make_shared<Chan<RevisionResult>>();
  std::thread producer([&, ctx = ctx] {
    for (int i = 0; i < 3; ++i) {
      RevisionResult r;
      r.OID = git::ObjectID(std::to_string(i));
      r.Trailers = "t" + std::to_string(i);
      if (sendRevisionResult(ctx, *results, r)) return;
    }
    results->Close();
  });
  auto it = NewRevisionIterator(ctx, results);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(it->Next());
    EXPECT_EQ(it->ObjectID().String(), std::to_string(i));
    EXPECT_EQ(dynamic_cast<trailerCarrier&>(*it).Trailers(), "t" + std::to_string(i));
  }
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Err());
  producer.join();

  auto waiting = std::make_shared<Chan<RevisionResult>>(1);
  ASSERT_TRUE(waiting->Send(RevisionResult{}));
  auto cancelled = NewRevisionIterator(ctx, waiting);
  cancel();
  EXPECT_FALSE(cancelled->Next());
  EXPECT_TRUE(Is(cancelled->Err(), ErrCanceled));
  EXPECT_TRUE(sendRevisionResult(ctx, *waiting, RevisionResult{}));

  // An error result ends the stream.
  auto failing = std::make_shared<Chan<RevisionResult>>(2);
  RevisionResult failure;
  failure.err = NewError("boom");
  ASSERT_TRUE(failing->Send(failure));
  ASSERT_TRUE(failing->Send(RevisionResult{}));
  auto failed = NewRevisionIterator(WithCancel(Context()).first, failing);
  EXPECT_FALSE(failed->Next());
  EXPECT_FALSE(failed->Next());
  EXPECT_EQ(failed->Err().Message(), "boom");
}

}  // namespace
}  // namespace ostrel::gitpipe
