/*
 * Drives PingAll with nodes that each show one kind of outcome and checks both the returned
 * addresses and the exact report lines. Fake nodes serve chosen health and storage answers on
 * their own sockets, next to one real server that requires a token. The Lines printer collects the
 * output of the parallel checks, and its Of method separates it again by address, which makes the
 * order of lines predictable. The last test covers TextPrinter alone, with several threads writing
 * at once.
 */
#include "internal/kestrane/nodes/ping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "internal/grpc/health/health.h"
#include "internal/grpc/rpc/server.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/testhelper/rpc.h"
#include "server.ostrel.h"

namespace ostrel::kestrane::nodes {
namespace {

using grpc::health::v1::HealthCheckResponse;

// The defaults describe a served storage, so {"a1"} is enough for a good one, while {"c", true,
// false} is readable but not writable.
struct Status {
  std::string name;
  bool readable = true, writeable = true;
};

// Answers ServerInfo with a fixed list of storage statuses.
class FixedServerInfo final : public ServerServiceServer {
 public:
  explicit FixedServerInfo(std::vector<Status> statuses) : statuses_(std::move(statuses)) {}
  Result<ServerInfoResponse> ServerInfo(const Context&, const ServerInfoRequest&) override {
    ServerInfoResponse resp;
    // Order and repeats are kept as given, which is what lets a test report the same storage
    // twice.
    for (const Status& s : statuses_) {
      auto* st = resp.add_storage_statuses();
      st->set_storage_name(s.name);
      st->set_readable(s.readable);
      st->set_writeable(s.writeable);
    }
    return resp;
  }

 private:
  std::vector<Status> statuses_;
};

// A node on a socket of its own that reports what a real server cannot be
// made to report: a storage twice, a read-only storage, NOT_SERVING.
struct FakeNode {
  explicit FakeNode(std::vector<Status> statuses,
                    HealthCheckResponse::ServingStatus status = HealthCheckResponse::SERVING) {
    // The status is set and both services are registered before the socket server starts, so the
    // first request already finds them.
    health->SetServingStatus("", status);
    grpc::health::v1::RegisterHealthServer(server, health);
    RegisterServerServiceServer(server, std::make_shared<FixedServerInfo>(std::move(statuses)));
    unix = std::make_unique<testhelper::UnixServer>(server);  // starts the server
  }
  std::shared_ptr<health::Server> health = std::make_shared<health::Server>();
  rpc::Server server;
  // Declared after server and therefore destroyed before it.
  std::unique_ptr<testhelper::UnixServer> unix;
  std::string address() const { return unix->address(); }
};

// Print is called from the threads of PingAll, hence the lock. Lines of different addresses may
// interleave, but those of one address come from a single task and keep their order.
class Lines final : public Printer {
 public:
  void Print(const std::string& line) override {
    std::lock_guard lock(mu_);
    lines.push_back(line);
  }
  // The lines of one address, in the order it printed them.
  std::vector<std::string> Of(const std::string& address) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // The closing bracket is part of the prefix, so unix:/a does not also match the lines of
    // unix:/ab.
    const std::string prefix = "[" + address + "]: ";
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    }
    return out;
  }
  std::mutex mu_;
  std::vector<std::string> lines;
};

// Gives an empty list for no error and also for an error that is not a PingError. Sorted, because
// the order of the addresses is not promised.
std::vector<std::string> Unhealthy(const Error& err) {
  const PingError* ping = As<PingError>(err);
  if (ping == nullptr) return {};
  auto out = ping->UnhealthyAddresses;
  std::sort(out.begin(), out.end());
  return out;
}

// What a node prints when it dials and reports SERVING, up to the point where its storages are
// compared.
const std::vector<std::string> kUntilConsistency = {"dialing...", "dialed successfully!", "checking health...",
                                                    "SUCCESS: node is healthy!", "checking consistency..."};

std::vector<std::string> Then(std::vector<std::string> more) {
  auto out = kUntilConsistency;
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

TEST(PingAllTest, ReportsEveryAddress) {
  // The storage "extra" appears in no virtual storage below, so it must leave no trace in the
  // report.
  FakeNode shared({{"a1"}, {"extra"}, {"a2"}});
  FakeNode duplicate({{"b"}, {"b"}});
  FakeNode readOnly({{"c", true, false}});
  FakeNode missing({{"other"}});
  FakeNode notServing({{"e"}}, HealthCheckResponse::NOT_SERVING);
  kestranetest::OstrelNodes real({.count = 1, .token = "secret"});
  const std::string unreachable = "unix:/nonexistent/ostrel.sock";

  config::Config conf;
  // The shared address is listed three times, with a1 in both virtual storages and a2 in one. It
  // must still be checked once, with its storages merged.
  conf.virtual_storages = {
      {.name = "vs1",
       .nodes = {{.storage = "a1", .address = shared.address()},
                 {.storage = "b", .address = duplicate.address()},
                 {.storage = "c", .address = readOnly.address()}}},
      {.name = "vs2",
       .nodes = {{.storage = "a1", .address = shared.address()},
                 {.storage = "a2", .address = shared.address()},
                 {.storage = "d", .address = missing.address()},
                 {.storage = "e", .address = notServing.address()},
                 {.storage = "ostrel-1", .address = real[0].address(), .token = "secret"},
                 {.storage = "u", .address = unreachable}}},
  };

  Lines out;
  const Error err = PingAll(Context(), conf, out, false);
  // The shared and the real node are left out, since they are expected to pass.
  std::vector<std::string> wantUnhealthy = {duplicate.address(), readOnly.address(), missing.address(),
                                            notServing.address(), unreachable};
  std::sort(wantUnhealthy.begin(), wantUnhealthy.end());
  EXPECT_EQ(Unhealthy(err), wantUnhealthy);

  // The storages come in the order the remote reports them, the virtual storages in the order of
  // the configuration.
  EXPECT_EQ(out.Of(shared.address()),
            Then({R"(SUCCESS: confirmed Ostrel storage "a1" in virtual storages [vs1 vs2] is served)",
                  R"(SUCCESS: confirmed Ostrel storage "a2" in virtual storages [vs2] is served)",
                  "SUCCESS: node configuration is consistent!"}));
  // The first b is confirmed and the second is the error. As b was confirmed once, no line says
  // that it was not reported.
  EXPECT_EQ(out.Of(duplicate.address()),
            Then({R"(SUCCESS: confirmed Ostrel storage "b" in virtual storages [vs1] is served)",
                  R"(ERROR: remote has duplicated storage: "b")", "ERROR: consistency check failed"}));
  // One read-only storage gives two errors: it is not served properly, and it therefore never
  // counts as confirmed.
  EXPECT_EQ(out.Of(readOnly.address()),
            Then({R"(ERROR: storage "c" is not readable or writable)",
                  R"(ERROR: configured storage was not reported by remote: "c")", "ERROR: consistency check failed"}));
  EXPECT_EQ(out.Of(missing.address()), Then({R"(ERROR: configured storage was not reported by remote: "d")",
                                             "ERROR: consistency check failed"}));
  // The check ends at the health status, so no consistency lines follow.
  EXPECT_EQ(out.Of(notServing.address()),
            (std::vector<std::string>{"dialing...", "dialed successfully!", "checking health...",
                                      "ERROR: health check did not report serving, instead reported: NOT_SERVING"}));
  // The real server authenticates the token and reports its storage.
  EXPECT_EQ(out.Of(real[0].address()),
            Then({R"(SUCCESS: confirmed Ostrel storage "ostrel-1" in virtual storages [vs2] is served)",
                  "SUCCESS: node configuration is consistent!"}));
  auto unreachableLines = out.Of(unreachable);
  // Dialing succeeds even though the socket does not exist; the fourth line is the failed health
  // request. Only its start is compared, as the rest is the RPC error's own text.
  ASSERT_EQ(unreachableLines.size(), 4u) << ::testing::PrintToString(unreachableLines);
  EXPECT_TRUE(unreachableLines[3].starts_with("ERROR: unable to request health check: ")) << unreachableLines[3];

  // Quiet: the same verdict, nothing printed.
  Lines quiet;
  EXPECT_EQ(Unhealthy(PingAll(Context(), conf, quiet, true)), wantUnhealthy);
  EXPECT_TRUE(quiet.lines.empty());
}

TEST(PingAllTest, AllHealthyAndTheErrorText) {
  FakeNode a({{"a"}}), b({{"b"}});
  config::Config conf;
  conf.virtual_storages = {{.name = "vs",
                            .nodes = {{.storage = "a", .address = a.address()},
                                      {.storage = "b", .address = b.address()}}}};
  Lines out;
  EXPECT_FALSE(PingAll(Context(), conf, out, false));
  EXPECT_EQ(out.Of(a.address()).back(), "SUCCESS: node configuration is consistent!");
  EXPECT_EQ(out.Of(b.address()).back(), "SUCCESS: node configuration is consistent!");

  // The message joins the addresses in the order they were given, without sorting them.
  EXPECT_EQ(Error(PingError({"unix:/a", "tcp://b:1"})).Message(),
            "the following nodes are not healthy: unix:/a, tcp://b:1");
}

TEST(PingAllTest, ADialFailureStopsTheCheck) {
  config::Config conf;
  // Unlike the missing socket above, this address is already refused when the client is created.
  conf.virtual_storages = {{.name = "vs", .nodes = {{.storage = "s", .address = "bogus://host"}}}};
  Lines out;
  EXPECT_EQ(Unhealthy(PingAll(Context(), conf, out, false)), std::vector<std::string>{"bogus://host"});
  auto lines = out.Of("bogus://host");
  // Just "dialing..." and the error: neither the health check nor the consistency check may run
  // afterwards.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[1].starts_with("ERROR: dialing failed: ")) << lines[1];
}

TEST(TextPrinterTest, EachLineWholeWithItsLineFeed) {
  auto buf = std::make_shared<StringWriter>();
  TextPrinter p(buf);
  {
    // The scope joins the writers before the buffer is read.
    std::vector<std::jthread> writers;
    for (int i = 0; i < 8; ++i) {
      writers.emplace_back([&p, i] {
        for (int j = 0; j < 100; ++j) p.Printf("[%s]: %d %s", "addr", i, std::string(200, 'x'));
      });
    }
  }
  const std::string text = buf->str();
  size_t lines = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    // A line without its line feed fails here, including the last one.
    ASSERT_NE(nl, std::string::npos);
    const std::string line = text.substr(pos, nl - pos);
    // Text from another thread inside a line would break its start or its run of 200 x characters,
    // or change the count below.
    EXPECT_TRUE(line.starts_with("[addr]: ") && line.ends_with(std::string(200, 'x'))) << line;
    ++lines;
    pos = nl + 1;
  }
  // 8 writers with 100 lines each.
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace ostrel::kestrane::nodes
