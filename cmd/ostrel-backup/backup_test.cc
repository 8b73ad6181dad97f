// ostrel-backup as operators run it: the program with jobs on standard
// input, against two running servers (one storage each, the second behind a
// token), into a directory and into each object store's emulator (or fake);
// then its messages and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/bucket/internal.h"
#include "internal/testhelper/azurite.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/gcs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/gitrun.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "internal/testhelper/program.h"
#include "internal/testhelper/s3rver.h"
#include "repository.ostrel.h"

extern char** environ;

namespace ostrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "secret-token-of-other";

// Shell scripts with the packed Git first on the path.
constexpr auto& sh = testhelper::Sh;

std::string fileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// This process's environment with extra entries ("NAME=value") replacing
// or joining it.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || x.starts_with(name + "=");
    if (!replaced && name != "OSTREL_SERVERS") env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

testhelper::ProgramRun tool(const std::vector<std::string>& args, const std::string& input,
                            const std::vector<std::string>& env = {}) {
  return testhelper::RunProgram(OSTREL_BACKUP_BIN, {.args = args, .env = environment(env), .in = input});
}

// The messages the program logged at level error, in order.
std::vector<std::string> errors(const std::string& out) {
  std::vector<std::string> msgs;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.value("level", "") == "error") msgs.push_back(record.value("msg", ""));
  }
  return msgs;
}

std::string job(const std::string& address, const std::string& storage, const std::string& rel,
                const std::string& project = "") {
  nlohmann::json j = {{"storage_name", storage}, {"relative_path", rel}};
  if (!address.empty()) j["address"] = address;
  if (!project.empty()) j["wx_project_path"] = project;
  return j.dump() + "\n";
}

// The calls of method the server has started.
double calls(testhelper::OstrelProcess& s, const std::string& method) {
  double total = 0;
  std::istringstream lines(s.metrics());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("grpc_server_started_total{") && line.find("grpc_method=\"" + method + "\"") != std::string::npos) {
      total += std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  return total;
}

// What a restore must bring back.
struct State {
  std::string refs, head, objects, hooks;
  friend bool operator==(const State&, const State&) = default;
  friend void PrintTo(const State& s, std::ostream* os) {
    *os << "refs:\n" << s.refs << "\nHEAD: " << s.head << "\nobjects:\n" << s.objects << "\nhooks: " << s.hooks.size();
  }
};

// Sink ("dir" or "s3") and the servers' Git build.
using Param = std::tuple<std::string, std::string>;

class ToolFixture : public ::testing::Test {
 protected:
  // Starts the servers, and the emulator for sink "s3".
  void start(const std::string& sink, const std::string& build) {
    sinkKind_ = sink;
    if (sink == "s3") {
      auto s3 = testhelper::StartS3rver("backups");
      ASSERT_TRUE(s3.has_value()) << s3.error().Message();
      s3_ = std::move(*s3);
      sink_ = s3_->URL();
    } else if (sink == "azblob") {
      auto azurite = testhelper::StartAzurite();
      ASSERT_TRUE(azurite.has_value()) << azurite.error().Message();
      azurite_ = std::move(*azurite);
      sink_ = azurite_->URL("backups");
      ASSERT_FALSE(bucket::CreateAzureContainer(Context(), sink_));
    } else if (sink == "gs") {
      auto gcs = testhelper::StartGCSFake();
      ASSERT_TRUE(gcs.has_value()) << gcs.error().Message();
      gcs_ = std::move(*gcs);
      gcs_->CreateBucket("backups");
      sink_ = gcs_->URL("backups");
    } else {
      sink_ = dir_.Join("sink");
    }
    std::vector<std::string> env;
    if (build == "master") env.push_back("OSTREL_TESTING_ENABLE_ALL_FEATURE_FLAGS=true");
    a_ = std::make_unique<testhelper::OstrelProcess>(
        testhelper::OstrelOptions{.binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR, .env = env});
    b_ = std::make_unique<testhelper::OstrelProcess>(testhelper::OstrelOptions{
        .binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR, .storage_name = "other", .token = kToken, .env = env});
    ASSERT_NE(a_->conn(), nullptr);
    ASSERT_NE(b_->conn(), nullptr);
  }

  const std::string& sinkKind() const { return sinkKind_; }

  // OSTREL_SERVERS naming both servers.
  std::string servers() const {
    const nlohmann::json j = {{"default", {{"address", a_->address()}, {"token", ""}}},
                              {"other", {{"address", b_->address()}, {"token", kToken}}}};
    return "OSTREL_SERVERS=" + base64::Encode(j.dump());
  }

  // A bare repository at rel of server s, with a work tree beside it that
  // pushes to it.
  void init(testhelper::OstrelProcess& s, const std::string& rel, const std::string& flags) {
    sh(s.storage(), Sprintf("mkdir -p $(dirname %s); git init -q --bare %s --initial-branch=main %s; "
                            "git clone -q %s %s.work 2>/dev/null",
                            rel, flags, rel, rel, rel));
  }
  void push(testhelper::OstrelProcess& s, const std::string& rel, const std::string& name) {
    sh(filepath::Join(s.storage(), rel) + ".work",
       Sprintf("echo %s >> %s; git add .; git commit -qm %s; git tag -a -m %s t-%s; "
               "git checkout -qb b-%s; echo x >> %s; git commit -qam x; git checkout -q main; "
               "git push -q origin main b-%s t-%s",
               name, name, name, name, name, name, name, name, name));
  }
  void hooks(testhelper::OstrelProcess& s, const std::string& rel) {
    const std::string dir = filepath::Join(s.storage(), rel, "custom_hooks");
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/pre-receive", std::ios::binary) << "#!/bin/sh\nexit 0\n\x01\xff " << rel;
    std::filesystem::permissions(dir + "/pre-receive", std::filesystem::perms(0755));
  }
  State state(testhelper::OstrelProcess& s, const std::string& rel) {
    const std::string path = filepath::Join(s.storage(), rel);
    return State{sh(path, "git for-each-ref --format='%(objectname) %(refname)'"), sh(path, "git symbolic-ref HEAD"),
                 sh(path, "git rev-list --all --objects | sort"), fileContent(path + "/custom_hooks/pre-receive")};
  }
  void removeRepo(testhelper::OstrelProcess& s, const std::string& rel) {
    RemoveRepositoryRequest request;
    request.mutable_repository()->set_storage_name(s.storageName());
    request.mutable_repository()->set_relative_path(rel);
    auto r = RepositoryServiceClient(s.conn()).RemoveRepository(Context(), request);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  bool exists(testhelper::OstrelProcess& s, const std::string& rel) {
    return std::filesystem::exists(filepath::Join(s.storage(), rel));
  }
  // The four jobs: three on the first server through their own address
  // (one of a repository that never existed), one on the second through
  // OSTREL_SERVERS.
  std::string jobs() const {
    return job(a_->address(), "default", "sha1.git", "group/sha1") + job(a_->address(), "default", "empty.git") +
           job(a_->address(), "default", "missing.git") + job("", "other", "sha256/reftable.git");
  }

  testhelper::TempDir dir_;
  std::unique_ptr<testhelper::S3rver> s3_;
  std::unique_ptr<testhelper::Azurite> azurite_;
  std::unique_ptr<testhelper::GCSFake> gcs_;
  std::string sinkKind_, sink_;
  std::unique_ptr<testhelper::OstrelProcess> a_, b_;
};

class BackupToolTest : public ToolFixture, public ::testing::WithParamInterface<Param> {
 protected:
  void SetUp() override { start(std::get<0>(GetParam()), std::get<1>(GetParam())); }
};

class DanglingTest : public ToolFixture {
 protected:
  void SetUp() override { start("dir", "prev"); }
};

INSTANTIATE_TEST_SUITE_P(Sinks, BackupToolTest,
                         ::testing::Combine(::testing::Values("dir", "s3", "azblob", "gs"), ::testing::Values("prev", "master")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

// A full backup and two incremental ones with pushes between, restored into
// removed repositories: references, objects and hooks come back, Git finds
// nothing wrong, the empty repository is back empty and the missing one
// stays missing. Each run leaves its marker, and the restore without an ID
// finds the last.
TEST_P(BackupToolTest, CreateThenRestoreThroughBothServers) {
  init(*a_, "sha1.git", "--object-format=sha1");
  init(*a_, "empty.git", "--object-format=sha1");
  init(*b_, "sha256/reftable.git", "--object-format=sha256 --ref-format=reftable");
  hooks(*a_, "sha1.git");
  hooks(*b_, "sha256/reftable.git");
  push(*a_, "sha1.git", "one");
  push(*b_, "sha256/reftable.git", "one");

  const std::vector<std::string> env = {servers()};
  const std::vector<std::string> ids = {"20260101000000", "20260102000000", "20260103000000"};
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i == 1) {
      push(*a_, "sha1.git", "two");
      push(*b_, "sha256/reftable.git", "two");
    }
    if (i == 2) {
      // A new tag, a deleted branch and a branch moved back.
      for (auto [s, rel] : {std::pair{a_.get(), "sha1.git"}, std::pair{b_.get(), "sha256/reftable.git"}}) {
        push(*s, rel, "three");
        sh(filepath::Join(s->storage(), rel) + ".work", "git push -q origin :b-one; git push -q -f origin b-two~1:b-two");
      }
    }
    std::vector<std::string> args = {"create", "-path", sink_, "-id=" + ids[i], "--parallel", "2"};
    if (i > 0) args.push_back("-incremental");
    const auto r = tool(args, jobs(), env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr(kToken)));
    if (sinkKind() == "dir") {
      EXPECT_TRUE(std::filesystem::exists(filepath::Join(sink_, "backup_ids", ids[i])));
    }
  }
  const State sha1 = state(*a_, "sha1.git");
  const State sha256 = state(*b_, "sha256/reftable.git");
  ASSERT_THAT(sha1.refs, HasSubstr("refs/tags/t-three"));
  ASSERT_THAT(sha1.refs, Not(HasSubstr("refs/heads/b-one")));

  removeRepo(*a_, "sha1.git");
  removeRepo(*a_, "empty.git");
  removeRepo(*b_, "sha256/reftable.git");
  const auto r = tool({"restore", "--path=" + sink_, "-parallel-storage", "1"}, jobs(), env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr(kToken)));

  EXPECT_EQ(state(*a_, "sha1.git"), sha1);
  EXPECT_EQ(state(*b_, "sha256/reftable.git"), sha256);
  sh(filepath::Join(a_->storage(), "sha1.git"), "git fsck --strict --no-dangling");
  sh(filepath::Join(b_->storage(), "sha256/reftable.git"), "git fsck --strict --no-dangling");
  EXPECT_EQ(sh(filepath::Join(b_->storage(), "sha256/reftable.git"), "git rev-parse --show-object-format"), "sha256");
  EXPECT_TRUE(exists(*a_, "empty.git"));
  EXPECT_EQ(sh(filepath::Join(a_->storage(), "empty.git"), "git for-each-ref | wc -l"), "0");
  EXPECT_FALSE(exists(*a_, "missing.git"));
}

// -remove-all-repositories: what the input did not restore goes, while
// object pools and a repository the job names as "a//b.git" stay; with one
// job failing nothing is removed.
TEST_F(DanglingTest, RestoreRemovesWhatTheInputDidNotRestore) {
  init(*a_, "keep.git", "");
  init(*a_, "a/b.git", "");
  init(*a_, "extra.git", "");
  push(*a_, "keep.git", "one");
  push(*a_, "a/b.git", "one");
  const std::string pool = "@pools/ab/cd/abcd" + std::string(60, '0') + ".git";
  init(*a_, pool, "");
  const std::vector<std::string> env = {servers()};
  const std::string input = job(a_->address(), "default", "keep.git") + job("", "default", "a//b.git");
  auto r = tool({"create", "-path", sink_, "-id", "20260101000000"}, input, env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // A failing job: nothing is removed.
  r = tool({"restore", "-path", sink_, "-remove-all-repositories", "default"}, input + job("", "nowhere", "x.git"), env);
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(errors(r.out).empty()) << r.out;
  EXPECT_THAT(errors(r.out).back(), HasSubstr("restore: pipeline: 1 failures encountered:\n - x.git: "));
  EXPECT_TRUE(exists(*a_, "extra.git"));

  r = tool({"restore", "-path", sink_, "-remove-all-repositories=default,other"}, input, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(exists(*a_, "extra.git"));
  EXPECT_TRUE(exists(*a_, "keep.git"));
  EXPECT_TRUE(exists(*a_, "a/b.git"));
  EXPECT_TRUE(exists(*a_, pool));
  EXPECT_THAT(state(*a_, "a/b.git").refs, HasSubstr("refs/tags/t-one"));

  // Without OSTREL_SERVERS the listing fails with a warning, and nothing
  // is removed.
  init(*a_, "extra.git", "");
  r = tool({"restore", "-path", sink_, "-remove-all-repositories", "default"}, job(a_->address(), "default", "keep.git"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"msg\":\"failed to list repositories\""));
  EXPECT_TRUE(exists(*a_, "extra.git"));
}

// Server-side mode: each server backs up into and restores from its own
// backup location, and no bundle passes through the tool. The run's marker
// goes to the servers' backup ID service, from which a restore without an
// ID finds the run.
TEST(ServerSideTest, BackupsStayOnTheServers) {
  auto s3 = testhelper::StartS3rver("server-side");
  ASSERT_TRUE(s3.has_value()) << s3.error().Message();
  const std::string config = Sprintf("\n[backup]\nbucket_url = \"%s\"\n", (*s3)->URL());
  testhelper::OstrelProcess a({.binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR, .extra_config = config});
  testhelper::OstrelProcess b({.binary = OSTREL_BINARY,
                               .bin_dir = OSTREL_BIN_DIR,
                               .extra_config = config,
                               .storage_name = "other",
                               .token = kToken});
  for (auto* s : {&a, &b}) {
    sh(s->storage(), "git init -q --bare --initial-branch=main r.git; git clone -q r.git r.git.work 2>/dev/null; "
                     "cd r.git.work; echo a > a; git add a; git commit -qm a; git push -q origin main");
  }
  const nlohmann::json servers = {{"default", {{"address", a.address()}}},
                                  {"other", {{"address", b.address()}, {"token", kToken}}}};
  const std::vector<std::string> env = {"OSTREL_SERVERS=" + base64::Encode(servers.dump())};
  const std::string input = job("", "default", "r.git") + job("", "other", "r.git") + job("", "other", "missing.git");

  auto r = tool({"create", "-server-side", "-id", "20260101000000"}, input, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(errors(r.out).empty()) << r.out;
  EXPECT_EQ(calls(a, "CreateBundle") + calls(b, "CreateBundle"), 0);

  const std::string before = sh(filepath::Join(b.storage(), "r.git"), "git for-each-ref");
  RemoveRepositoryRequest request;
  request.mutable_repository()->set_storage_name("other");
  request.mutable_repository()->set_relative_path("r.git");
  ASSERT_TRUE(RepositoryServiceClient(b.conn()).RemoveRepository(Context(), request).has_value());
  r = tool({"restore", "-server-side"}, job("", "other", "r.git"), env);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("read latest backup ID failed"))) << r.out;
  EXPECT_EQ(sh(filepath::Join(b.storage(), "r.git"), "git for-each-ref"), before);
  EXPECT_EQ(calls(b, "FetchBundle"), 0);
}

// Both subcommands' messages and exit statuses.
TEST(CommandLineTest, MessagesAndExitStatuses) {
  testhelper::TempDir dir;
  const std::string sink = dir.Join("sink");
  const std::string secretJob = R"({"address":"unix:/nowhere","token":"secret-token-in-job",)";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> env;
    int status;
    std::string message;  // the run's error, logged last; no error logged when empty
  };
  const std::vector<Case> cases = {
      {"create, empty input", {"create", "-path", sink}, "", {}, 0, ""},
      {"restore, empty input", {"restore", "--path", sink}, "", {}, 0, ""},
      {"path with server-side", {"create", "--server-side", "-path=" + sink}, "{", {}, 1,
       "create: path cannot be used with server-side backups"},
      {"restore path with server-side", {"restore", "-server-side=true", "--path=" + sink}, "{", {}, 1,
       "restore: path cannot be used with server-side backups"},
      {"bad prefix", {"create", "-path", sink, "-path-prefix", "/abs"}, "{", {}, 1,
       "create: validate backup path prefix: invalid backup path prefix: must be a relative path"},
      {"restore bad prefix", {"restore", "-path", sink, "-path-prefix", "a/../b"}, "{", {}, 1,
       "restore: validate backup path prefix: invalid backup path prefix: must be a clean relative path without "
       "traversal"},
      {"bad backend", {"restore", "-path", sink, "-reference-backend", "bogus"}, "{", {}, 1,
       "restore: validate reference backend: unknown reference backend: \"bogus\""},
      {"negative parallel", {"create", "-path", sink, "-parallel", "-1"}, "{", {}, 1,
       "create: parallel cannot be negative: -1"},
      {"negative per storage", {"restore", "-path", sink, "-parallel-storage=-2"}, "{", {}, 1,
       "restore: parallel-storage cannot be negative: -2"},
      {"malformed servers", {"create", "-path", sink}, "{", {"OSTREL_SERVERS=not-base64-secret"}, 1,
       "injecting OSTREL_SERVERS: failed decoding base64: "},
      {"malformed job", {"create", "-path", sink}, secretJob, {}, 1, "create: job 1: malformed JSON"},
      {"restore, malformed second job", {"restore", "-path", sink}, job("", "a", "x.git") + secretJob, {}, 1,
       "restore: job 2: malformed JSON"},
      {"no server for a job", {"create", "-path", sink}, job("", "default", "x.git", "g/x"), {}, 1,
       "create: pipeline: 1 failures encountered:\n - x.git (g/x): manager: set context server info: empty "
       "metadata\n"},
      {"no server, server-side", {"create", "-server-side"}, job("", "default", "x.git"), {}, 1,
       "create: pipeline: 1 failures encountered:\n - x.git: server-side create: set context server info: empty "
       "metadata\n"},
      {"token but no address", {"restore", "-server-side", "-id", "x"},
       R"({"token":"secret-token-in-job","storage_name":"default","relative_path":"x.git"})", {}, 1,
       "restore: pipeline: 1 failures encountered:\n - x.git: server-side restore: address is empty\n"},
      {"unknown flag", {"create", "-nope"}, "", {}, 1, ""},
  };
  for (const Case& c : cases) {
    const auto r = tool(c.args, c.input, c.env);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    const std::vector<std::string> logged = errors(r.out);
    if (c.message.empty()) {
      EXPECT_TRUE(logged.empty()) << c.name << "\n" << r.out;
    } else {
      ASSERT_FALSE(logged.empty()) << c.name << "\n" << r.out;
      EXPECT_THAT(logged.back(), ::testing::StartsWith(c.message)) << c.name;
    }
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("secret"))) << c.name;
  }
  // An empty run writes no marker.
  EXPECT_FALSE(std::filesystem::exists(filepath::Join(sink, "backup_ids")));

  const auto version = tool({"--version"}, "");
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, ::testing::StartsWith("Ostrel Backup, version "));
}

}  // namespace
}  // namespace ostrel
