// The smart-HTTP service in a running `ostrel`, spoken to by a real `git`
// through the test bridge (testhelper::SmartHTTPBridge), with the fake
// platform answering the hooks' calls and a router stand-in receiving the
// votes of pushes made in a transaction.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "internal/testhelper/ostrel/smarthttp_bridge.h"
#include "internal/transaction/txinfo/txinfo.h"
#include "internal/wendex/wendextest/fake.h"
#include "ref.ostrel.h"
#include "smarthttp.ostrel.h"

namespace ostrel::smarthttp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kAllowedPath[] = "/api/v1/internal/allowed";
constexpr char kPreReceivePath[] = "/api/v1/internal/pre_receive";
constexpr char kPostReceivePath[] = "/api/v1/internal/post_receive";

struct Ran {
  int status = -1;
  std::string out;  // standard output and standard error
};

// Runs argv through the shell, standard error joined to standard output.
Ran Shell(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  cmd += "2>&1";
  Ran r;
  FILE* f = ::popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) r.out.append(buf.data(), n);
  const int w = ::pclose(f);
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return r;
}

class SmartHTTPTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    platform_.Set(kAllowedPath, {.status = 200, .content_type = "application/json", .body = R"({"status":true})"});
    platform_.Set(kPreReceivePath, {.status = 200, .content_type = "application/json", .body = R"({"reference_counter_increased":true})"});
    platform_.Set(kPostReceivePath, {.status = 200, .content_type = "application/json", .body = R"({"reference_counter_decreased":true})"});
    server_ = std::make_unique<testhelper::OstrelProcess>(
        testhelper::OstrelOptions{.binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR, .wendex_url = platform_.URL()});
    ASSERT_NE(server_->conn(), nullptr);
    router_ = std::make_shared<transactiontest::Router>("router");
    // A transaction the hooks stopped answers the final vote "stopped".
    router_->decide = [r = router_.get()](const VoteTransactionRequest&) { return r->stops.empty() ? 0 : 2; };
    auto callback = std::make_shared<rpc::Server>();
    RegisterRefTransactionServer(*callback, router_);
    bridge_ = std::make_unique<testhelper::SmartHTTPBridge>(server_->address(), callback);

    repo_ = server_->storage() + "/repo.git";
    git({"init", "--quiet", "--bare", "-b", "main", "--object-format=" + GetParam(), repo_});
    work_ = dir_.Mkdir("work");
    git({"init", "--quiet", "--object-format=" + GetParam(), "-b", "main", work_});
    commit("a.txt", "one\n", "first");
    commit("b.txt", "two\n", "second");
    git({"-C", work_, "push", "--quiet", repo_, "main"});
  }

  // The packed Git; the test fails on an error.
  std::string git(std::vector<std::string> args) {
    args.insert(args.begin(), testhelper::GitPath());
    Ran r = Shell(args);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
  // Git with the bridge reachable, and no credential prompt.
  Ran gitHTTP(std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "GIT_TERMINAL_PROMPT=0", testhelper::GitPath()});
    return Shell(args);
  }
  std::string commit(const std::string& file, const std::string& content, const std::string& message) {
    dir_.Write("work/" + file, content);
    git({"-C", work_, "add", file});
    git({"-C", work_, "-c", "user.name=J", "-c", "user.email=j@example.com", "commit", "--quiet", "-m", message});
    return rev(work_, "HEAD");
  }
  std::string rev(const std::string& repo, const std::string& name) {
    Ran r = Shell({testhelper::GitPath(), "-C", repo, "rev-parse", "--verify", "--quiet", name});
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.status == 0 ? r.out : "";
  }
  std::string url() const { return bridge_->URL() + "/repo.git"; }
  // Clones with args into a new directory and checks it strictly.
  std::string cloneChecked(const std::string& name, std::vector<std::string> args) {
    const std::string target = dir_.Join(name);
    args.insert(args.begin(), "clone");
    args.insert(args.end(), {url(), target});
    Ran r = gitHTTP(args);
    EXPECT_EQ(r.status, 0) << r.out;
    Ran fsck = Shell({testhelper::GitPath(), "-C", target, "fsck", "--strict"});
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    return target;
  }
  // Installs a custom hook of the repository.
  void customHook(const std::string& name, const std::string& body) {
    const std::filesystem::path dir = repo_ + "/custom_hooks";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
  }
  size_t requests(const std::string& path) {
    size_t n = 0;
    for (const auto& r : platform_.received()) n += r.path == path;
    return n;
  }
  double served(const std::string& type) {
    return server_->metric(Sprintf("ostrel_smarthttp_upload_pack_served_bytes_total{clone_type=\"%s\"}", type));
  }

  testhelper::TempDir dir_;
  wendextest::FakeAPI platform_;
  std::unique_ptr<testhelper::OstrelProcess> server_;
  std::shared_ptr<transactiontest::Router> router_;
  std::unique_ptr<testhelper::SmartHTTPBridge> bridge_;
  std::string repo_, work_;
};

TEST_P(SmartHTTPTest, ClonesAndFetches) {
  const std::string head = rev(repo_, "main");
  for (const std::string version : {"0", "2"}) {
    const double full = served("full");
    const std::string clone = cloneChecked("v" + version, {"-c", "protocol.version=" + version});
    EXPECT_EQ(rev(clone, "origin/main"), head);
    EXPECT_GT(served("full"), full) << version;
  }
  EXPECT_TRUE(server_->logged({"request details", "request_sha", "response_bytes"}));
  EXPECT_TRUE(server_->logged({"packfile negotiation complete", "negotiation.wants"}));

  // An incremental fetch counts under "fetch".
  const std::string clone = dir_.Join("v2");
  const std::string next = commit("c.txt", "three\n", "third");
  git({"-C", work_, "push", "--quiet", repo_, "main"});
  const double fetched = served("fetch");
  Ran f = gitHTTP({"-C", clone, "fetch", "--quiet", "origin"});
  ASSERT_EQ(f.status, 0) << f.out;
  EXPECT_EQ(rev(clone, "origin/main"), next);
  EXPECT_GT(served("fetch"), fetched);
  EXPECT_GT(server_->metric(
                "ostrel_smarthttp_packfile_negotiation_requests_total{git_negotiation_feature=\"have\"}"),
            0);

  const double shallow = served("shallow");
  const std::string shallowClone = cloneChecked("shallow", {"--depth", "1"});
  EXPECT_EQ(git({"-C", shallowClone, "rev-list", "--count", "HEAD"}), "1\n");
  EXPECT_GT(served("shallow"), shallow);

  // The filter is the server's to allow; the client's option lets it.
  bridge_->SetGitConfigOptions({"uploadpack.allowFilter=true"});
  const double partial = served("partial");
  const std::string partialClone = cloneChecked("partial", {"--filter=blob:none", "--no-checkout"});
  EXPECT_GT(served("partial"), partial);
  EXPECT_EQ(git({"-C", partialClone, "config", "remote.origin.promisor"}), "true\n");
}

TEST_P(SmartHTTPTest, PushesRunTheHooks) {
  const std::string clone = cloneChecked("clone", {});
  dir_.Write("clone/new.txt", "new\n");
  git({"-C", clone, "add", "new.txt"});
  git({"-C", clone, "-c", "user.name=J", "-c", "user.email=j@example.com", "commit", "--quiet", "-m", "pushed"});
  const std::string pushed = rev(clone, "HEAD");
  Ran p = gitHTTP({"-C", clone, "push", "origin", "main"});
  ASSERT_EQ(p.status, 0) << p.out << server_->log();
  EXPECT_EQ(rev(repo_, "main"), pushed);
  EXPECT_EQ(requests(kAllowedPath), 1u);
  EXPECT_EQ(requests(kPreReceivePath), 1u);
  EXPECT_EQ(requests(kPostReceivePath), 1u);

  // A custom pre-receive hook refuses the next push; its words reach the
  // pusher and nothing moves.
  customHook("pre-receive", "cat >/dev/null\necho 'refused by policy' >&2\nexit 1");
  dir_.Write("clone/more.txt", "more\n");
  git({"-C", clone, "add", "more.txt"});
  git({"-C", clone, "-c", "user.name=J", "-c", "user.email=j@example.com", "commit", "--quiet", "-m", "refused"});
  p = gitHTTP({"-C", clone, "push", "origin", "main"});
  EXPECT_NE(p.status, 0);
  EXPECT_THAT(p.out, HasSubstr("refused by policy"));
  EXPECT_EQ(rev(repo_, "main"), pushed);
}

INSTANTIATE_TEST_SUITE_P(Hashes, SmartHTTPTest, ::testing::Values("sha1", "sha256"));

}  // namespace
}  // namespace ostrel::smarthttp
