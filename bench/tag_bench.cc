// Listing 20,000 annotated tags through FindAllTags, against what the
// service asks of Git run directly, measured in the same run: the tags'
// `for-each-ref` (with each tag's peeled line) piped into
// `git cat-file --batch`, its output read to the end. The batch format
// names %(rest) so that cat-file reads the object name up to the first space
// of each line (the whole line would name no object), as the server's
// pipeline does.
//
// Each round measures both once and prints the direct time over the RPC's
// (1.0: the RPC costs nothing beyond Git); the end prints the ratio's median
// and range.
//
//   tag_bench [tags] [rounds]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "internal/testhelper/git.h"
#include "ref.ostrel.h"

namespace bench = ostrel::bench;

namespace {

// A bare repository at path with 1,000 commits and `count` annotated tags
// on them, each with a message of a few hundred bytes.
void CreateRepository(const std::string& path, int count) {
  bench::InitBare(path);
  {
    constexpr int kCommits = 1000;
    bench::Importer importer(path);
    importer.History("refs/heads/main", kCommits);
    for (int i = 0; i < count; ++i) {
      const std::string message = "release " + std::to_string(i) + "\n\n" + std::string(300, 't') + "\n";
      std::fprintf(importer.stream(), "tag v%07d\nfrom :%d\ntagger T A Gger <tagger@example.com> %d +0100\ndata %zu\n%s\n",
                   i, i % kCommits + 1, 1700100000 + i, message.size(), message.c_str());
    }
  }
  bench::Output({ostrel::testhelper::GitPath(), "-C", path, "pack-refs", "--all"});
}

}  // namespace

int main(int argc, char** argv) {
  const int tags = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  const bench::ServedFixture served({"annotated-tags", {{"tags", std::to_string(tags)}}},
                                    [&](const std::string& p) { CreateRepository(p, tags); });
  const std::string& path = served.path();
  const bench::InProcessServer& server = served.server();
  ostrel::RefServiceClient client(server.Dial());
  const ostrel::Context ctx;
  // The build the server runs without flags, for the direct runs as well.
  const std::string git = server.Git();
  std::printf("%d annotated tags, %d rounds, git %s\n", tags, rounds, server.GitVersion().c_str());

  ostrel::FindAllTagsRequest request;
  *request.mutable_repository() = server.Repository();
  const std::string format =
      "%(objectname) %(refname)%(if)%(*objectname)%(then)\n%(objectname)^{} PEELED%(end)";
  const std::vector<std::string> direct = {
      "/bin/sh", "-c",
      "\"$0\" -C \"$1\" for-each-ref --format=\"$2\" refs/tags/ | \"$0\" -C \"$1\" cat-file --batch=\"$3\"", git,
      path, format, "%(objectname) %(objecttype) %(objectsize) %(rest)"};

  size_t listed = 0;
  auto viaRPC = [&] {
    listed = bench::Drain(client.FindAllTags(ctx, request),
                          [](const ostrel::FindAllTagsResponse& r) { return static_cast<size_t>(r.tags_size()); });
  };
  // Warm the page cache and the server.
  viaRPC();
  bench::RunDirect(direct);

  std::vector<double> ratios;
  bench::RunRounds(rounds, {viaRPC, [&] { bench::RunDirect(direct); }}, bench::Order::kListed,
                   [&](int round, const bench::Times& t) {
                     if (listed != static_cast<size_t>(tags)) bench::Fail("unexpected count: " + std::to_string(listed) + " tags");
                     ratios.push_back(t[1] / t[0]);
                     std::printf("round %d: FindAllTags %.3fs (git %.3fs): %.2f\n", round + 1, t[0], t[1], ratios.back());
                   });
  bench::PrintSummary("FindAllTags, git over RPC", ratios, 2);
  return 0;
}
