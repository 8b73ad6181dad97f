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
#include "internal/testhelper/git.h"
#include "operations.ostrel.h"

namespace bench = ostrel::bench;
using bench::Line;

namespace {

constexpr int kBranchCommits = 100;

// A bare repository at path with 200 files on main, a feature branch of
// 100 commits that each change another of them, and one more commit on
// main, so that every branch commit is replayed onto a new tree.
void CreateRepository(const std::string& path) {
  bench::InitBare(path);
  std::string script = "commit refs/heads/main\nmark :1\ncommitter C <c@example.com> 1700000000 +0000\ndata 5\nbase\n";
  for (int i = 0; i < 200; ++i) {
    const std::string content = "file " + std::to_string(i) + "\n" + std::string(500, 'x') + "\n";
    script += "M 100644 inline dir" + std::to_string(i % 10) + "/f" + std::to_string(i) + "\ndata " +
              std::to_string(content.size()) + "\n" + content;
  }
  for (int i = 0; i < kBranchCommits; ++i) {
    const std::string content = "changed " + std::to_string(i) + "\n";
    script += "\ncommit refs/heads/feature\ncommitter C <c@example.com> " + std::to_string(1700000001 + i) +
              " +0000\ndata 7\nchange\n" + (i == 0 ? "from :1\n" : "") + "M 100644 inline dir" +
              std::to_string(i % 10) + "/f" + std::to_string(i) + "\ndata " + std::to_string(content.size()) + "\n" +
              content;
  }
  script += "\ncommit refs/heads/main\ncommitter C <c@example.com> 1700000200 +0000\ndata 5\nmain\nfrom :1\n"
            "M 100644 inline top\ndata 4\ntop\n\n";
  bench::Must(ostrel::testhelper::FastImport(path, script));
}

}  // namespace

int main(int argc, char** argv) {
  const int rebases = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  bench::Storage storage;
  const std::string path = storage.Place(
      bench::Fixture({"rebase-feature", {{"commits", std::to_string(kBranchCommits)}}}, CreateRepository));
  bench::InProcessServer server(storage.path());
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
  const std::string main = Line({git, "-C", path, "rev-parse", "refs/heads/main"});
  const std::string feature = Line({git, "-C", path, "rev-parse", "refs/heads/feature"});

  ostrel::UserRebaseToRefRequest request;
  *request.mutable_repository() = server.Repository();
  request.mutable_user()->set_name("Jane Doe");
  request.mutable_user()->set_email("jane@example.com");
  request.set_first_parent_ref("refs/heads/main");
  request.set_source_sha(feature);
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
