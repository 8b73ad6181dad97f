// Listing 100,000 packed references through the ref service, against the
// same `git for-each-ref` run directly, measured in the same run:
//
//   ListRefs            every reference under refs/heads/ with its target,
//                       streamed over a Unix socket and read to the end;
//   FindLocalBranches   every branch with its commit (the iterator way, one
//                       for-each-ref run that prints each commit whole).
//
// The direct runs use the build and the format the server runs, and read
// Git's output to its end. Each round measures every way once and prints
// the direct time over the RPC's (1.0: the RPC costs nothing beyond Git);
// the end prints each ratio's median and range.
//
//   ref_bench [references] [rounds]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "internal/featureflag/featureflag.h"
#include "internal/ostrel/service/ref/refs.h"
#include "internal/testhelper/git.h"
#include "ref.ostrel.h"

namespace bench = ostrel::bench;

namespace {

// A bare repository at path whose 1,000 commits are named by `count`
// branches, all in packed-refs.
void CreateRepository(const std::string& path, int count) {
  const std::string git = ostrel::testhelper::GitPath();
  bench::InitBare(path);
  bench::Importer(path).History("refs/heads/main", 1000);
  // Oldest first.
  const std::string listed = bench::Output({git, "-C", path, "rev-list", "--reverse", "main"});
  std::vector<std::string> oids;
  for (size_t pos = 0; pos < listed.size();) {
    const size_t end = listed.find('\n', pos);
    oids.push_back(listed.substr(pos, end - pos));
    pos = end + 1;
  }
  std::string packed = "# pack-refs with: peeled fully-peeled sorted \n";
  char name[64];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, " refs/heads/branch-%07d\n", i);
    packed += oids[i % oids.size()] + name;
  }
  bench::Output({"/bin/sh", "-c", "rm -rf \"$0\"/refs/heads/*", path});
  FILE* f = std::fopen((path + "/packed-refs").c_str(), "w");
  if (f == nullptr || std::fwrite(packed.data(), 1, packed.size(), f) != packed.size() || std::fclose(f) != 0) {
    bench::Fail("writing packed-refs");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int references = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  const bench::ServedFixture served({"packed-branches", {{"references", std::to_string(references)}}},
                                    [&](const std::string& p) { CreateRepository(p, references); });
  const std::string& path = served.path();
  const bench::InProcessServer& server = served.server();
  ostrel::RefServiceClient client(server.Dial());
  // The build the server runs without flags, for the direct runs as well.
  const std::string git = server.Git();
  std::printf("%d references, %d rounds, git %s\n", references, rounds, server.GitVersion().c_str());

  ostrel::ListRefsRequest listRefs;
  *listRefs.mutable_repository() = server.Repository();
  listRefs.add_patterns("refs/heads/");
  ostrel::FindLocalBranchesRequest findLocal;
  *findLocal.mutable_repository() = server.Repository();

  std::string fullFormat = "--format=";
  for (const std::string& field : ostrel::ref::fullCommitFields) fullFormat += field + "%00";
  const std::vector<std::string> directListRefs = {git,     "-C", path, "for-each-ref", "--format",
                                                   "%(refname)%00%(objectname)", "--sort", "refname", "refs/heads/"};
  const std::vector<std::string> directLocal = {git, "-C", path, "for-each-ref", fullFormat, "--sort=refname",
                                                "refs/heads"};
  const ostrel::Context callCtx =
      ostrel::featureflag::OutgoingCtxWithFeatureFlag(ostrel::Context(), ostrel::featureflag::RefIterator, true);

  size_t listed = 0, branches = 0;
  auto listViaRPC = [&] {
    listed = bench::Drain(client.ListRefs(callCtx, listRefs),
                          [](const ostrel::ListRefsResponse& r) { return static_cast<size_t>(r.references_size()); });
  };
  auto localViaRPC = [&] {
    branches = bench::Drain(client.FindLocalBranches(callCtx, findLocal), [](const ostrel::FindLocalBranchesResponse& r) {
      return static_cast<size_t>(r.local_branches_size());
    });
  };
  // Warm the page cache and the server.
  listViaRPC();
  bench::RunDirect(directLocal);

  std::vector<double> listRatios, localRatios;
  bench::RunRounds(
      rounds, {listViaRPC, [&] { bench::RunDirect(directListRefs); }, localViaRPC, [&] { bench::RunDirect(directLocal); }},
      bench::Order::kListed, [&](int round, const bench::Times& t) {
        if (listed != static_cast<size_t>(references) || branches != static_cast<size_t>(references)) {
          bench::Fail("unexpected count: " + std::to_string(listed) + " references, " + std::to_string(branches) +
                      " branches");
        }
        listRatios.push_back(t[1] / t[0]);
        localRatios.push_back(t[3] / t[2]);
        std::printf("round %d: ListRefs %.3fs (git %.3fs): %.2f; FindLocalBranches %.3fs (git %.3fs): %.2f\n",
                    round + 1, t[0], t[1], listRatios.back(), t[2], t[3], localRatios.back());
      });
  bench::PrintSummary("ListRefs, git over RPC", listRatios, 2);
  bench::PrintSummary("FindLocalBranches, git over RPC", localRatios, 2);
  return 0;
}
