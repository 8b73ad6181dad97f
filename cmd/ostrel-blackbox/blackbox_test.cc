// The prober as operators run it: the real program probing a running server
// through the test bridge, scraped on its metrics listener; and its command
// line.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/format.h"
#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/featureflag/featureflag.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/json_records.h"
#include "internal/testhelper/ostrel/bridged_repo.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "internal/testhelper/ostrel/smarthttp_bridge.h"
#include "internal/testhelper/program.h"
#include "internal/wendex/wendextest/fake.h"

extern char** environ;

namespace ostrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

TEST(BlackboxCommandLineTest, UsageAndVersion) {
  const std::string banner = "ostrel-blackbox, version ";
  testhelper::ProgramRun run = testhelper::RunProgram(OSTREL_BLACKBOX_BIN, {.args = {"-version"}, .env = Environ()});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, ::testing::StartsWith(banner));

  run = testhelper::RunProgram(OSTREL_BLACKBOX_BIN, {.args = {"a.toml", "b.toml"}, .env = Environ()});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr(Sprintf("Usage: %s [OPTIONS] configfile\n", OSTREL_BLACKBOX_BIN)));
  EXPECT_EQ(run.err, "  -version\n    \tPrint version and exit\n");

  run = testhelper::RunProgram(OSTREL_BLACKBOX_BIN, {.env = Environ()});
  EXPECT_EQ(run.status, 1);
  run = testhelper::RunProgram(OSTREL_BLACKBOX_BIN, {.args = {""}, .env = Environ()});
  EXPECT_EQ(run.status, 1);

  run = testhelper::RunProgram(OSTREL_BLACKBOX_BIN, {.args = {"-verbose", "a.toml"}, .env = Environ()});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("flag provided but not defined: -verbose\n"));

  run = testhelper::RunProgram(OSTREL_BLACKBOX_BIN, {.args = {"-h"}, .env = Environ()});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("Usage: "));

  testhelper::TempDir dir;
  run = testhelper::RunProgram(OSTREL_BLACKBOX_BIN, {.args = {dir.Join("missing.toml")}, .env = Environ()});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, ::testing::StartsWith("reading configuration: open "));

  const std::string noLogging =
      dir.Write("c.toml", "prometheus_listen_addr = \"127.0.0.1:0\"\n[[probe]]\nname = \"f\"\nurl = \"http://h/r\"\n");
  run = testhelper::RunProgram(OSTREL_BLACKBOX_BIN, {.args = {noLogging}, .env = Environ()});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, ::testing::StartsWith("configuring logger failed: "));

  const std::string badSleep = dir.Write("d.toml", "prometheus_listen_addr = \"x\"\nsleep = -1\n");
  run = testhelper::RunProgram(OSTREL_BLACKBOX_BIN, {.args = {badSleep}, .env = Environ()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "reading configuration: sleep time is less than 0");

  // The metrics address is taken: the prober cannot serve and ends.
  auto taken = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string busy = dir.Write("e.toml", Sprintf(R"(prometheus_listen_addr = "%s"
[logging]
format = "json"
level = "info"
[[probe]]
name = "f"
url = "http://127.0.0.1:1/r"
)",
                                                         (*taken)->Addr()));
  run = testhelper::RunProgram(OSTREL_BLACKBOX_BIN, {.args = {busy}, .env = Environ()});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr(R"("msg":"blackbox probe failed")"));
}

// The records of a JSON log file.
std::vector<Json> Records(const std::string& path) { return testhelper::JSONRecords(testhelper::ReadFile(path)); }

// The records of msg for probe in the log file, waiting up to a minute
// until there are n.
std::vector<Json> WaitFor(const std::string& path, const std::string& msg, const std::string& probe, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<Json> found;
  do {
    found.clear();
    for (const Json& r : Records(path)) {
      if (r.value("msg", "") == msg && r.value("probe", "") == probe) found.push_back(r);
    }
    if (found.size() >= n) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  ADD_FAILURE() << "fewer than " << n << " records " << msg << " of " << probe << ":\n" << testhelper::ReadFile(path);
  return found;
}

// The gauge's value for probe on the metrics page at addr; NaN when absent.
double Gauge(const std::string& addr, const std::string& name, const std::string& probe) {
  const size_t colon = addr.rfind(':');
  httplib::Client client(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)));
  auto res = client.Get("/metrics");
  if (!res) return NAN;
  const std::string series = Sprintf("ostrel_blackbox_git_http_%s{probe=\"%s\"} ", name, probe);
  const size_t at = res->body.find(series);
  if (at == std::string::npos) return NAN;
  return std::stod(res->body.substr(at + series.size()));
}

// The prober running in the background with its log in a file.
class Prober {
 public:
  // Starts the prober on config, a format string whose %[1]s is the
  // metrics address.
  Prober(const testhelper::TempDir& dir, const std::string& config) {
    {
      auto l = net::Listen("tcp", "127.0.0.1:0");
      EXPECT_TRUE(l);
      if (l) metricsAddr_ = (*l)->Addr();
    }
    const std::string path = dir.Write("blackbox.toml", Sprintf(config, metricsAddr_));
    logPath_ = dir.Join("blackbox.log");
    logFd_ = net::Fd(::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    logWriter_ = std::make_unique<FdWriter>(logFd_.get());
    cmd_ = std::make_unique<exec::Cmd>(Context(), std::vector<std::string>{OSTREL_BLACKBOX_BIN, path});
    cmd_->Env = Environ();
    cmd_->Stdout = logWriter_.get();
    cmd_->Stderr = logWriter_.get();
    EXPECT_FALSE(cmd_->Start());
  }
  ~Prober() {
    (void)cmd_->Signal(SIGKILL);
    (void)cmd_->Wait();
  }

  std::vector<Json> Records() const { return ostrel::Records(logPath_); }
  std::vector<Json> WaitFor(const std::string& msg, const std::string& probe, size_t n) const {
    return ostrel::WaitFor(logPath_, msg, probe, n);
  }
  double Gauge(const std::string& name, const std::string& probe) const {
    return ostrel::Gauge(metricsAddr_, name, probe);
  }
  std::string Log() const { return testhelper::ReadFile(logPath_); }

 private:
  std::string metricsAddr_, logPath_;
  net::Fd logFd_;
  std::unique_ptr<FdWriter> logWriter_;
  std::unique_ptr<exec::Cmd> cmd_;
};

std::string Pkt(std::string_view payload) { return Sprintf("%04x", payload.size() + 4) + std::string(payload); }

// Probes that fail before they reach a server, or reach one that is not
// there, and a clone from a service that sends no progress.
TEST(BlackboxProbeTest, FailuresAreLoggedAndCredentialsHidden) {
  testhelper::TempDir dir;
  httplib::Server quiet;
  const std::string oid(40, 'a');
  quiet.Get("/r/info/refs", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(Pkt("# service=git-upload-pack\n") + "0000" +
                        Pkt(oid + " refs/heads/main" + std::string(1, '\0') + "multi_ack\n") + "0000",
                    "application/x-git-upload-pack-advertisement");
  });
  quiet.Post("/r/git-upload-pack", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Pkt("NAK\n") + Pkt("\x01PACK") + "0000", "application/x-git-upload-pack-result");
  });
  const int port = quiet.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { quiet.listen_after_bind(); });
  const std::string pack = dir.Write("probe.pack", "PACK");
  const std::string sha1(40, '1');

  // A probe pushing one update of refs/heads/p to a port nobody serves;
  // format "" leaves the object format to its default.
  auto push = [](const std::string& name, const std::string& format, const std::string& packfile,
                 const std::string& oldOID, const std::string& newOID) {
    return Sprintf(R"([[probe]]
name = "%s"
type = "push"
url = "http://127.0.0.1:1/r"
push = { %spackfile = "%s", commands = [{ reference = "refs/heads/p", old_oid = "%s", new_oid = "%s" }] }
)",
                   name, format.empty() ? "" : "object_format = \"" + format + "\", ", packfile, oldOID, newOID);
  };
  Prober prober(dir, Sprintf(R"(prometheus_listen_addr = "%%[1]s"
[logging]
format = "json"
level = "info"

[[probe]]
name = "down"
url = "http://jane:hunter2@127.0.0.1:1/r"
%s%s%s%s[[probe]]
name = "quiet"
url = "http://127.0.0.1:%d/r"
)",
                             push("short-for-sha256", "sha256", pack, sha1, sha1),
                             push("upper-case", "", pack, sha1, std::string(39, 'A') + "1"),
                             push("sha3", "sha3", pack, sha1, sha1),
                             push("no-pack", "", dir.Join("missing.pack"), sha1, sha1), port));

  struct Case {
    std::string probe;
    std::string error;  // what the error of "probe failed" starts with
  };
  const std::vector<Case> cases = {
      {"down", "GET \"http://"},
      {"short-for-sha256", "invalid old object ID for probe \"short-for-sha256\": "},
      {"upper-case", "invalid new object ID for probe \"upper-case\": "},
      {"sha3", "looking up object format: unknown object format: \"sha3\""},
      {"no-pack", "opening packfile for probe \"no-pack\": open " + dir.Join("missing.pack")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    const std::vector<Json> failed = prober.WaitFor("probe failed", c.probe, 1);
    if (failed.empty()) continue;
    EXPECT_THAT(failed[0].value("error", ""), ::testing::StartsWith(c.error));
  }
  prober.WaitFor("finished probe", "quiet", 1);
  for (const Json& r : prober.Records()) {
    EXPECT_FALSE(r.value("msg", "") == "probe failed" && r.value("probe", "") == "quiet") << r.dump();
  }
  // No progress came: the progress gauge tells so with the most negative
  // duration, in seconds.
  EXPECT_DOUBLE_EQ(prober.Gauge("post_first_progress_packet_seconds", "quiet"),
                   static_cast<double>(std::numeric_limits<int64_t>::min()) / 1e9);
  EXPECT_EQ(prober.Gauge("post_pack_bytes", "quiet"), 4);
  EXPECT_EQ(prober.Gauge("wanted_refs", "quiet"), 1);
  // A failed probe sets no gauge.
  EXPECT_TRUE(std::isnan(prober.Gauge("get_advertised_refs", "down")));
  EXPECT_THAT(prober.Log(), Not(HasSubstr("hunter2")));
  quiet.stop();
  serving.join();
}

// The prober over a server with one fetch and one push probe, for each
// object format (and each Git build), round after round: the first round
// succeeds, in the second the clone stalls in the middle of its pack and
// the push is refused by a hook, the third clones whole again.
class BlackboxTest : public testhelper::BridgedRepoTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Start({.binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR}));
    commit("a.txt", "one\n");
    git({"-C", work_, "branch", "feature"});
    commit("b.txt", std::string(200000, 'x') + "\n");
    git({"-C", work_, "tag", "v1"});
    git({"-C", work_, "push", "--quiet", repo_, "main", "feature", "v1"});
    // The size of a pack of everything the server has.
    auto pack = testhelper::Run({"/bin/sh", "-c",
                                 Sprintf("'%s' -C '%s' pack-objects --stdout --revs --all < /dev/null | wc -c",
                                         testhelper::GitPath(), repo_)});
    ASSERT_TRUE(pack);
    packSize_ = std::stod(*pack);
    // What the push probe sends: a commit the server lacks, as a new branch.
    const std::string base = git({"-C", work_, "rev-parse", "HEAD"});
    probeCommit_ = commit("c.txt", "three\n");
    probePack_ = dir_.Join("probe.pack");
    writePack(probePack_, probeCommit_ + "\n^" + base + "\n");
  }

  std::string probeCommit_, probePack_;
  double packSize_ = 0;
};

TEST_P(BlackboxTest, ProbesRoundAfterRound) {
  // What happens in the second round is set before the first: the second
  // clone's answer stops in the middle of the pack, and the hook lets only
  // the first push through.
  bridge_->StallUploadPacks(static_cast<size_t>(packSize_ / 2), 1, /*after=*/1);
  customHook("pre-receive", Sprintf("[ -e '%[1]s' ] && { echo refused >&2; exit 1; }\ntouch '%[1]s'",
                                    dir_.Join("pushed")));
  const std::string zero(hash() == "sha1" ? 40 : 64, '0');
  Prober prober(dir_, Sprintf(R"(prometheus_listen_addr = "%%[1]s"
sleep = 1

[logging]
format = "json"
level = "info"

[[probe]]
name = "clone"
url = "%[1]s/repo.git"
user = "jane"
password = "s3cret"
timeout = 10

[[probe]]
name = "push"
type = "push"
url = "%[1]s/repo.git"
[probe.push]
object_format = "%[2]s"
packfile = "%[3]s"
[[probe.push.commands]]
reference = "refs/heads/probe"
old_oid = "%[4]s"
new_oid = "%[5]s"
)",
                              bridge_->URL(), hash(), probePack_, zero, probeCommit_));

  // Round 1: the clone is measured, the push creates its branch.
  const std::vector<Json> started = prober.WaitFor("starting probe", "clone", 1);
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started[0].value("type", ""), "fetch");
  prober.WaitFor("finished probe", "push", 1);
  EXPECT_EQ(git({"-C", repo_, "rev-parse", "refs/heads/probe"}), probeCommit_);
  // Advertised: HEAD, main, feature, v1; wanted: the branches and the tag.
  EXPECT_EQ(prober.Gauge("get_advertised_refs", "clone"), 4);
  EXPECT_EQ(prober.Gauge("wanted_refs", "clone"), 3);
  const double packBytes = prober.Gauge("post_pack_bytes", "clone");
  EXPECT_NEAR(packBytes, packSize_, 0.1 * packSize_);
  EXPECT_GT(prober.Gauge("get_first_packet_seconds", "clone"), 0);
  EXPECT_GE(prober.Gauge("get_total_time_seconds", "clone"), prober.Gauge("get_first_packet_seconds", "clone"));
  EXPECT_GE(prober.Gauge("post_total_time_seconds", "clone"), prober.Gauge("post_first_pack_packet_seconds", "clone"));
  // The push probe sets only the POST gauges.
  EXPECT_GT(prober.Gauge("post_pack_bytes", "push"), 0);
  EXPECT_GT(prober.Gauge("post_total_time_seconds", "push"), 0);
  EXPECT_TRUE(std::isnan(prober.Gauge("wanted_refs", "push")));
  EXPECT_TRUE(std::isnan(prober.Gauge("get_advertised_refs", "push")));

  // Round 2: the stalled clone fails at its time limit, and the push still
  // runs after it.
  std::vector<Json> failed = prober.WaitFor("probe failed", "clone", 1);
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0].value("error", ""), "context deadline exceeded");
  failed = prober.WaitFor("probe failed", "push", 1);
  ASSERT_FALSE(failed.empty());
  EXPECT_THAT(failed[0].value("error", ""), HasSubstr(R"(reference update failed: "ng refs/heads/probe )"));

  // Round 3: the server answers whole again.
  prober.WaitFor("finished probe", "clone", 3);
  EXPECT_EQ(prober.WaitFor("probe failed", "clone", 1).size(), 1u);
  // The clone now wants the pushed branch too.
  EXPECT_EQ(prober.Gauge("wanted_refs", "clone"), 4);
  // Neither the password nor the URL's credentials reach the log.
  EXPECT_THAT(prober.Log(), Not(HasSubstr("s3cret")));
}

INSTANTIATE_TEST_SUITE_P(Formats, BlackboxTest, ::testing::Values("sha1-prev", "sha256-master"));

}  // namespace
}  // namespace ostrel
