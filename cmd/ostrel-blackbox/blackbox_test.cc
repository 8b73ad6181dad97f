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
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/format.h"
#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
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
}

// The prober over a server with one fetch and one push probe, for each
// object format, round after round.
class BlackboxTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    for (const char* path : {"/api/v1/internal/allowed", "/api/v1/internal/pre_receive"}) {
      platform_.Set(path, {.status = 200, .content_type = "application/json",
                           .body = R"({"status":true,"reference_counter_increased":true})"});
    }
    platform_.Set("/api/v1/internal/post_receive",
                  {.status = 200, .content_type = "application/json", .body = R"({"reference_counter_decreased":true})"});
    server_ = std::make_unique<testhelper::OstrelProcess>(testhelper::OstrelOptions{
        .binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR, .wendex_url = platform_.URL()});
    ASSERT_NE(server_->conn(), nullptr);
    bridge_ = std::make_unique<testhelper::SmartHTTPBridge>(server_->address());

    repo_ = server_->storage() + "/repo.git";
    work_ = dir_.Mkdir("work");
    git({"init", "--quiet", "--bare", "-b", "main", "--object-format=" + GetParam(), repo_});
    git({"init", "--quiet", "-b", "main", "--object-format=" + GetParam(), work_});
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

  void TearDown() override {
    if (prober_ != nullptr) {
      (void)prober_->Signal(SIGKILL);
      (void)prober_->Wait();
    }
  }

  std::string git(std::vector<std::string> args) {
    args.insert(args.begin(), testhelper::GitPath());
    auto out = testhelper::Run(args);
    EXPECT_TRUE(out) << out.error().Message();
    std::string s = out ? *out : "";
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string commit(const std::string& file, const std::string& content) {
    dir_.Write("work/" + file, content);
    git({"-C", work_, "add", file});
    git({"-C", work_, "-c", "user.name=J", "-c", "user.email=j@example.com", "commit", "--quiet", "-m", file});
    return git({"-C", work_, "rev-parse", "HEAD"});
  }
  // The pack of revs (rev-list arguments on standard input) made in the
  // work tree.
  void writePack(const std::string& path, const std::string& revs) {
    const std::string in = dir_.Write("revs", revs);
    auto out = testhelper::Run({"/bin/sh", "-c",
                                Sprintf("'%s' -C '%s' pack-objects --stdout --revs < '%s' > '%s'",
                                        testhelper::GitPath(), work_, in, path)});
    ASSERT_TRUE(out) << out.error().Message();
  }
  void customHook(const std::string& name, const std::string& body) {
    const std::filesystem::path dir = repo_ + "/custom_hooks";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
  }

  void startProber() {
    {
      auto l = net::Listen("tcp", "127.0.0.1:0");
      ASSERT_TRUE(l);
      metricsAddr_ = (*l)->Addr();
    }
    const std::string zero = GetParam() == "sha1" ? std::string(40, '0') : std::string(64, '0');
    const std::string config = dir_.Write("blackbox.toml", Sprintf(R"(prometheus_listen_addr = "%s"
sleep = 3

[logging]
format = "json"
level = "info"

[[probe]]
name = "clone"
url = "%s/repo.git"
user = "jane"
password = "s3cret"
timeout = 3

[[probe]]
name = "push"
type = "push"
url = "%s/repo.git"
[probe.push]
object_format = "%s"
packfile = "%s"
[[probe.push.commands]]
reference = "refs/heads/probe"
old_oid = "%s"
new_oid = "%s"
)",
                                                                   metricsAddr_, bridge_->URL(), bridge_->URL(),
                                                                   GetParam(), probePack_, zero, probeCommit_));
    logPath_ = dir_.Join("blackbox.log");
    logFd_ = net::Fd(::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    logWriter_ = std::make_unique<FdWriter>(logFd_.get());
    prober_ = std::make_unique<exec::Cmd>(Context(), std::vector<std::string>{OSTREL_BLACKBOX_BIN, config});
    prober_->Env = Environ();
    prober_->Stdout = logWriter_.get();
    prober_->Stderr = logWriter_.get();
    ASSERT_FALSE(prober_->Start());
  }

  std::vector<Json> records() const {
    std::vector<Json> out;
    const std::string text = testhelper::ReadFile(logPath_);
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      Json j = Json::parse(text.substr(start, end - start), nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }
  // The records of msg for probe, waiting up to a minute until there are n.
  std::vector<Json> waitFor(const std::string& msg, const std::string& probe, size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<Json> found;
    do {
      found.clear();
      for (const Json& r : records()) {
        if (r.value("msg", "") == msg && r.value("probe", "") == probe) found.push_back(r);
      }
      if (found.size() >= n) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "fewer than " << n << " records " << msg << " of " << probe << ":\n"
                  << testhelper::ReadFile(logPath_);
    return found;
  }
  // The gauge's value for probe on the metrics page; NaN when absent.
  double gauge(const std::string& name, const std::string& probe) const {
    const size_t colon = metricsAddr_.rfind(':');
    httplib::Client client(metricsAddr_.substr(0, colon), std::stoi(metricsAddr_.substr(colon + 1)));
    auto res = client.Get("/metrics");
    if (!res) return NAN;
    const std::string series = Sprintf("ostrel_blackbox_git_http_%s{probe=\"%s\"} ", name, probe);
    const size_t at = res->body.find(series);
    if (at == std::string::npos) return NAN;
    return std::stod(res->body.substr(at + series.size()));
  }

  testhelper::TempDir dir_;
  wendextest::FakeAPI platform_;
  std::unique_ptr<testhelper::OstrelProcess> server_;
  std::unique_ptr<testhelper::SmartHTTPBridge> bridge_;
  std::string repo_, work_, probeCommit_, probePack_;
  double packSize_ = 0;
  std::string metricsAddr_, logPath_;
  net::Fd logFd_;
  std::unique_ptr<FdWriter> logWriter_;
  std::unique_ptr<exec::Cmd> prober_;
};

TEST_P(BlackboxTest, ProbesRoundAfterRound) {
  startProber();

  // Round 1: the clone is measured, the push creates its branch.
  waitFor("finished probe", "push", 1);
  EXPECT_EQ(git({"-C", repo_, "rev-parse", "refs/heads/probe"}), probeCommit_);
  // Round 2, after a pause of three seconds, will find the clone stalling
  // in the middle of its pack (so that it fails at its time limit) and the
  // push refused by a hook.
  bridge_->StallUploadPacks(static_cast<size_t>(packSize_ / 2));
  git({"-C", repo_, "update-ref", "-d", "refs/heads/probe"});
  customHook("pre-receive", "exit 1");

  const std::vector<Json> started = waitFor("starting probe", "clone", 1);
  EXPECT_EQ(started[0].value("type", ""), "fetch");
  for (const Json& r : records()) EXPECT_NE(r.value("msg", ""), "probe failed") << r.dump();
  // Advertised: HEAD, main, feature, v1; wanted: the branches and the tag.
  EXPECT_EQ(gauge("get_advertised_refs", "clone"), 4);
  EXPECT_EQ(gauge("wanted_refs", "clone"), 3);
  const double packBytes = gauge("post_pack_bytes", "clone");
  EXPECT_NEAR(packBytes, packSize_, 0.1 * packSize_);
  EXPECT_GT(gauge("get_first_packet_seconds", "clone"), 0);
  EXPECT_GE(gauge("get_total_time_seconds", "clone"), gauge("get_first_packet_seconds", "clone"));
  EXPECT_GE(gauge("post_total_time_seconds", "clone"), gauge("post_first_pack_packet_seconds", "clone"));
  // The push probe sets only the POST gauges.
  EXPECT_GT(gauge("post_pack_bytes", "push"), 0);
  EXPECT_TRUE(std::isnan(gauge("wanted_refs", "push")));

  std::vector<Json> failed = waitFor("probe failed", "clone", 1);
  EXPECT_EQ(failed[0].value("error", ""), "context deadline exceeded");
  failed = waitFor("probe failed", "push", 1);
  EXPECT_THAT(failed[0].value("error", ""), HasSubstr(R"(reference update failed: "ng refs/heads/probe )"));
  // A failed probe leaves its gauges as they were.
  EXPECT_EQ(gauge("post_pack_bytes", "clone"), packBytes);

  // Round 3: the server answers whole again.
  waitFor("finished probe", "clone", 3);
  EXPECT_EQ(waitFor("probe failed", "clone", 1).size(), 1u);
  // Neither the password nor the URL's credentials reach the log.
  EXPECT_THAT(testhelper::ReadFile(logPath_), Not(HasSubstr("s3cret")));
}

INSTANTIATE_TEST_SUITE_P(Formats, BlackboxTest, ::testing::Values("sha1", "sha256"));

}  // namespace
}  // namespace ostrel
