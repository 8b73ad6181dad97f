// A gzip-compressed tar archive of a repository of a few hundred MiB
// through GetArchive, streamed over a Unix socket and read to the end,
// against `git archive --format=tar main | gzip -c -n` run directly into a
// pipe, measured in the same run.
//
// The files are lines of random lower-case words, which gzip shrinks to
// about two thirds, so that both ways spend most of their time where a real
// archive does: in the compressor. The direct run uses the build the server
// runs. Each round measures both once and prints the RPC's time over the
// pipeline's (1.0: the RPC costs nothing beyond Git and gzip); the end
// prints the ratio's median and range.
//
//   archive_bench [MiB] [rounds]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "repository.ostrel.h"

namespace bench = ostrel::bench;

namespace {

// A bare repository at path with mib MiB of text files, 1 MiB each, in one
// commit of directories of 16 files.
void CreateRepository(const std::string& path, int mib) {
  bench::InitBare(path);
  bench::Importer importer(path);
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> letter('a', 'z'), length(2, 9), words(6, 14);
  std::string blob;
  importer.Commit("refs/heads/main", 1700000000);
  char name[64];
  for (int i = 0; i < mib; ++i) {
    blob.clear();
    while (blob.size() < (1u << 20)) {
      for (int w = words(rng); w > 0; --w) {
        for (int l = length(rng); l > 0; --l) blob.push_back(static_cast<char>(letter(rng)));
        blob.push_back(w == 1 ? '\n' : ' ');
      }
    }
    std::snprintf(name, sizeof name, "dir-%03d/file-%05d.txt", i / 16, i);
    importer.File(name, blob);
  }
  std::fputc('\n', importer.stream());
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  const bench::ServedFixture served({"text-files", {{"mib", std::to_string(mib)}}},
                                    [&](const std::string& p) { CreateRepository(p, mib); });
  const std::string& path = served.path();
  const bench::InProcessServer& server = served.server();
  ostrel::RepositoryServiceClient client(server.Dial());
  const ostrel::Context ctx;
  // The build the server runs without flags, for the direct runs as well.
  const std::string git = server.Git();

  ostrel::GetArchiveRequest request;
  *request.mutable_repository() = server.Repository();
  request.set_commit_id("main");
  request.set_format(ostrel::GetArchiveRequest::TAR_GZ);
  const std::string direct = "'" + git + "' -C '" + path + "' archive --format=tar main | gzip -c -n";
  size_t viaRPC = 0, viaGit = 0;
  auto rpc = [&] {
    viaRPC = bench::Drain(client.GetArchive(ctx, request), [](const auto& r) { return r.data().size(); });
  };
  auto pipeline = [&] { viaGit = bench::RunShell(direct); };

  // Warm the page cache and the server.
  rpc();
  pipeline();
  std::printf("%d MiB of text, archive of %.1f MiB, %d rounds, git %s\n", mib, viaRPC / 1048576.0, rounds,
              server.GitVersion().c_str());

  std::vector<double> ratios;
  bench::RunRounds(rounds, {rpc, pipeline}, bench::Order::kListed, [&](int round, const bench::Times& t) {
    if (viaRPC != viaGit) bench::Fail("sizes differ: " + std::to_string(viaRPC) + " over RPC, " + std::to_string(viaGit));
    ratios.push_back(t[0] / t[1]);
    std::printf("round %d: GetArchive %.3fs, git archive | gzip %.3fs: %.3f\n", round + 1, t[0], t[1], ratios.back());
  });
  bench::PrintSummary("GetArchive TAR_GZ over git archive | gzip -c -n", ratios);
  return 0;
}
