/*
 * Runs the real ps through Exec, on the test's own process and on a pid expected not to exist.
 */
#include "internal/ps/ps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "internal/base/exec.h"

namespace ostrel::ps {
namespace {

TEST(ExecTest, AsksAboutOneProcess) {
  // The "=" leaves the column header empty, so only the value is printed.
  auto comm = Exec(::getpid(), "comm=");
  ASSERT_TRUE(comm) << comm.error().Message();
  // The test binary must bear this name.
  EXPECT_EQ(*comm, "ostrel_ps_test");
  auto pid = Exec(::getpid(), "pid=");
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, std::to_string(::getpid()));
}

TEST(ExecTest, NoSuchProcessIsAnExitError) {
  auto out = Exec(INT_MAX, "comm=");
  ASSERT_FALSE(out);
  EXPECT_NE(As<exec::ExitError>(out.error()), nullptr) << out.error().Message();
}

}  // namespace
}  // namespace ostrel::ps
