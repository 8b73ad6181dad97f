// Spawning and reaping `true` through the spawner (command::New and Wait)
// against bare posix_spawn and waitpid, measured in the same run. Rounds
// alternate between the two; each round's ratio is the spawner's time over
// the bare time, and the median and range of the ratios are printed.
//
//   spawn_bench [spawns per round] [rounds]
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/base/exec.h"
#include "internal/command/command.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Bare(const char* path, int spawns) {
  char* argv[] = {const_cast<char*>(path), nullptr};
  const auto start = Clock::now();
  for (int i = 0; i < spawns; ++i) {
    pid_t pid;
    if (::posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) std::abort();
    int status;
    if (::waitpid(pid, &status, 0) != pid || status != 0) std::abort();
  }
  return Seconds(Clock::now() - start);
}

double Spawner(const char* path, int spawns) {
  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context());
  const ostrel::log::Logger logger;
  const auto start = Clock::now();
  for (int i = 0; i < spawns; ++i) {
    auto cmd = ostrel::command::New(ctx, logger, {path});
    if (!cmd || (*cmd)->Wait()) std::abort();
  }
  const double took = Seconds(Clock::now() - start);
  cancel();
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int spawns = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 11;
  auto path = ostrel::exec::LookPath("true");
  if (!path) std::abort();

  Spawner(path->c_str(), 20);  // warm up: metrics, the null device, the dynamic loader's caches
  Bare(path->c_str(), 20);
  std::vector<double> bare, spawner, ratios;
  for (int r = 0; r < rounds; ++r) {
    bare.push_back(Bare(path->c_str(), spawns));
    spawner.push_back(Spawner(path->c_str(), spawns));
    ratios.push_back(spawner.back() / bare.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("%d spawns of %s per round, %d alternating rounds\n", spawns, path->c_str(), rounds);
  std::printf("posix_spawn+waitpid   median %7.1f us per spawn\n", median(bare) / spawns * 1e6);
  std::printf("command::New+Wait     median %7.1f us per spawn\n", median(spawner) / spawns * 1e6);
  std::printf("ratio                 median %.2f  range %.2f-%.2f\n", median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  return 0;
}
