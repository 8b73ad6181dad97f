// Merging a branch into a target reference through UserMergeToRef over a
// Unix socket, against what the service asks of Git run directly, measured
// in the same run: `git merge-tree --write-tree`, `git commit-tree` with
// both parents and `git update-ref` of the target with its old value.
//
// The direct runs go twice: as a user would type them, and with the
// durability the server asks of every Git it runs (core.fsync of objects
// and references, one fsync per file), which is what the server's write
// promises too. Each round merges `merges` times each way, the contenders
// in turn starting one further each round, and prints the direct times
// over the RPC's (1.0: the RPC costs nothing beyond Git); the end prints
// each ratio's median and range, and the machine's load at the start and
// the end. The server resolves both revisions through its pooled cat-file
// and reads the target reference before it merges: four Git processes
// start per call against three.
//
//   merge_to_ref_bench [merges] [rounds]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "operations.ostrel.h"

namespace bench = ostrel::bench;
using bench::Line;

namespace {

// A bare repository at path whose feature branch adds a file to ten of
// main's directories, so that the merge has real trees to combine.
void CreateRepository(const std::string& path) {
  std::string feature = "\ncommit refs/heads/feature\ncommitter C <c@example.com> 1700000001 +0000\ndata 8\nfeature\nfrom :1\n";
  for (int i = 0; i < 10; ++i) {
    feature += "M 100644 inline dir" + std::to_string(i) + "/new\ndata 4\nnew\n";
  }
  bench::CreateDivergedBranches(path, feature, 1700000002);
}

}  // namespace

int main(int argc, char** argv) {
  const int merges = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  const bench::ServedFixture served({"merge-feature", {}}, CreateRepository);
  const std::string& path = served.path();
  const bench::InProcessServer& server = served.server();
  ostrel::OperationServiceClient client(server.Dial());
  const ostrel::Context ctx;
  // The build the server runs without flags, for the direct runs as well.
  const std::string git = server.Git();
  std::printf("%d merges a round, %d rounds, git %s\n", merges, rounds, server.GitVersion().c_str());
  const bench::BranchTips tips = bench::ReadBranchTips(git, path);
  const std::string& main = tips.main;
  const std::string& feature = tips.feature;

  ostrel::UserMergeToRefRequest request;
  bench::SetBranchOperation(request, tips);
  request.set_target_ref("refs/change-requests/1/merge");
  request.set_message("merge\n");

  // Each merge writes a commit of a new time, so the target moves every time.
  int64_t when = 1800000000;
  auto viaRPC = [&] {
    request.mutable_timestamp()->set_seconds(++when);
    bench::Must(client.UserMergeToRef(ctx, request));
  };
  std::string directTarget = std::string(main.size(), '0');
  auto direct = [&](bool durable) {
    std::vector<std::string> git_options = {git};
    if (durable) {
      const std::vector<std::string> options = bench::DurableGitOptions();
      git_options.insert(git_options.end(), options.begin(), options.end());
    }
    git_options.insert(git_options.end(), {"-C", path});
    auto command = [&](std::vector<std::string> env, std::vector<std::string> args) {
      env.insert(env.end(), git_options.begin(), git_options.end());
      env.insert(env.end(), args.begin(), args.end());
      return env;
    };
    const std::string tree = Line(command(
        {}, {"merge-tree", "--write-tree", "-z", "--allow-unrelated-histories", "--name-only", main, feature}));
    const std::string date = std::to_string(++when) + " +0000";
    const std::string commit = Line(command(
        {"/usr/bin/env", "GIT_AUTHOR_NAME=Jane Doe", "GIT_AUTHOR_EMAIL=jane@example.com", "GIT_AUTHOR_DATE=" + date,
         "GIT_COMMITTER_NAME=Jane Doe", "GIT_COMMITTER_EMAIL=jane@example.com", "GIT_COMMITTER_DATE=" + date},
        {"commit-tree", "-p", main, "-p", feature, "-m", "merge", tree.substr(0, tree.find('\0'))}));
    Line(command({}, {"update-ref", "refs/change-requests/2/merge", commit, directTarget}));
    directTarget = commit;
  };
  bench::CompareWithGit("UserMergeToRef", rounds, merges, viaRPC, direct);
  return 0;
}
