/*
 * Exercises Start over real loopback sockets: with no listener, with one closed beforehand, and
 * while serving. ServingTest runs Start in a thread of its own, sends requests to it, and ends it
 * by closing the listener. The default registry lasts for the whole process, so metrics carry over
 * from one test to the next.
 */
#include "corvik/monitoring/monitoring.h"

#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/format.h"

namespace ostrel::monitoring {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(StartTest, WithoutListenerReturnsAtOnce) {
  unsetenv("WENDEX_CONTINUOUS_PROFILING");
  EXPECT_FALSE(Start());
  // Start returns before it registers the gauge, so these labels cannot clash with the different
  // set that ServingTest registers in the same process.
  EXPECT_FALSE(Start({WithBuildExtraLabels({{"git_version", "2.47.0"}})}));
}

TEST(StartTest, ListenerFailureIsReturned) {
  auto listener = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  std::shared_ptr<net::Listener> shared = std::move(*listener);
  // The failure may show up when the descriptor is duplicated or when serving begins. Both
  // messages start with "serve on" and the address, so the test checks only that prefix.
  shared->Close();
  const Error err = Start({WithListener(shared)});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("serve on 127.0.0.1:"));
}

class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("WENDEX_CONTINUOUS_PROFILING");
    auto listener = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(listener.has_value()) << listener.error().Message();
    // The socket already listens before the thread starts, so an early request waits in its queue
    // instead of being refused.
    listener_ = std::move(*listener);
    const std::string addr = listener_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    serving_ = std::thread([this] {
      served_ = Start({WithListener(listener_), WithBuildExtraLabels({{"git_version", "2.47.0"}}),
                       WithBuildInformation({.toolchain_version = "g++ 12.2.0",
                                             .module_path = "ostrel",
                                             .module_version = "1.2.3"})});
    });
  }

  void TearDown() override {
    // Closing has to precede the join, since Start blocks until then. Reading served_ after the
    // join avoids a race with the serving thread.
    listener_->Close();
    serving_.join();
    EXPECT_TRUE(served_) << "Start returns when its listener is closed";
  }

  httplib::Result Get(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    return client.Get(path);
  }

  std::shared_ptr<net::Listener> listener_;
  int port_ = 0;
  std::thread serving_;
  Error served_;
};

TEST_F(ServingTest, MetricsShowTheBuildInformation) {
  auto first = Get("/metrics");
  ASSERT_TRUE(first) << httplib::to_string(first.error());
  EXPECT_EQ(first->status, 200);
  EXPECT_THAT(first->get_header_value("Content-Type"), StartsWith("text/plain; version=0.0.4"));
  EXPECT_THAT(first->body, HasSubstr("# HELP wendex_build_info Current build info for this Wendex Service\n"));
  // The labels come out sorted by name, and no version-control labels appear because the fixture
  // leaves those fields unset.
  EXPECT_THAT(first->body, HasSubstr("wendex_build_info{compiler_version=\"g++ 12.2.0\",git_version=\"2.47.0\","
                                     "module_path=\"ostrel\",module_version=\"1.2.3\"} 1\n"));

  // The counter rises after a body is built, so this body shows just the first scrape. The exact 1
  // relies on no other test in the process requesting "/metrics".
  auto second = Get("/metrics");
  ASSERT_TRUE(second);
  EXPECT_THAT(second->body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"));
}

TEST_F(ServingTest, ProfilingEndpoints) {
  // The main thread's ID equals the process ID, which the threads case looks for. In the first
  // symbol case "0x0" and "junk" are skipped, leaving only malloc.
  const struct {
    std::string path;
    int status;
    std::string contains;
  } cases[] = {
      {"/debug/pprof/", 200, "profile  CPU time per thread"},
      {"/debug/pprof/cmdline", 200, "ostrel_corvik_monitoring_test"},
      {"/debug/pprof/profile?seconds=1", 200, "CPU time per thread over 1s\n"},
      {"/debug/pprof/trace?seconds=0.05", 200, "thread states over 0.05s"},
      {"/debug/pprof/threads", 200, Sprintf("%d\t", ::getpid())},
      {"/debug/pprof/memory", 200, "heap_in_use_bytes "},
      {Sprintf("/debug/pprof/symbol?%#x+0x0+junk", reinterpret_cast<uintptr_t>(&::malloc)), 200,
       Sprintf("num_symbols: 1\n%#x malloc\n", reinterpret_cast<uintptr_t>(&::malloc))},
      {"/debug/pprof/symbol", 200, "num_symbols: 1\n"},
      {"/debug/pprof/heap", 404, "Unknown profile"},
  };
  for (const auto& c : cases) {
    auto res = Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_THAT(res->body, HasSubstr(c.contains)) << c.path;
  }
}

}  // namespace
}  // namespace ostrel::monitoring
