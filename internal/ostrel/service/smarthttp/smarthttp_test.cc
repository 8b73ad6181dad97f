// The smart-HTTP service in a running `ostrel`, spoken to by a real `git`
// through the test bridge (testhelper::SmartHTTPBridge), with the fake
// platform answering the hooks' calls and a router stand-in receiving the
// votes of pushes made in a transaction.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/bucket/bucket.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "internal/testhelper/ostrel/smarthttp_bridge.h"
#include "internal/testhelper/s3rver.h"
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

std::string Pkt(std::string_view payload) { return Sprintf("%04x", payload.size() + 4) + std::string(payload); }

class SmartHTTPTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    platform_.Set(kAllowedPath, {.status = 200, .content_type = "application/json", .body = R"({"status":true})"});
    platform_.Set(kPreReceivePath, {.status = 200, .content_type = "application/json", .body = R"({"reference_counter_increased":true})"});
    platform_.Set(kPostReceivePath, {.status = 200, .content_type = "application/json", .body = R"({"reference_counter_decreased":true})"});
    server_ = std::make_unique<testhelper::OstrelProcess>(
        testhelper::OstrelOptions{.binary = OSTREL_BINARY,
                                  .bin_dir = OSTREL_BIN_DIR,
                                  .wendex_url = platform_.URL(),
                                  .extra_config = extraConfig()});
    ASSERT_NE(server_->conn(), nullptr);
    router_ = std::make_shared<transactiontest::Router>("router");
    // A transaction the hooks stopped answers the final vote "stopped".
    router_->decide = [r = router_.get()](const VoteTransactionRequest&) { return r->stops.empty() ? 0 : 2; };
    auto callback = std::make_shared<rpc::Server>();
    RegisterRefTransactionServer(*callback, router_);
    bridge_ = std::make_unique<testhelper::SmartHTTPBridge>(server_->address(), callback);
    setMetadata({});

    repo_ = server_->storage() + "/repo.git";
    git({"init", "--quiet", "--bare", "-b", "main", "--object-format=" + hash(), repo_});
    work_ = dir_.Mkdir("work");
    git({"init", "--quiet", "--object-format=" + hash(), "-b", "main", work_});
    commit("a.txt", "one\n", "first");
    commit("b.txt", "two\n", "second");
    git({"-C", work_, "push", "--quiet", repo_, "main"});
  }

  // The parameter is "<hash>-<Git build>": the repositories' object format
  // and the packed Git the server runs for the calls.
  std::string hash() const { return GetParam().substr(0, GetParam().find('-')); }
  std::string build() const { return GetParam().substr(GetParam().find('-') + 1); }
  // What chooses the build: the feature flag of every call.
  std::vector<std::string> buildMetadata() const {
    return {featureflag::GitMaster.MetadataKey(), build() == "master" ? "true" : "false"};
  }
  // The context of a direct call.
  Context ctx() const {
    const std::vector<std::string> md = buildMetadata();
    return metadata::AppendToOutgoingContext(Context(), {md[0], md[1]});
  }
  // The bridge's metadata: kv and the build's flag.
  void setMetadata(std::vector<std::string> kv) {
    for (std::string& m : buildMetadata()) kv.push_back(std::move(m));
    bridge_->SetMetadata(std::move(kv));
  }

  // Configuration for the server beyond its storage and the platform.
  virtual std::string extraConfig() const { return ""; }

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
  // Commits and pushes 16 MiB that do not compress: a pack much larger than
  // every buffer between Git and the caller, so that Git is still writing
  // when the first bytes arrive. The new head.
  std::string commitBig() {
    std::string big(16 << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (char& c : big) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    const std::string head = commit("big.bin", big, "big");
    git({"-C", work_, "push", "--quiet", repo_, "main"});
    return head;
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
  // Kills the upload-pack serving repo.git (SIGKILL); how many it found.
  // Kills the repository's upload-pack, returning how many it killed. A
  // child upload-pack has forked and not yet replaced by its own program
  // carries upload-pack's command line, so a match whose parent matches too
  // is such a child, not a second upload-pack. A process may leave between
  // the listing and the reading of its files: it is then no match.
  int killUploadPack() {
    std::map<int, int> parents;  // each match's parent
    DIR* proc = ::opendir("/proc");
    for (dirent* e; (e = ::readdir(proc)) != nullptr;) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      Result<std::string> cmdline = os::ReadFile(Sprintf("/proc/%d/cmdline", pid));
      if (!cmdline || cmdline->find(std::string("\0upload-pack\0--stateless-rpc\0", 28)) == std::string::npos ||
          !cmdline->ends_with(repo_ + std::string(1, '\0'))) {
        continue;
      }
      // "pid (comm) state ppid ...": the parent follows the last ')'.
      Result<std::string> stat = os::ReadFile(Sprintf("/proc/%d/stat", pid));
      const size_t paren = stat ? stat->rfind(')') : std::string::npos;
      if (paren == std::string::npos) continue;
      int ppid = 0;
      if (std::sscanf(stat->c_str() + paren + 1, " %*c %d", &ppid) != 1) continue;
      parents[pid] = ppid;
    }
    ::closedir(proc);
    int n = 0;
    for (const auto& [pid, ppid] : parents) {
      if (!parents.contains(ppid)) n += ::kill(pid, SIGKILL) == 0;
    }
    return n;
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

TEST_P(SmartHTTPTest, AdvertisementsAndRefusals) {
  SmartHTTPServiceClient client(server_->conn());
  for (const std::string service : {"upload-pack", "receive-pack"}) {
    InfoRefsRequest req;
    req.mutable_repository()->set_storage_name("default");
    req.mutable_repository()->set_relative_path("repo.git");
    // With a protocol, the advertisement goes straight to the stream.
    req.set_git_protocol("version=2");
    auto reader = service == "upload-pack" ? client.InfoRefsUploadPack(ctx(), req)
                                           : client.InfoRefsReceivePack(ctx(), req);
    ASSERT_TRUE(reader) << reader.error().Message();
    std::vector<std::string> messages;
    for (;;) {
      auto msg = reader->Recv();
      if (!msg) {
        EXPECT_TRUE(Is(msg.error(), ErrEOF)) << msg.error().Message();
        break;
      }
      messages.push_back(msg->data());
    }
    ASSERT_GE(messages.size(), 3u) << service;
    const std::string line = "# service=git-" + service + "\n";
    EXPECT_EQ(messages[0], Sprintf("%04x", line.size() + 4) + line);
    EXPECT_EQ(messages[0].size(), service == "upload-pack" ? 30u : 31u);
    EXPECT_EQ(messages[1], "0000");
    // The rest is Git's advertisement, however its reads were cut into messages.
    std::string advertisement;
    for (size_t i = 2; i < messages.size(); ++i) advertisement += messages[i];
    EXPECT_THAT(advertisement, HasSubstr(service == "upload-pack" ? "version 2" : "report-status"));
    // The build the call chose answered.
    std::string version = Shell({testhelper::GitBuildDir(build()) + "/bin/git", "version"}).out;
    version = version.substr(std::string_view("git version ").size());
    while (!version.empty() && version.back() == '\n') version.pop_back();
    EXPECT_THAT(advertisement, HasSubstr("agent=git/" + version)) << build();

    // A configuration option without "=" is refused before anything is sent.
    req.add_git_config_options("uploadpack.allowFilter");
    reader = service == "upload-pack" ? client.InfoRefsUploadPack(ctx(), req)
                                      : client.InfoRefsReceivePack(ctx(), req);
    ASSERT_TRUE(reader);
    auto first = reader->Recv();
    ASSERT_FALSE(first) << service << " sent " << first->data();
    EXPECT_EQ(status::Convert(first.error()).message(),
              "cannot convert invalid config key: \"uploadpack.allowFilter\"");
  }

  // The fetch's option is refused before any sidechannel opens: this
  // client offers none, and yet the refusal is the option's.
  PostUploadPackWithSidechannelRequest fetch;
  fetch.mutable_repository()->set_storage_name("default");
  fetch.mutable_repository()->set_relative_path("repo.git");
  fetch.add_git_config_options("uploadpack.allowFilter");
  auto resp = client.PostUploadPackWithSidechannel(ctx(), fetch);
  ASSERT_FALSE(resp);
  EXPECT_EQ(status::Convert(resp.error()).code(), codes::InvalidArgument);
  EXPECT_EQ(status::Convert(resp.error()).message(), "cannot convert invalid config key: \"uploadpack.allowFilter\"");
  fetch.clear_git_config_options();
  resp = client.PostUploadPackWithSidechannel(ctx(), fetch);
  ASSERT_FALSE(resp);
  EXPECT_THAT(status::Convert(resp.error()).message(), HasSubstr("open sidechannel"));
}

TEST_P(SmartHTTPTest, PostReceivePackRefusalsAndAnEmptyBody) {
  SmartHTTPServiceClient client(server_->conn());
  // The pusher's ID is checked first, then the first message's data.
  struct Case {
    std::string wxID, data, want;
  };
  const Case cases[] = {{"", "0000", "empty WxId"}, {"user-1", "0000", "non-empty Data"}};
  for (const Case& c : cases) {
    auto stream = client.PostReceivePack(ctx());
    ASSERT_TRUE(stream);
    PostReceivePackRequest first;
    first.mutable_repository()->set_storage_name("default");
    first.mutable_repository()->set_relative_path("repo.git");
    first.set_wx_id(c.wxID);
    first.set_data(c.data);
    (void)stream->Send(first);
    (void)stream->CloseSend();
    auto resp = stream->Recv();
    ASSERT_FALSE(resp);
    EXPECT_EQ(status::Convert(resp.error()).code(), codes::InvalidArgument);
    EXPECT_EQ(status::Convert(resp.error()).message(), c.want);
  }

  // A body that ends with the first message (Git then has nothing to read
  // and gives up): the statistics publish nothing, and log no failure.
  const Context withStats =
      metadata::AppendToOutgoingContext(ctx(), {featureflag::ReceivePackStats.MetadataKey(), "true"});
  auto stream = client.PostReceivePack(withStats);
  ASSERT_TRUE(stream);
  PostReceivePackRequest first;
  first.mutable_repository()->set_storage_name("default");
  first.mutable_repository()->set_relative_path("repo.git");
  first.mutable_repository()->set_wx_repository("project-1");
  first.set_wx_id("user-1");
  ASSERT_FALSE(stream->Send(first));
  ASSERT_FALSE(stream->CloseSend());
  // The call has ended, and with it the statistics, once the stream ends.
  while (stream->Recv().has_value()) {
  }
  EXPECT_TRUE(server_->logLines({"receive-pack request parsed"}).empty());
  EXPECT_TRUE(server_->logLines({"failed parsing receive-pack request"}).empty());
  EXPECT_EQ(server_->metric("ostrel_smarthttp_receive_pack_objects_count"), 0);
}

// The protocol-v0 upload-pack advertisement is kept in the disk cache until
// the repository changes; while a change is under way (a push waiting in
// its pre-receive hook), every advertisement is computed and none stored.
TEST_P(SmartHTTPTest, UploadPackAdvertisementsComeFromTheDiskCache) {
  const auto hitMiss = [&](const std::string& type) {
    return server_->metric(Sprintf("ostrel_inforef_cache_hit_miss_total{type=\"%s\"}", type));
  };
  // What a v0 client is sent, as it asks for it.
  const auto advertised = [&] {
    Ran r = Shell({"curl", "-sS", "--fail", url() + "/info/refs?service=git-upload-pack"});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  };
  // The advertisement computed past the cache: a request naming a protocol,
  // even version 0, stays out of it.
  SmartHTTPServiceClient client(server_->conn());
  const auto computed = [&] {
    InfoRefsRequest req;
    req.mutable_repository()->set_storage_name("default");
    req.mutable_repository()->set_relative_path("repo.git");
    req.set_git_protocol("version=0");
    auto reader = client.InfoRefsUploadPack(ctx(), req);
    EXPECT_TRUE(reader);
    std::string out;
    for (;;) {
      auto msg = reader->Recv();
      if (!msg) {
        EXPECT_TRUE(Is(msg.error(), ErrEOF)) << msg.error().Message();
        return out;
      }
      out += msg->data();
    }
  };
  // The contents of the cache's files.
  const auto cached = [&] {
    std::vector<std::string> files;
    const std::filesystem::path dir = server_->storage() + "/+ostrel/cache";
    if (!std::filesystem::exists(dir)) return files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
  };

  // A miss stores what the first clone is sent; the second clone is sent the
  // stored bytes, which are Git's advertisement.
  const double hits = hitMiss("hit"), misses = hitMiss("miss");
  const std::string head = rev(repo_, "main");
  EXPECT_EQ(rev(cloneChecked("first", {"-c", "protocol.version=0"}), "origin/main"), head);
  EXPECT_EQ(hitMiss("miss"), misses + 1);
  EXPECT_EQ(hitMiss("hit"), hits);
  EXPECT_EQ(rev(cloneChecked("second", {"-c", "protocol.version=0"}), "origin/main"), head);
  EXPECT_EQ(hitMiss("miss"), misses + 1);
  EXPECT_EQ(hitMiss("hit"), hits + 1);
  const std::string first = advertised();
  EXPECT_EQ(hitMiss("hit"), hits + 2);
  EXPECT_THAT(first, HasSubstr(head + " refs/heads/main"));
  EXPECT_EQ(first, computed());
  EXPECT_EQ(cached(), std::vector<std::string>{first});
  // A v2 client is never served from the cache.
  cloneChecked("v2", {"-c", "protocol.version=2"});
  EXPECT_EQ(hitMiss("hit"), hits + 2);
  EXPECT_EQ(hitMiss("miss"), misses + 1);

  // A push in between: the next advertisement is a miss showing it.
  const std::string clone = dir_.Join("first");
  dir_.Write("first/pushed.txt", "pushed\n");
  git({"-C", clone, "add", "pushed.txt"});
  git({"-C", clone, "-c", "user.name=J", "-c", "user.email=j@example.com", "commit", "--quiet", "-m", "pushed"});
  Ran p = gitHTTP({"-C", clone, "push", "origin", "main"});
  ASSERT_EQ(p.status, 0) << p.out;
  const std::string pushed = rev(clone, "HEAD");
  EXPECT_EQ(rev(cloneChecked("third", {"-c", "protocol.version=0"}), "origin/main"), pushed);
  EXPECT_EQ(hitMiss("miss"), misses + 2);
  EXPECT_EQ(hitMiss("hit"), hits + 2);
  const std::string second = advertised();
  EXPECT_EQ(hitMiss("hit"), hits + 3);
  EXPECT_THAT(second, HasSubstr(pushed + " refs/heads/main"));
  EXPECT_EQ(second, computed());

  // A push held in its pre-receive hook keeps the repository's lease open:
  // the hook tells it has started through one FIFO and waits on another.
  const std::string entered = dir_.Join("entered"), release = dir_.Join("release");
  ASSERT_EQ(::mkfifo(entered.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  customHook("pre-receive", "cat >/dev/null\necho in >'" + entered + "'\nread x <'" + release + "'");
  dir_.Write("first/held.txt", "held\n");
  git({"-C", clone, "add", "held.txt"});
  git({"-C", clone, "-c", "user.name=J", "-c", "user.email=j@example.com", "commit", "--quiet", "-m", "held"});
  const std::string held = rev(clone, "HEAD");
  Ran heldPush;
  std::thread pusher([&] { heldPush = gitHTTP({"-C", clone, "push", "origin", "main"}); });
  std::string line;
  std::getline(std::ifstream(entered), line);
  const double pending = server_->metric("ostrel_diskcache_errors_total{error=\"ErrPendingExists\"}");
  for (int i = 0; i < 2; ++i) {
    const std::string during = advertised();
    EXPECT_EQ(during, computed());
    EXPECT_THAT(during, HasSubstr(pushed + " refs/heads/main"));
  }
  EXPECT_EQ(hitMiss("hit"), hits + 3);
  EXPECT_EQ(hitMiss("miss"), misses + 2);
  EXPECT_EQ(server_->metric("ostrel_diskcache_errors_total{error=\"ErrPendingExists\"}"), pending + 2);
  std::ofstream(release) << "go\n";
  pusher.join();
  ASSERT_EQ(heldPush.status, 0) << heldPush.out;

  // The lease ended with a new generation: a miss, showing the push.
  const std::string after = advertised();
  EXPECT_THAT(after, HasSubstr(held + " refs/heads/main"));
  EXPECT_EQ(hitMiss("miss"), misses + 3);
  EXPECT_EQ(after, computed());
}

// A protocol-v2 "bundle-uri" command: without a bucket, upload-pack is told
// to advertise bundle URIs only by AdvertiseBundleURI, which answers it (an
// empty list); a plain fetch call leaves it unknown to Git.
TEST_P(SmartHTTPTest, AdvertiseBundleURIAnswersTheBundleURICommand) {
  const std::string body = Pkt("command=bundle-uri\n") + Pkt("object-format=" + hash() + "\n") + "0001" + "0000";
  testhelper::SmartHTTPBridge::UploadPackCall call = bridge_->UploadPack("repo.git", body, "version=2", true);
  ASSERT_FALSE(call.err) << call.err.Message() << server_->log();
  EXPECT_EQ(call.answer, "0000");
  EXPECT_EQ(call.stats.packets(), 4);

  call = bridge_->UploadPack("repo.git", body, "version=2", false);
  ASSERT_TRUE(call.err);
  EXPECT_EQ(status::Convert(call.err).code(), codes::FailedPrecondition) << call.err.Message();
  EXPECT_GT(server_->metric("ostrel_smarthttp_packfile_negotiation_requests_total{git_negotiation_feature=\"bundle-uri\"}"), 0);
}

// A server with a bundle bucket (the S3 emulator): frequent fetches
// generate the repository's bundle, which a later protocol-v2 clone that
// takes bundle URIs downloads before fetching the rest.
class BundleURIHTTPTest : public SmartHTTPTest {
 protected:
  void SetUp() override {
    if (std::string why = testhelper::S3rverUnavailable(); !why.empty()) GTEST_SKIP() << why;
    Result<std::unique_ptr<testhelper::S3rver>> emulator = testhelper::StartS3rver("bundles");
    ASSERT_TRUE(emulator) << emulator.error().Message();
    emulator_ = std::move(*emulator);
    SmartHTTPTest::SetUp();
  }
  std::string extraConfig() const override {
    return "[bundle_uri]\nbucket_url = \"" + emulator_->URL() + "\"\n";
  }
  std::unique_ptr<testhelper::S3rver> emulator_;
};

TEST_P(BundleURIHTTPTest, FrequentFetchesGenerateABundleThatClonesDownload) {
  const std::string download = "/repo.git/uri/default.bundle?X-Amz-Algorithm";
  setMetadata({featureflag::BundleGeneration.MetadataKey(), "true"});
  for (int i = 0; i < 5; ++i) cloneChecked(Sprintf("fetch%d", i), {"-c", "protocol.version=0", "--bare"});
  ASSERT_TRUE(server_->logged({"bundle generated successfully"})) << server_->log();
  // The bucket itself, not the emulator's log: it logs after it answers.
  Result<std::shared_ptr<bucket::Bucket>> bucket = bucket::OpenBucket(Context(), emulator_->URL());
  ASSERT_TRUE(bucket) << bucket.error().Message();
  Result<bool> stored = (*bucket)->Exists(Context(), "default/repo.git/uri/default.bundle");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_TRUE(*stored);
  EXPECT_THAT(emulator_->Log(), Not(HasSubstr(download)));

  setMetadata({featureflag::BundleGeneration.MetadataKey(), "true", featureflag::BundleURI.MetadataKey(), "true"});
  const std::string clone = cloneChecked("bundled", {"-c", "transfer.bundleURI=true", "-c", "protocol.version=2"});
  EXPECT_EQ(rev(clone, "origin/main"), rev(repo_, "main"));
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       emulator_->Log().find(download) == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THAT(emulator_->Log(), HasSubstr(download));
  // The signed URL is a credential: no log record holds one.
  EXPECT_THAT(server_->log(), Not(HasSubstr("X-Amz-Signature")));
  EXPECT_THAT(server_->log(), Not(HasSubstr("X-Amz-Credential")));
}

INSTANTIATE_TEST_SUITE_P(HashesAndBuilds, BundleURIHTTPTest,
                         ::testing::Values("sha1-prev", "sha256-prev", "sha1-master", "sha256-master"));

// After a deepen request, a Git that is killed while it sends the pack has
// not served a shallow fetch: the call fails and no byte is counted.
TEST_P(SmartHTTPTest, ShallowFetchOfAGitKilledMidPackFails) {
  const std::string head = commitBig();
  const std::string body = Pkt("command=fetch\n") + Pkt("object-format=" + hash() + "\n") + "0001" +
                           Pkt("ofs-delta\n") + Pkt("want " + head + "\n") + Pkt("deepen 1\n") + Pkt("done\n") +
                           "0000";

  // Whole, the request succeeds and counts under "shallow".
  double shallow = served("shallow");
  testhelper::SmartHTTPBridge::UploadPackCall call = bridge_->UploadPack("repo.git", body, "version=2");
  ASSERT_FALSE(call.err) << call.err.Message();
  EXPECT_GT(call.answer.size(), size_t{16 << 20});
  EXPECT_GT(served("shallow"), shallow);

  shallow = served("shallow");
  int killed = 0;
  call = bridge_->UploadPack("repo.git", body, "version=2", false, [&](const std::string&) {
    killed = killUploadPack();
    return true;
  });
  ASSERT_EQ(killed, 1);
  ASSERT_TRUE(call.err);
  EXPECT_EQ(status::Convert(call.err).code(), codes::FailedPrecondition) << call.err.Message();
  EXPECT_THAT(status::Convert(call.err).message(), HasSubstr("waiting for upload-pack"));
  EXPECT_EQ(served("shallow"), shallow);
}

TEST_P(SmartHTTPTest, PushStatisticsAreLogged) {
  setMetadata({featureflag::ReceivePackStats.MetadataKey(), "true"});
  const std::string clone = cloneChecked("clone", {});
  const std::string zero(hash() == "sha1" ? 40 : 64, '0');
  struct Case {
    std::vector<std::string> push;
    int creates, deletes, updates;
  };
  const Case cases[] = {
      {{"main:refs/heads/topic"}, 1, 0, 0},
      {{":refs/heads/topic"}, 0, 1, 0},
      {{"main"}, 0, 0, 1},
  };
  for (const Case& c : cases) {
    if (c.updates > 0) {
      dir_.Write("clone/u.txt", "update\n");
      git({"-C", clone, "add", "u.txt"});
      git({"-C", clone, "-c", "user.name=J", "-c", "user.email=j@example.com", "commit", "--quiet", "-m", "u"});
    }
    std::vector<std::string> args = {"-C", clone, "push", "origin"};
    args.insert(args.end(), c.push.begin(), c.push.end());
    Ran p = gitHTTP(args);
    ASSERT_EQ(p.status, 0) << p.out;
    const std::vector<std::string> lines = server_->logLines(
        {"receive-pack request parsed", Sprintf("\"receive_pack.creates\":%d,", c.creates),
         Sprintf("\"receive_pack.deletes\":%d,", c.deletes), Sprintf("\"receive_pack.updates\":%d,", c.updates),
         "\"receive_pack.commands\":1,"});
    EXPECT_EQ(lines.size(), 1u) << c.push[0] << "\n" << server_->log();
  }
  EXPECT_EQ(server_->logLines({"receive-pack request parsed"}).size(), 3u);
  // The update carried one commit, its tree and blob.
  EXPECT_EQ(server_->logLines({"receive-pack request parsed", "\"receive_pack.objects\":3,"}).size(), 1u);
}

TEST_P(SmartHTTPTest, PushesInATransactionEndWithTheCommittedZeroVote) {
  setMetadata({txinfo::kTransactionKey, txinfo::Serialize(txinfo::Transaction{0, 7, "node-1", true})});
  const std::string clone = cloneChecked("clone", {});
  Ran p = gitHTTP({"-C", clone, "push", "origin", "main:refs/heads/copy"});
  ASSERT_EQ(p.status, 0) << p.out;
  std::vector<transactiontest::Cast> votes = router_->Votes();
  ASSERT_FALSE(votes.empty());
  EXPECT_EQ(votes.back(),
            transactiontest::VoteOf("router", 7, "node-1", voting::Vote(), VoteTransactionRequest::COMMITTED_PHASE));
  EXPECT_EQ(rev(repo_, "refs/heads/copy"), rev(repo_, "main"));

  // A refused push stops the transaction; the final vote then meets the
  // stop, and the call still succeeds.
  customHook("pre-receive", "cat >/dev/null\necho no >&2\nexit 1");
  router_->ClearVotes();
  p = gitHTTP({"-C", clone, "push", "origin", "main:refs/heads/other"});
  EXPECT_NE(p.status, 0);
  EXPECT_EQ(rev(repo_, "refs/heads/other"), "");
  votes = router_->Votes();
  ASSERT_FALSE(votes.empty());
  EXPECT_EQ(votes.back(),
            transactiontest::VoteOf("router", 7, "node-1", voting::Vote(), VoteTransactionRequest::COMMITTED_PHASE));
  EXPECT_TRUE(server_->logged({"/ostrel.SmartHTTPService/PostReceivePack", "\"grpc.code\":\"OK\"", "\"grpc.time_ms\""}));
  EXPECT_TRUE(server_->logLines({"/ostrel.SmartHTTPService/PostReceivePack", "\"grpc.code\":\"Aborted\""}).empty());
}

// Fetches whose pack the pack-objects hook makes: upload-pack runs Git's
// pack-objects through ostrel-hooks, which asks the server's hook service
// for the pack over a side connection.
class PackObjectsHookTest : public SmartHTTPTest {
 protected:
  std::string extraConfig() const override {
    return "[hooks]\npackobjects_hook_max_proc = 1\n\n[pack_objects_cache]\nenabled = true\n\n"
           "[pack_objects_limiting]\nmax_concurrency = 1\nmax_queue_length = 1\n";
  }
  // The environment and status of every running ostrel-hooks process of
  // this test's server (its runtime directory is in their environment).
  std::vector<std::pair<std::string, std::string>> runningHooks() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = e.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // Empty once the process has left.
      auto read = [&](const char* name) { return os::ReadFile(e.path() / name).value_or(""); };
      const std::string cmdline = read("cmdline");
      const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
      if (!argv0.ends_with("/ostrel-hooks")) continue;
      std::string env = read("environ");
      if (env.find(server_->runtimeDir()) == std::string::npos) continue;
      out.emplace_back(std::move(env), read("status"));
    }
    return out;
  }
  // Whether a pack-objects call waits in the limiter's queue, waiting up to
  // a minute for one to.
  bool waitQueued() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      if (server_->metric("ostrel_pack_objects_queued{auth=\"authenticated\"}") +
              server_->metric("ostrel_pack_objects_queued{auth=\"unauthenticated\"}") >=
          1) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  // The side-connection directories under the server's runtime directory.
  std::vector<std::filesystem::path> channelDirs() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(server_->runtimeDir())) {
      if (e.is_directory() && e.path().filename() == "chan.d") out.push_back(e.path());
    }
    return out;
  }
};

TEST_P(PackObjectsHookTest, ClonesThroughTheHook) {
  const double hooked = server_->metric(
      "ostrel_grpc_server_handled_total{grpc_code=\"OK\",grpc_method=\"PackObjectsHookWithSidechannel\","
      "grpc_service=\"ostrel.HookService\",grpc_type=\"unary\"}");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--progress"}, std::vector<std::string>{"--progress", "--filter=blob:none"}}) {
    bridge_->SetGitConfigOptions({"uploadpack.allowFilter=true"});
    const std::string target = dir_.Join(Sprintf("clone-%d", args.size()));
    std::vector<std::string> argv = {"clone"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {url(), target});
    Ran r = gitHTTP(argv);
    ASSERT_EQ(r.status, 0) << r.out << server_->log();
    // Git's progress reaches the cloner through the hook.
    EXPECT_THAT(r.out, HasSubstr("remote: Enumerating objects")) << r.out;
    Ran fsck = Shell({testhelper::GitPath(), "-C", target, "fsck", "--strict"});
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    EXPECT_EQ(rev(target, "origin/main"), rev(repo_, "main"));
  }
  EXPECT_TRUE(server_->logged({"PackObjectsHookWithSidechannel", "\"grpc.code\":\"OK\""}));
  const std::vector<std::filesystem::path> dirs = channelDirs();
  EXPECT_FALSE(dirs.empty());
  for (const auto& d : dirs) EXPECT_TRUE(std::filesystem::is_empty(d)) << d;
  (void)hooked;
}

// With the one pack-objects slot taken and the one queue place too, a
// third clone is refused, and the cloner reads why; the queued clone gets
// its pack once the slot is free.
TEST_P(PackObjectsHookTest, AFullLimitIsToldToTheCloner) {
  // The limit applies per client address, as the front end names it.
  setMetadata({"remote_ip", "203.0.113.7"});
  const std::string head = commitBig();
  const std::string body = Pkt("command=fetch\n") + Pkt("object-format=" + hash() + "\n") + "0001" +
                           Pkt("ofs-delta\n") + Pkt("want " + head + "\n") + Pkt("done\n") + "0000";
  Ran queued, refused;
  std::thread queuedClone;
  bool sawQueued = false;
  std::vector<std::pair<std::string, std::string>> hooks;
  testhelper::SmartHTTPBridge::UploadPackCall call =
      bridge_->UploadPack("repo.git", body, "version=2", false, [&](const std::string& answer) {
        // The first pack is under way through the hook: its slot is taken
        // until this caller reads on.
        if (answer.find("PACK") == std::string::npos) return false;
        hooks = runningHooks();
        queuedClone = std::thread([&] { queued = gitHTTP({"clone", url(), dir_.Join("queued")}); });
        sawQueued = waitQueued();
        refused = gitHTTP({"clone", url(), dir_.Join("refused")});
        return true;
      });
  if (queuedClone.joinable()) queuedClone.join();
  ASSERT_FALSE(call.err) << call.err.Message();
  ASSERT_TRUE(sawQueued) << server_->metrics();
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.out, HasSubstr("error resource exhausted, please try again later")) << refused.out;
  EXPECT_EQ(queued.status, 0) << queued.out;
  EXPECT_EQ(rev(dir_.Join("queued"), "origin/main"), head);

  // The hook making the first pack ran with the processor cap the server
  // configured, and kept to it.
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_THAT(hooks[0].first, HasSubstr(std::string("OSTREL_PACKOBJECTS_HOOK_MAX_PROC=1") + '\0'));
  EXPECT_THAT(hooks[0].second, ::testing::ContainsRegex("Cpus_allowed_list:\t[0-9]+\n"));
}

INSTANTIATE_TEST_SUITE_P(HashesAndBuilds, PackObjectsHookTest,
                         ::testing::Values("sha1-prev", "sha256-prev", "sha1-master", "sha256-master"));

INSTANTIATE_TEST_SUITE_P(HashesAndBuilds, SmartHTTPTest,
                         ::testing::Values("sha1-prev", "sha256-prev", "sha1-master", "sha256-master"));

}  // namespace
}  // namespace ostrel::smarthttp
