// Merging a branch into a target reference through UserMergeToRef over a
// Unix socket, against what the service asks of Git run directly, measured
// in the same run: `git merge-tree --write-tree`, `git commit-tree` with
// both parents and `git update-ref` of the target with its old value.
//
// Each round merges `merges` times both ways and prints the direct time
// over the RPC's (1.0: the RPC costs nothing beyond Git); the end prints
// the ratio's median and range. The server resolves both revisions and
// reads the target reference before it merges, so about six Git processes
// run per call against three.
//
//   merge_to_ref_bench [merges] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "internal/base/context.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/rpc/server.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/rpc.h"
#include "operations.ostrel.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "merge_to_ref_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Git(const std::vector<std::string>& args) {
  auto out = ostrel::testhelper::Run(args);
  if (!out) Fail(out.error().Message());
  std::string text = *out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A bare repository at path with 200 files on main and a feature branch
// that changes ten of them, so that the merge has real trees to combine.
void CreateRepository(const std::string& git, const std::string& path) {
  Git({git, "init", "-q", "--bare", "--initial-branch=main", path});
  std::string script = "commit refs/heads/main\nmark :1\ncommitter C <c@example.com> 1700000000 +0000\ndata 5\nbase\n";
  for (int i = 0; i < 200; ++i) {
    const std::string content = "file " + std::to_string(i) + "\n" + std::string(500, 'x') + "\n";
    script += "M 100644 inline dir" + std::to_string(i % 10) + "/f" + std::to_string(i) + "\ndata " +
              std::to_string(content.size()) + "\n" + content;
  }
  script += "\ncommit refs/heads/feature\ncommitter C <c@example.com> 1700000001 +0000\ndata 8\nfeature\nfrom :1\n";
  for (int i = 0; i < 10; ++i) {
    script += "M 100644 inline dir" + std::to_string(i) + "/new\ndata 4\nnew\n";
  }
  script += "\ncommit refs/heads/main\ncommitter C <c@example.com> 1700000002 +0000\ndata 5\nmain\nfrom :1\n"
            "M 100644 inline top\ndata 4\ntop\n\n";
  if (ostrel::Error err = ostrel::testhelper::FastImport(path, script)) Fail(err.Message());
}

using ostrel::bench::Summarize;
using ostrel::bench::Summary;

}  // namespace

int main(int argc, char** argv) {
  const int merges = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  ostrel::testhelper::TempDir dir;
  const std::string storage = dir.Mkdir("storage");
  const std::string path = storage + "/bench.git";
  CreateRepository(ostrel::testhelper::GitPath(), path);

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", storage}};
  auto factory = ostrel::gitcmdtest::NewCommandFactory(cfg, dir.Mkdir("factory"));
  if (!factory) Fail(factory.error().Message());
  auto cache = ostrel::catfile::NewCache(cfg);
  ostrel::service::Dependencies deps;
  deps.Cfg = cfg;
  deps.StorageLocator = ostrel::config::NewLocator(cfg);
  deps.GitCmdFactory = *factory;
  deps.CatfileCache = cache;
  deps.LocalRepositoryFactory = ostrel::localrepo::NewFactory(ostrel::log::Logger(), deps.StorageLocator, *factory, cache);
  ostrel::rpc::Server server;
  ostrel::service::setup::RegisterAll(server, deps);
  ostrel::testhelper::UnixServer serving(server);
  ostrel::OperationServiceClient client(serving.Dial());

  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context());
  // The build the server runs without flags, for the direct runs as well.
  const std::string git = (*factory)->GetExecutionEnvironment(ctx).BinaryPath;
  auto version = (*factory)->GitVersion(ctx);
  std::printf("%d merges a round, %d rounds, git %s\n", merges, rounds, version ? version->c_str() : "?");
  const std::string main = Git({git, "-C", path, "rev-parse", "refs/heads/main"});
  const std::string feature = Git({git, "-C", path, "rev-parse", "refs/heads/feature"});

  ostrel::UserMergeToRefRequest request;
  request.mutable_repository()->set_storage_name("default");
  request.mutable_repository()->set_relative_path("bench.git");
  request.mutable_user()->set_name("Jane Doe");
  request.mutable_user()->set_email("jane@example.com");
  request.set_first_parent_ref("refs/heads/main");
  request.set_source_sha(feature);
  request.set_target_ref("refs/change-requests/1/merge");
  request.set_message("merge\n");

  // Each merge writes a commit of a new time, so the target moves every time.
  int64_t when = 1800000000;
  auto viaRPC = [&] {
    request.mutable_timestamp()->set_seconds(++when);
    auto got = client.UserMergeToRef(ctx, request);
    if (!got) Fail(got.error().Message());
  };
  std::string directTarget = std::string(main.size(), '0');
  auto direct = [&] {
    const std::string tree = Git({git, "-C", path, "merge-tree", "--write-tree", "-z", "--allow-unrelated-histories",
                                  "--name-only", main, feature});
    const std::string date = std::to_string(++when) + " +0000";
    const std::string commit =
        Git({"/usr/bin/env", "GIT_AUTHOR_NAME=Jane Doe", "GIT_AUTHOR_EMAIL=jane@example.com", "GIT_AUTHOR_DATE=" + date,
             "GIT_COMMITTER_NAME=Jane Doe", "GIT_COMMITTER_EMAIL=jane@example.com", "GIT_COMMITTER_DATE=" + date, git,
             "-C", path, "commit-tree", "-p", main, "-p", feature, "-m", "merge", tree.substr(0, tree.find('\0'))});
    Git({git, "-C", path, "update-ref", "refs/change-requests/2/merge", commit, directTarget});
    directTarget = commit;
  };
  // Warm the page cache and the server.
  viaRPC();
  direct();

  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < merges; ++i) viaRPC();
    const double rpc = Seconds(Clock::now() - start);
    start = Clock::now();
    for (int i = 0; i < merges; ++i) direct();
    const double directGit = Seconds(Clock::now() - start);
    ratios.push_back(directGit / rpc);
    std::printf("round %d: UserMergeToRef %.3fs (git %.3fs): %.2f\n", round + 1, rpc, directGit, ratios.back());
  }
  const Summary s = Summarize(ratios);
  std::printf("UserMergeToRef, git over RPC: median %.2f, range %.2f-%.2f\n", s.median, s.low, s.high);
  cache->Stop();
  cancel();
  return 0;
}
