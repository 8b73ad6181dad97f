// Listing the commits of a large repository through the commit service's
// RPCs against Git run directly, in the same run:
//
//   ListCommits      every commit of main through the RPC (no limit), each
//                    parsed and sent by the service, read by a client over
//                    a Unix socket;
//   rev-list         `git rev-list main | git cat-file --batch`, its output
//                    read to the end with a plain read loop;
//   ListAllCommits   every commit object through the RPC;
//   all objects      `git cat-file --batch-all-objects --batch --unordered`
//                    of the commits only: with "--filter=object:type=commit"
//                    where the build has it, else the object list filtered
//                    by type (`--batch-check`, then `--batch` of the commits).
//
// Each round runs each pair once, alternating which side goes first; the
// ratio is direct time over RPC time (1.0: the service costs nothing over
// Git), reported per round and as median and range. Both sides run without
// the mailmap (the flag mailmap_options off for the service), and again
// with it ("--use-mailmap" on Git's side).
//
// The repository is made once with `git fast-import` and kept in the
// fixture cache for later runs.
//
//   commit_list_bench [commits (default 100000)] [rounds (default 5)] [build: prev or master (default prev)]
//                     [fixture cache directory]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "commit.ostrel.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/metadata/metadata.h"

namespace bench = ostrel::bench;

namespace {

// A bare repository at path with `commits` commits.
void CreateRepository(const std::string& path, int commits) {
  bench::InitBare(path);
  {
    bench::Importer importer(path);
    for (int i = 0; i < commits; ++i) {
      const std::string file = "d" + std::to_string(i % 17) + "/e" + std::to_string(i / 17 % 13) + ".txt";
      importer.Commit("refs/heads/main", 1500000000 + i,
                      "change " + std::to_string(i) + " to " + file + "\n\nA body line or two.\n",
                      "Author " + std::to_string(i % 50) + " <a" + std::to_string(i % 50) + "@example.com> " +
                          std::to_string(1500000000 + i) + " +0100");
      importer.File(file, "version " + std::to_string(i) + "\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args = bench::ParseArgs(argc, argv, 100000, 5);
  const int commits = args.size, rounds = args.rounds;
  const std::string& build = args.build;

  const std::string relative = "commits-" + std::to_string(commits) + ".git";
  const bench::ServedFixture served({"commits", {{"commits", std::to_string(commits)}}},
                                    [&](const std::string& p) { CreateRepository(p, commits); }, relative, args.cache);
  const std::string& path = served.path();
  ostrel::CommitServiceClient client(served.server().Dial());
  const auto [outgoing, incoming, git, version] = served.server().ChooseBuild(build);

  ostrel::ListCommitsRequest list;
  *list.mutable_repository() = served.repository();
  list.add_revisions("main");
  ostrel::ListAllCommitsRequest all;
  *all.mutable_repository() = served.repository();

  const bool filter = build == "master";
  std::printf("%d commits, %d rounds, git %s (%s)\n", commits, rounds, version.c_str(), git.c_str());

  for (const bool mailmap : {false, true}) {
    const ostrel::Context ctx = ostrel::metadata::AppendToOutgoingContext(
        ostrel::Context(), {ostrel::featureflag::GitMaster.MetadataKey(), build == "master" ? "true" : "false",
                            ostrel::featureflag::MailmapOptions.MetadataKey(), mailmap ? "true" : "false"});
    const std::string g = git + " --git-dir " + path;
    const std::string batch = g + " cat-file" + (mailmap ? " --use-mailmap" : "") + " --batch";
    const std::string revList = g + " rev-list main | " + batch;
    const std::string allObjects =
        filter ? batch + " --batch-all-objects --unordered --filter=object:type=commit"
               : g + " cat-file --batch-all-objects --unordered --batch-check='%(objectname) %(objecttype)' | "
                     "sed -n 's/ commit$//p' | " + batch;

    bench::DrainCommits(client.ListCommits(ctx, list));  // warm the page cache and the process cache
    bench::RunShell(revList);
    size_t listed[2];
    std::vector<double> listRatios, allRatios;
    bench::RunRounds(
        rounds,
        {{[&] { listed[0] = bench::DrainCommits(client.ListCommits(ctx, list)); }, [&] { bench::RunShell(revList); }},
         {[&] { listed[1] = bench::DrainCommits(client.ListAllCommits(ctx, all)); }, [&] { bench::RunShell(allObjects); }}},
        [&](int round, const std::vector<bench::Times>& t) {
          for (const size_t n : listed) {
            if (n != static_cast<size_t>(commits)) bench::Fail("listed " + std::to_string(n) + " commits");
          }
          listRatios.push_back(t[0][1] / t[0][0]);
          allRatios.push_back(t[1][1] / t[1][0]);
          std::printf("%s round %d: ListCommits %.3f s, rev-list|cat-file %.3f s, ratio %.3f; ListAllCommits %.3f s, "
                      "cat-file --batch-all-objects %.3f s, ratio %.3f\n",
                      mailmap ? "mailmap" : "plain", round + 1, t[0][0], t[0][1], listRatios.back(), t[1][0], t[1][1],
                      allRatios.back());
        });
    const bench::Summary l = bench::Summarize(listRatios), a = bench::Summarize(allRatios);
    std::printf("%s: ListCommits direct/RPC median %.3f (range %.3f-%.3f); ListAllCommits median %.3f (range %.3f-%.3f)\n",
                mailmap ? "with mailmap" : "plain", l.median, l.low, l.high, a.median, a.low, a.high);
  }
  return 0;
}
