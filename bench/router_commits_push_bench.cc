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

#include "bench/benchkit.h"
#include "bench/routerkit.h"
#include "internal/testhelper/git.h"

namespace {

using ostrel::bench::Fail;
using ostrel::bench::Must;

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
  Must(ostrel::testhelper::FastImport(work, script));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int commits = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::string hash = argc > 3 ? argv[3] : "sha1";
  if (rounds < 1 || commits < 1 || (hash != "sha1" && hash != "sha256")) {
    Fail("usage: router_commits_push_bench [rounds] [commits] [sha1|sha256]");
  }

  // The same empty repository through the router and on one server.
  ostrel::bench::RouterCluster cluster({.per_repository_election = true});
  cluster.CreateRouted("repo.git", hash);
  cluster.CreateDirect("direct.git", hash);
  const std::string direct = cluster.DirectAddress(), storage = cluster.DirectStorage();

  const std::string work = cluster.dir().Join("work");
  Must(ostrel::testhelper::Run(
      {ostrel::testhelper::GitPath(), "init", "--quiet", "--object-format=" + hash, "-b", "main", work}));
  std::vector<double> ratios;
  int next = 0;
  for (int r = 0; r < rounds; ++r) {
    Commits(work, commits, next);
    double times[2];  // direct, router
    for (int i = 0; i < 2; ++i) {
      const bool toDirect = (i == 0) == (r % 2 == 0);
      times[toDirect ? 0 : 1] =
          toDirect ? ostrel::bench::PushOverSSH(work, direct, storage, "direct.git")
                   : ostrel::bench::PushOverSSH(work, cluster.RouterAddress(), ostrel::bench::kVirtualStorage,
                                                "repo.git");
    }
    ratios.push_back(times[0] / times[1]);
    std::printf("round %d: %d commits: direct %.3fs, router %.3fs, ratio %.2f\n", r + 1, commits, times[0], times[1],
                ratios.back());
  }
  const auto s = ostrel::bench::Summarize(ratios);
  std::printf("%d-commit push direct/router (%s): median %.2f, range %.2f-%.2f\n", commits, hash.c_str(), s.median,
              s.low, s.high);
  return 0;
}
