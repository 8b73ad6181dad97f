/*
 * Tests dial against a stub server and against a socket path with no listener, to tell the time
 * allowed for connecting from the time a call may take.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/common/commontest/stub.h"
#include "internal/cli/ostrel/subcommands.h"
#include "internal/testhelper/fs.h"
#include "repository.ostrel.h"

namespace ostrel::cli {
namespace {

// The timeout bounds the connecting, and only that: a call that takes
// longer than it still completes.
TEST(DialTest, TimeoutBoundsTheDialOnly) {
  commontest::StubServer stub("secret");
  // At 800 ms the reply takes four times the 200 ms dial timeout, so the call would fail if the
  // timeout covered it.
  stub.bundleDelay = 800 * kMillisecond;
  auto conn = dial(Context::Background(), stub.address(), "secret", 200 * kMillisecond, {});
  ASSERT_TRUE(conn) << conn.error().Message();
  auto resp = RepositoryServiceClient(*conn).GenerateBundleURI(Context::Background(), GenerateBundleURIRequest());
  EXPECT_TRUE(resp) << resp.error().Message();

  testhelper::TempDir dir;
  const std::string nowhere = "unix:" + dir.Join("nobody.sock");
  const TimePoint begin = Clock::now();
  conn = dial(Context::Background(), nowhere, "", 300 * kMillisecond, {});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "connect to " + nowhere + ": context deadline exceeded");
  // Leaves slow machines ample room above 300 ms, yet fails if dial ignores its timeout.
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));
}

}  // namespace
}  // namespace ostrel::cli
