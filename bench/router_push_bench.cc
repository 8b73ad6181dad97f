// Pushes through the router against the same pushes to one server
// directly, measured in the same run: a running router (in process) before
// three real servers and a real PostgreSQL. Through the router a push is
// voted on by all three servers and recorded in the database; directly it
// goes to one server's repository of its own.
//
// Each round pushes, over the SSH service (the test SSH command), one small
// commit and then one commit adding `mib` MiB of random data, to the router
// and directly, in alternating order. A round prints direct time over router
// time for both (1.0: the router costs nothing); the end prints each
// ratio's median and range.
//
//   router_push_bench [rounds] [mib]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "bench/routerkit.h"
#include "internal/base/filepath.h"
#include "internal/testhelper/git.h"

namespace {

using ostrel::bench::Must;

// Commits a file of size random bytes in work.
void Commit(const std::string& work, size_t size, int n) {
  std::string data(size, '\0');
  std::mt19937_64 rng(n);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t v = rng();
    data.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
  }
  std::ofstream(ostrel::filepath::Join(work, "f" + std::to_string(n) + ".bin"), std::ios::binary) << data;
  const std::string git = ostrel::testhelper::GitPath();
  Must(ostrel::testhelper::Run({git, "-C", work, "add", "."}));
  Must(ostrel::testhelper::Run({git, "-C", work, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit",
                                "--quiet", "-m", std::to_string(n)}));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50;

  // The same empty repository through the router and on one server.
  ostrel::bench::RouterCluster cluster;
  cluster.CreateRouted("repo.git", "sha1");
  cluster.CreateDirect("direct.git", "sha1");
  const std::string direct = cluster.DirectAddress(), storage = cluster.DirectStorage();

  const std::string work = cluster.dir().Join("work");
  Must(ostrel::testhelper::Run({ostrel::testhelper::GitPath(), "init", "--quiet", "-b", "main", work}));
  std::vector<double> smallRatios, largeRatios;
  int n = 0;
  for (int r = 0; r < rounds; ++r) {
    double times[2][2];  // [small, large][direct, router]
    for (int kind = 0; kind < 2; ++kind) {
      Commit(work, kind == 0 ? 100 : mib << 20, ++n);
      for (int i = 0; i < 2; ++i) {
        const bool toDirect = (i == 0) == (r % 2 == 0);
        times[kind][toDirect ? 0 : 1] =
            toDirect ? ostrel::bench::PushOverSSH(work, direct, storage, "direct.git")
                     : ostrel::bench::PushOverSSH(work, cluster.RouterAddress(), ostrel::bench::kVirtualStorage,
                                                  "repo.git");
      }
    }
    smallRatios.push_back(times[0][0] / times[0][1]);
    largeRatios.push_back(times[1][0] / times[1][1]);
    std::printf("round %d: one commit: direct %.3fs, router %.3fs, ratio %.2f; %zu MiB: direct %.2fs, router "
                "%.2fs, ratio %.2f\n",
                r + 1, times[0][0], times[0][1], smallRatios.back(), mib, times[1][0], times[1][1],
                largeRatios.back());
  }
  const auto s = ostrel::bench::Summarize(smallRatios);
  const auto l = ostrel::bench::Summarize(largeRatios);
  std::printf("one-commit push direct/router: median %.2f, range %.2f-%.2f\n", s.median, s.low, s.high);
  std::printf("%zu MiB push direct/router: median %.2f, range %.2f-%.2f\n", mib, l.median, l.low, l.high);
  return 0;
}
