// Rebasing a 100-commit branch into a target reference through
// UserRebaseToRef over a Unix socket, with the flag rebase_with_replay on
// (on the master build, whose replay the server then uses), against what
// the service asks of Git run directly, measured in the same run: `git
// replay` of the branch onto main and `git update-ref` of the target with
// its old value.
//
// The direct runs go twice: as a user would type them, and with the
// durability the server asks of every Git it runs (core.fsync of objects
// and references, one fsync per file), which alone makes the replay of 100
// commits three to four times slower on a disk and is what the server's
// write promises too. Each round rebases `rebases` times each way, the
// contenders in turn starting one further each round, and prints the
// direct times over the RPC's (1.0: the RPC costs nothing beyond Git); the
// end prints each ratio's median and range, and the machine's load at the
// start and the end. Every rebase has a committer date of its own, so each
// writes 100 new commits (about 300 objects, moved out of the server's
// quarantine) and the target moves every time.
//
//   rebase_to_ref_bench [rebases] [rounds]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/metadata/metadata.h"
#include "operations.ostrel.h"

namespace bench = ostrel::bench;
using bench::Line;

namespace {

constexpr int kBranchCommits = 100;

// A bare repository at path whose feature branch of 100 commits changes
// another of main's files in each, so that every branch commit is replayed
// onto a new tree.
void CreateRepository(const std::string& path) {
  std::string feature;
  for (int i = 0; i < kBranchCommits; ++i) {
    const std::string content = "changed " + std::to_string(i) + "\n";
    feature += "\ncommit refs/heads/feature\ncommitter C <c@example.com> " + std::to_string(1700000001 + i) +
               " +0000\ndata 7\nchange\n" + (i == 0 ? "from :1\n" : "") + "M 100644 inline dir" +
               std::to_string(i % 10) + "/f" + std::to_string(i) + "\ndata " + std::to_string(content.size()) + "\n" +
               content;
  }
  bench::CreateDivergedBranches(path, feature, 1700000200);
}

}  // namespace

int main(int argc, char** argv) {
  const int rebases = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  const bench::ServedFixture served({"rebase-feature", {{"commits", std::to_string(kBranchCommits)}}}, CreateRepository);
  const std::string& path = served.path();
  const bench::InProcessServer& server = served.server();
  ostrel::OperationServiceClient client(server.Dial());
  // The master build, for the server and the direct runs alike: the older
  // one has no replay that the server could use.
  const ostrel::Context buildCtx = bench::BuildContext("master");
  const std::string git = server.Git(buildCtx);
  const ostrel::Context ctx = ostrel::metadata::AppendToOutgoingContext(
      ostrel::Context(), {ostrel::featureflag::GitMaster.MetadataKey(), "true",
                          ostrel::featureflag::RebaseWithReplay.MetadataKey(), "true"});
  std::printf("%d rebases of %d commits a round, %d rounds, git %s\n", rebases, kBranchCommits, rounds,
              server.GitVersion(buildCtx).c_str());
  const bench::BranchTips tips = bench::ReadBranchTips(git, path);
  const std::string& main = tips.main;

  ostrel::UserRebaseToRefRequest request;
  bench::SetBranchOperation(request, tips);
  request.set_target_ref("refs/change-requests/1/head");

  int64_t when = 1800000000;
  auto viaRPC = [&] {
    request.mutable_timestamp()->set_seconds(++when);
    bench::Must(client.UserRebaseToRef(ctx, request));
  };
  std::string directTarget = std::string(main.size(), '0');
  auto direct = [&](bool durable) {
    const std::string date = std::to_string(++when) + " +0000";
    std::vector<std::string> replay = {"/usr/bin/env", "GIT_COMMITTER_NAME=Jane Doe",
                                       "GIT_COMMITTER_EMAIL=jane@example.com", "GIT_COMMITTER_DATE=" + date, git};
    std::vector<std::string> options;
    if (durable) options = bench::DurableGitOptions();
    replay.insert(replay.end(), options.begin(), options.end());
    // "update refs/heads/feature <new> <old>": replay names the branch it
    // would move, which it can only do for a range given by reference names.
    replay.insert(replay.end(), {"-C", path, "replay", "--ref-action=print", "--onto", main,
                                 "refs/heads/main..refs/heads/feature"});
    const std::string update = Line(replay);
    const size_t start = update.find(' ', update.find(' ') + 1) + 1;
    const std::string tip = update.substr(start, update.find(' ', start) - start);
    std::vector<std::string> updateRef = {git};
    updateRef.insert(updateRef.end(), options.begin(), options.end());
    updateRef.insert(updateRef.end(), {"-C", path, "update-ref", "refs/change-requests/2/head", tip, directTarget});
    Line(updateRef);
    directTarget = tip;
  };
  bench::CompareWithGit("UserRebaseToRef", rounds, rebases, viaRPC, direct);
  return 0;
}
