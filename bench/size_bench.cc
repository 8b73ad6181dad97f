// RepositorySize of a repository with 50,000 loose objects, called over a
// Unix socket, against `du -sb` of the same directory run directly,
// measured in the same run.
//
// Both walk the same tree and ask the file system about every entry; the
// RPC adds the call and the server's filter. Each round measures both once
// and prints the RPC's time over du's (1.0: the RPC costs nothing beyond
// du); the end prints the ratio's median and range. The sizes differ: du
// also counts the directories themselves, which RepositorySize leaves out.
//
//   size_bench [objects] [rounds]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "internal/testhelper/git.h"
#include "repository.ostrel.h"

namespace bench = ostrel::bench;

namespace {

// A bare repository at path whose objects are all loose: objects distinct
// blobs in one commit, imported as a pack and then unpacked.
void CreateRepository(const std::string& path, int objects) {
  bench::InitBare(path);
  {
    bench::Importer importer(path);
    importer.Commit("refs/heads/main", 1700000000);
    char name[32];
    for (int i = 0; i < objects; ++i) {
      std::snprintf(name, sizeof name, "f/%06d", i);
      importer.File(name, "blob number " + std::to_string(i) + "\n");
    }
    std::fputc('\n', importer.stream());
  }
  const std::string packDir = path + "/objects/pack";
  const std::string aside = path + ".packs";
  std::filesystem::rename(packDir, aside);
  std::filesystem::create_directory(packDir);
  for (const auto& e : std::filesystem::directory_iterator(aside)) {
    if (e.path().extension() != ".pack") continue;
    bench::Output({"/bin/sh", "-c", "\"$1\" -C \"$2\" unpack-objects -q < \"$3\"", "sh", ostrel::testhelper::GitPath(),
                   path, e.path().string()});
  }
  std::filesystem::remove_all(aside);
}

}  // namespace

int main(int argc, char** argv) {
  const int objects = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;

  const bench::ServedFixture served({"loose-blobs", {{"objects", std::to_string(objects)}}},
                                    [&](const std::string& p) { CreateRepository(p, objects); });
  const std::string& path = served.path();
  const bench::InProcessServer& server = served.server();
  ostrel::RepositoryServiceClient client(server.Dial());

  ostrel::RepositorySizeRequest request;
  *request.mutable_repository() = server.Repository();
  const std::vector<std::string> du = {"/usr/bin/du", "-sb", path};
  const ostrel::Context ctx;
  auto measure = [&] { return bench::Must(client.RepositorySize(ctx, request)).size(); };

  // Warm the page cache and the server.
  const int64_t kib = measure();
  const std::string duText = bench::Output(du);
  std::printf("%d loose objects, %lld KiB by RepositorySize, du -sb: %s", objects, static_cast<long long>(kib),
              duText.c_str());

  std::vector<double> ratios;
  bench::RunRounds(rounds, {[&] { measure(); }, [&] { bench::RunDirect(du); }}, bench::Order::kListed,
                   [&](int round, const bench::Times& t) {
                     ratios.push_back(t[0] / t[1]);
                     std::printf("round %d: RepositorySize %.4fs, du -sb %.4fs: %.3f\n", round + 1, t[0], t[1],
                                 ratios.back());
                   });
  bench::PrintSummary("RepositorySize over du -sb", ratios);
  return 0;
}
