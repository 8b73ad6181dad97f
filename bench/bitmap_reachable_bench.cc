// `ostrel-debug list-bitmap-reachable` of the tip of a repository of about a
// million objects against `git rev-list --objects --use-bitmap-index` of
// the same commit, with the same Git build, in the same run.
//
// Rounds alternate which goes first. Each prints Git's time over the
// tool's (1.0: as fast as Git; the aim is at least 0.5); the end prints the
// ratio's median and range.
//
//   bitmap_reachable_bench [commits] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "internal/base/format.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bitmap_reachable_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs a shell command line with output dropped; its time in seconds.
double Timed(const std::string& cmd) {
  const Clock::time_point start = Clock::now();
  if (std::system((cmd + " > /dev/null").c_str()) != 0) Fail("failed: " + cmd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Five objects per commit: the commit, three trees and a blob.
  const int commits = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string git = ostrel::testhelper::GitBuildDir("prev") + "/bin/git";
  ostrel::testhelper::TempDir dir;
  const std::string repo = dir.Join("repo.git");
  if (ostrel::Error err = ostrel::testhelper::InitBareRepo(repo)) Fail(err.Message());
  std::printf("importing %d commits...\n", commits);
  std::string script;
  for (int c = 0; c < commits; ++c) {
    script += ostrel::Sprintf(
        "commit refs/heads/main\ncommitter C <c@example.com> %d +0000\ndata 2\nc\n"
        "M 100644 inline d%d/e%d/f%d.txt\ndata 12\nfile %07d\n",
        1700000000 + c, c % 50, c % 7, c % 1000, c);
  }
  if (ostrel::Error err = ostrel::testhelper::FastImport(repo, script)) Fail(err.Message());
  if (auto out = ostrel::testhelper::Run({git, "-C", repo, "repack", "-adb", "-q"}); !out) Fail(out.error().Message());
  auto tip = ostrel::testhelper::Run({git, "-C", repo, "rev-parse", "main"});
  if (!tip) Fail(tip.error().Message());
  std::string head = *tip;
  while (!head.empty() && head.back() == '\n') head.pop_back();
  std::string idx;
  for (const auto& e : std::filesystem::directory_iterator(repo + "/objects/pack")) {
    if (e.path().extension() == ".idx") idx = e.path().string();
  }
  auto count = ostrel::testhelper::Run({"/bin/sh", "-c", ostrel::Sprintf("'%s' -C '%s' count-objects -v", git, repo)});
  if (count) std::printf("%s", count->c_str());

  // The tool runs the Git of its search path: the same build.
  const std::string path = "PATH='" + ostrel::testhelper::GitBuildDir("prev") + "/bin':\"$PATH\" ";
  const std::string tool = ostrel::Sprintf("%s'%s' list-bitmap-reachable '%s' %s", path, OSTREL_DEBUG_BIN, idx, head);
  const std::string plain =
      ostrel::Sprintf("'%s' -C '%s' rev-list --objects --use-bitmap-index %s", git, repo, head);
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double t = 0, g = 0;
    if (r % 2 == 0) {
      t = Timed(tool);
      g = Timed(plain);
    } else {
      g = Timed(plain);
      t = Timed(tool);
    }
    ratios.push_back(g / t);
    std::printf("round %d: ostrel-debug %.3fs, git %.3fs, ratio %.3f\n", r + 1, t, g, ratios.back());
  }
  const ostrel::bench::Summary s = ostrel::bench::Summarize(ratios);
  std::printf("git / ostrel-debug: median %.3f (range %.3f-%.3f) over %d rounds\n", s.median, s.low, s.high, rounds);
  return 0;
}
