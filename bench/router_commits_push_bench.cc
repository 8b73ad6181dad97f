// Pushes of many commits through the router against the same pushes to one
// server directly, measured in the same run: a running router (in process,
// per-repository election) before three real servers and a real
// PostgreSQL. Through the router a push is voted on by all three servers
// and recorded in the database; directly it goes to one server's
// repository of its own.
//
// Each round adds `commits` commits (each changing one small file) to the
// work tree's main and pushes them, over the SSH service (the test SSH
// command), to the router and directly, in alternating order. A round
// prints direct time over router time (1.0: the router costs nothing); the
// end prints the ratio's median and range.
//
//   router_commits_push_bench [rounds] [commits] [sha1|sha256]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "internal/base/filepath.h"
#include "internal/cli/kestrane/serve.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/wendex/wendextest/fake.h"
#include "repository.ostrel.h"

namespace {

namespace k = ::ostrel::kestrane;
using ostrel::bench::Clock;
using ostrel::bench::Seconds;
constexpr char kVirtualStorage[] = "default";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "router_commits_push_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Run(const std::vector<std::string>& argv) {
  auto out = ostrel::testhelper::Run(argv);
  if (!out) Fail(out.error().Message());
  return *out;
}

std::string Data(const std::string& text) { return "data " + std::to_string(text.size()) + "\n" + text + "\n"; }

// Appends count commits to work's main, each rewriting one of ten small
// files; next numbers the commits across calls.
void Commits(const std::string& work, int count, int& next) {
  std::string script;
  for (int i = 0; i < count; ++i, ++next) {
    script += "commit refs/heads/main\n";
    script += "committer T <t@example.com> " + std::to_string(1700000000 + next) + " +0000\n";
    script += Data("commit " + std::to_string(next));
    if (i == 0 && next > 0) script += "from refs/heads/main^0\n";
    script += "M 644 inline f" + std::to_string(next % 10) + "\n";
    script += Data("content of commit " + std::to_string(next));
  }
  if (ostrel::Error err = ostrel::testhelper::FastImport(work, script)) Fail(err.Message());
}

double Push(const std::string& work, const std::string& address, const std::string& storage,
            const std::string& path) {
  const auto start = Clock::now();
  Run({"/usr/bin/env", "GIT_SSH_COMMAND=" SSH_TEST_COMMAND, "GIT_SSH_VARIANT=simple",
       "OSTREL_TEST_SSH_ADDRESS=" + address, "OSTREL_TEST_SSH_STORAGE=" + storage,
       "OSTREL_TEST_SSH_REPOSITORY=" + path, "OSTREL_TEST_SSH_PROJECT=project-1", "OSTREL_TEST_SSH_USER=key-7",
       ostrel::testhelper::GitPath(), "-C", work, "push", "--quiet", "ssh://server/" + path, "main"});
  return Seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int commits = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::string hash = argc > 3 ? argv[3] : "sha1";
  if (rounds < 1 || commits < 1 || (hash != "sha1" && hash != "sha256")) {
    Fail("usage: router_commits_push_bench [rounds] [commits] [sha1|sha256]");
  }

  ostrel::wendextest::FakeAPI platform;
  platform.Set("/api/v1/internal/allowed", {.body = R"({"status":true})"});
  platform.Set("/api/v1/internal/pre_receive", {.body = R"({"reference_counter_increased":true})"});
  platform.Set("/api/v1/internal/post_receive", {.body = R"({"reference_counter_decreased":true})"});
  k::kestranetest::OstrelNodes nodes({.count = 3, .wendex_url = platform.URL()});
  k::kestranetest::Database database;
  k::config::Config cfg;
  cfg.virtual_storages = {nodes.VirtualStorage(kVirtualStorage)};
  cfg.db = database.Config();
  ostrel::testhelper::TempDir dir;
  cfg.socket_path = dir.Join("kestrane.sock");
  cfg.failover.enabled = true;
  cfg.failover.election_strategy = std::string(k::config::ElectionStrategyPerRepository);
  cfg.logging.Level = "error";
  auto router = ostrel::cli::kestrane::Router::Start(ostrel::Context(), cfg, ostrel::log::Logger());
  if (!router) Fail(router.error().Message());
  const std::string routed = (*router)->Addresses().front();

  // The same empty repository through the router and on one server.
  const std::string git = ostrel::testhelper::GitPath();
  ostrel::CreateRepositoryRequest create;
  create.mutable_repository()->set_storage_name(kVirtualStorage);
  create.mutable_repository()->set_relative_path("repo.git");
  create.set_object_format(hash == "sha256" ? ostrel::OBJECT_FORMAT_SHA256 : ostrel::OBJECT_FORMAT_SHA1);
  auto conn = ostrel::rpc::ClientConn::Dial(routed);
  if (!conn) Fail(conn.error().Message());
  if (auto created = ostrel::NewRepositoryServiceClient(*conn).CreateRepository(ostrel::Context(), create); !created) {
    Fail(created.error().Message());
  }
  Run({git, "init", "--quiet", "--bare", "--object-format=" + hash, "-b", "main",
       ostrel::filepath::Join(nodes[0].storage(), "direct.git")});

  const std::string work = dir.Join("work");
  Run({git, "init", "--quiet", "--object-format=" + hash, "-b", "main", work});
  std::vector<double> ratios;
  int next = 0;
  for (int r = 0; r < rounds; ++r) {
    Commits(work, commits, next);
    double times[2];  // direct, router
    for (int i = 0; i < 2; ++i) {
      const bool direct = (i == 0) == (r % 2 == 0);
      times[direct ? 0 : 1] = direct ? Push(work, nodes[0].address(), nodes[0].storageName(), "direct.git")
                                     : Push(work, routed, kVirtualStorage, "repo.git");
    }
    ratios.push_back(times[0] / times[1]);
    std::printf("round %d: %d commits: direct %.3fs, router %.3fs, ratio %.2f\n", r + 1, commits, times[0], times[1],
                ratios.back());
  }
  const auto s = ostrel::bench::Summarize(ratios);
  std::printf("%d-commit push direct/router (%s): median %.2f, range %.2f-%.2f\n", commits, hash.c_str(), s.median,
              s.low, s.high);
  (*router)->Stop();
  return 0;
}
