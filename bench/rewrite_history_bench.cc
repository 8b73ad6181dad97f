// RewriteHistory of a repository of 50,000 commits through a running
// server, against what it does done by hand in the same run: `git
// filter-repo` with the same flags into a fresh repository and `git fetch`
// of the result back, with the same Git build.
//
// Every round starts both sides from their own hard-linked copy of the
// repository, removing one blob that the first commit added; the side by
// hand starts once the optimisation that the server runs after a rewrite
// has ended, so that neither competes with it. A round
// prints the time by hand over the server's (1.0: as fast; the aim is at
// least 0.9); the end prints the ratio's median and range.
//
//   rewrite_history_bench [commits] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchkit.h"
#include "bench/benchkit_ostrel.h"
#include "cleanup.ostrel.h"
#include "internal/base/context.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/ostrel/ostrel.h"

namespace {

namespace bench = ::ostrel::bench;
using bench::Clock;
using bench::Fail;
using bench::Seconds;
using bench::Line;

// A bare repository whose first commit adds secret.txt beside a file that
// each of the following commits changes; one pack.
void CreateRepository(const std::string& git, const std::string& path, int commits) {
  Line({git, "init", "-q", "--bare", "--initial-branch=main", path});
  FILE* importer = ::popen((git + " -C " + path + " fast-import --quiet").c_str(), "w");
  if (importer == nullptr) Fail("cannot start fast-import");
  for (int c = 0; c < commits; ++c) {
    std::fprintf(importer,
                 "commit refs/heads/main\ncommitter C O Mitter <committer@example.com> %d +0000\ndata 7\ncommit\n",
                 1700000000 + c);
    if (c == 0) std::fprintf(importer, "M 100644 inline secret.txt\ndata 9\npassword\n");
    const std::string text = "revision " + std::to_string(c) + "\n";
    std::fprintf(importer, "M 100644 inline d%02d/file.txt\ndata %zu\n%s\n", c % 64, text.size(), text.c_str());
  }
  if (::pclose(importer) != 0) Fail("fast-import failed");
  Line({git, "-C", path, "repack", "-adq"});
}

// The rewrite by hand: filter-repo into a fresh repository, then the fetch
// back, with the flags the server passes.
double ByHand(const std::string& git, const std::string& path, const std::string& blobFile,
              ostrel::testhelper::TempDir& dir, int round) {
  const std::string staging = dir.Join("staging-" + std::to_string(round) + ".git");
  const auto start = Clock::now();
  Line({git, "init", "-q", "--bare", staging});
  Line({"/usr/bin/env", "PATH=" + std::filesystem::path(git).parent_path().string() + ":/usr/bin:/bin", git,
       "filter-repo", "--target=" + staging, "--source=" + path, "--partial", "--force", "--replace-refs=update-no-add",
       "--quiet", "--strip-blobs-with-ids=" + blobFile});
  Line({git, "-C", path, "-c", "advice.fetchShowForcedUpdates=false", "fetch", "--prune", "--no-tags", "--force",
       "--atomic", "--no-show-forced-updates", "--no-write-fetch-head", "--quiet", "file://" + staging,
       "+refs/*:refs/*"});
  return Seconds(Clock::now() - start);
}

double ThroughServer(ostrel::testhelper::OstrelProcess& server, const std::string& relative, const std::string& blob) {
  ostrel::CleanupServiceClient client(server.conn());
  ostrel::RewriteHistoryRequest req;
  req.mutable_repository()->set_storage_name("default");
  req.mutable_repository()->set_relative_path(relative);
  req.add_blobs(blob);
  const auto start = Clock::now();
  auto stream = client.RewriteHistory(ostrel::Context());
  if (!stream) Fail(stream.error().Message());
  if (ostrel::Error err = stream->Send(req)) Fail(err.Message());
  if (auto resp = stream->CloseAndRecv(); !resp) Fail(resp.error().Message());
  return Seconds(Clock::now() - start);
}

// Waits until the server has logged n optimisations.
void AwaitOptimizations(const ostrel::testhelper::OstrelProcess& server, size_t n) {
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  while (server.logLines({"optimized repository"}).size() < n) {
    if (Clock::now() > deadline) Fail("the server did not optimise the repository");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int commits = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  ostrel::testhelper::TempDir dir;
  // The server's default build serves the calls; the same build by hand.
  const std::string git = ostrel::testhelper::GitBuildDir("prev") + "/bin/git";
  const std::string path = dir.Join("bench.git");
  CreateRepository(git, path, commits);
  Line({git, "-C", path, "pack-refs", "--all"});
  const std::string blob = Line({git, "-C", path, "rev-parse", "main~" + std::to_string(commits - 1) + ":secret.txt"});
  const std::string blobFile = dir.Write("strip-blobs", blob);

  const auto running = bench::StartOstrel({.log_level = "info"});
  ostrel::testhelper::OstrelProcess& server = *running;

  std::printf("%d commits, %d rounds\n", commits, rounds);
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    const std::string relative = "bench-" + std::to_string(round) + ".git";
    bench::Place(path, server.storage() + "/" + relative);
    const std::string handCopy = dir.Join("hand-" + std::to_string(round) + ".git");
    bench::Place(path, handCopy);

    const double serverTime = ThroughServer(server, relative, blob);
    AwaitOptimizations(server, round + 1);
    const double handTime = ByHand(git, handCopy, blobFile, dir, round);
    if (Line({git, "-C", server.storage() + "/" + relative, "rev-parse", "main"}) !=
        Line({git, "-C", handCopy, "rev-parse", "main"})) {
      Fail("the server's rewrite differs from the one by hand");
    }
    ratios.push_back(handTime / serverTime);
    std::printf("round %d: by hand %.3fs, server %.3fs: %.2f\n", round + 1, handTime, serverTime, ratios.back());
    std::fflush(stdout);
    std::filesystem::remove_all(server.storage() + "/" + relative);
    std::filesystem::remove_all(handCopy);
  }
  const bench::Summary s = bench::Summarize(ratios);
  std::printf("by hand/server: median %.2f (%.2f-%.2f)\n", s.median, s.low, s.high);
  return 0;
}
