// SearchFilesByContent over a large repository, streamed over a Unix socket
// and read to the end, against `git grep` with the same flags run directly,
// measured in the same run.
//
// The repository holds text files of generated lines, one in 64 of them
// holding the word searched for, so that Git's output is large and the
// server's match handling counts. The direct run uses the build the server
// runs. Each round measures both once and prints the RPC's time over Git's
// (1.0: the RPC costs nothing beyond Git); the end prints the ratio's median
// and range.
//
//   search_bench [files] [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/benchkit.h"
#include "internal/git/gitcmd/command_description.h"
#include "internal/testhelper/git.h"
#include "repository.ostrel.h"

namespace bench = ostrel::bench;

namespace {

// A bare repository at path with files text files of 100 lines each in
// one commit, all in one pack.
void CreateRepository(const std::string& path, int files) {
  bench::InitBare(path);
  {
    bench::Importer importer(path);
    std::mt19937_64 rng(42);
    importer.Commit("refs/heads/main", 1700000000);
    std::string text;
    char name[64];
    for (int i = 0; i < files; ++i) {
      text.clear();
      for (int line = 0; line < 100; ++line) {
        const uint64_t r = rng();
        text += "line " + std::to_string(line) + " value " + std::to_string(r % 1000000007);
        text += (r % 64 == 0) ? " needle here\n" : " plain text\n";
      }
      std::snprintf(name, sizeof name, "dir%03d/file-%06d.txt", i % 100, i);
      importer.File(name, text);
    }
    std::fputc('\n', importer.stream());
  }
  bench::Output({ostrel::testhelper::GitPath(), "-C", path, "repack", "-adq"});
}

// Reads the matches to their end; the bytes and matches received.
std::pair<size_t, size_t> Drain(
    ostrel::Result<ostrel::rpc::ClientReader<ostrel::SearchFilesByContentResponse>> stream) {
  size_t matches = 0;
  const size_t total = bench::Drain(std::move(stream), [&](const ostrel::SearchFilesByContentResponse& r) {
    if (r.end_of_match()) ++matches;
    return r.match_data().size();
  });
  return {total, matches};
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  const bench::ServedFixture served({"needle-files", {{"files", std::to_string(files)}}},
                                    [&](const std::string& p) { CreateRepository(p, files); });
  const std::string& path = served.path();
  const bench::InProcessServer& server = served.server();
  ostrel::RepositoryServiceClient client(server.Dial());
  const ostrel::Context ctx;
  // The build the server runs without flags, for the direct runs as well.
  const std::string git = server.Git();

  ostrel::SearchFilesByContentRequest request;
  *request.mutable_repository() = server.Repository();
  request.set_query("needle");
  request.set_ref("main");
  // The server runs grep with grep.threads set for the host; so does the
  // direct run, so that both do the same work.
  const std::string threads =
      "grep.threads=" + ostrel::gitcmd::threadsConfigValue(std::max(1u, std::thread::hardware_concurrency()));
  const std::vector<std::string> direct = {git, "-C", path, "-c", threads, "grep", "--ignore-case", "-I", "--line-number", "--null",
                                           "--before-context", "2", "--after-context", "2", "--perl-regexp",
                                           "-e", "needle", "main"};
  // git grep exits 1 when nothing matches.
  auto grep = [&] { return bench::RunDirect(direct, 1); };

  // Warm the page cache and the server.
  const auto [size, matches] = Drain(client.SearchFilesByContent(ctx, request));
  // Git's output holds the matches' data and a separator line between two.
  const size_t gitSize = grep();
  if (gitSize != size + 3 * (matches - 1)) {
    bench::Fail("outputs differ: " + std::to_string(size) + " bytes over RPC, " + std::to_string(gitSize) + " from Git");
  }
  std::printf("%d files, %zu matches, %.1f MiB of match data, %d rounds, git %s\n", files, matches,
              size / 1048576.0, rounds, server.GitVersion().c_str());

  std::vector<double> ratios;
  bench::RunRounds(
      rounds, {[&] { Drain(client.SearchFilesByContent(ctx, request)); }, [&] { grep(); }}, bench::Order::kListed,
      [&](int round, const bench::Times& t) {
        ratios.push_back(t[0] / t[1]);
        std::printf("round %d: SearchFilesByContent %.3fs, git grep %.3fs: %.3f\n", round + 1, t[0], t[1],
                    ratios.back());
      });
  bench::PrintSummary("SearchFilesByContent over git grep", ratios);
  return 0;
}
