// Listing a large tree and the last commits of a directory through the
// commit service's RPCs against Git run directly, in the same run:
//
//   GetTreeEntries          the whole tree of main, recursively (100,000
//                           entries by default), read by a client over a
//                           Unix socket;
//   ls-tree                 `git ls-tree -r -t -z main`, its output read to
//                           the end with a plain read loop;
//   ListLastCommitsForTree  the 200 entries of the directory "hot", each with
//                           its last commit, over a long history;
//   last-modified           `git last-modified -t --max-depth=0 -z main --
//                           <the 200 paths>` (on the master build; the prev
//                           build lacks the command and the service answers
//                           there with one `log` per path).
//
// Each round runs each pair once, alternating which side goes first; the
// ratio is direct time over RPC time (1.0: the service costs nothing over
// Git), reported per round and as median and range.
//
// The repository is made once with `git fast-import` and kept in the
// fixture cache for later runs: one commit holding the large tree, then
// `history` commits each changing one file of "hot" and one elsewhere.
//
//   tree_bench [entries (default 100000)] [history (default 20000)] [rounds (default 5)]
//              [build: prev or master (default master)] [fixture cache directory]
#include <algorithm>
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

constexpr int kHotFiles = 200;
constexpr int kFilesPerDir = 399;  // a directory and its files: 400 entries

std::string hotPath(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "hot/f%03d", i);
  return name;
}

// A bare repository at path as described above.
void CreateRepository(const std::string& path, int entries, int history) {
  bench::InitBare(path);
  bench::Importer importing(path);
  FILE* importer = importing.stream();
  std::fprintf(importer, "blob\nmark :1\ndata 5\nsame\n\n");
  std::fprintf(importer,
               "commit refs/heads/main\ncommitter Bench <bench@example.com> 1500000000 +0000\ndata 5\ntree\n");
  // "hot" with its files counts against the entries too.
  const int dirs = std::max(1, (entries - kHotFiles - 1) / (kFilesPerDir + 1));
  for (int d = 0; d < dirs; ++d) {
    for (int f = 0; f < kFilesPerDir; ++f) std::fprintf(importer, "M 100644 :1 d%03d/f%03d\n", d, f);
  }
  for (int i = 0; i < kHotFiles; ++i) std::fprintf(importer, "M 100644 :1 %s\n", hotPath(i).c_str());
  // The rest: a directory "rest" and its files, or one file "rest".
  const int rest = entries - kHotFiles - 1 - dirs * (kFilesPerDir + 1);
  if (rest == 1) std::fprintf(importer, "M 100644 :1 rest\n");
  for (int f = 0; f + 1 < rest; ++f) std::fprintf(importer, "M 100644 :1 rest/f%05d\n", f);
  std::fprintf(importer, "\n");
  for (int i = 0; i < history; ++i) {
    const std::string content = "version " + std::to_string(i) + "\n";
    std::fprintf(importer,
                 "commit refs/heads/main\ncommitter Bench <bench@example.com> %d +0000\ndata 7\nchange\n"
                 "M 100644 inline %s\ndata %zu\n%s\nM 100644 inline d%03d/f%03d\ndata %zu\n%s\n",
                 1500000001 + i, hotPath((i * 7) % kHotFiles).c_str(), content.size(), content.c_str(), i % dirs,
                 i % kFilesPerDir, content.size(), content.c_str());
  }
  importing.Close();
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int history = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::string build = argc > 4 ? argv[4] : "master";

  const bench::ServedFixture served({"tree", {{"entries", std::to_string(entries)}, {"history", std::to_string(history)}}},
                                    [&](const std::string& p) { CreateRepository(p, entries, history); },
                                    "tree-" + std::to_string(entries) + "-" + std::to_string(history) + ".git",
                                    argc > 5 ? argv[5] : "");
  const std::string& path = served.path();
  const bench::InProcessServer& server = served.server();
  ostrel::CommitServiceClient client(server.Dial());
  const ostrel::Context buildCtx = bench::BuildContext(build);
  const std::string git = server.Git(buildCtx);
  const ostrel::Context ctx = ostrel::metadata::AppendToOutgoingContext(
      ostrel::Context(), {ostrel::featureflag::GitMaster.MetadataKey(), build == "master" ? "true" : "false"});

  ostrel::GetTreeEntriesRequest tree;
  *tree.mutable_repository() = served.repository();
  tree.set_revision("main");
  tree.set_path(".");
  tree.set_recursive(true);
  ostrel::ListLastCommitsForTreeRequest last;
  *last.mutable_repository() = served.repository();
  last.set_revision("main");
  last.set_path("hot/");
  last.set_limit(kHotFiles);

  const std::vector<std::string> lsTree = {git, "--git-dir", path, "ls-tree", "-r", "-t", "-z", "main"};
  std::vector<std::string> lastModified = {git, "--git-dir", path, "last-modified", "-t", "--max-depth=0",
                                           "-z", "main", "--"};
  for (int i = 0; i < kHotFiles; ++i) lastModified.push_back(hotPath(i));
  const bool direct = build == "master";

  std::printf("%d entries, %d commits of history, %d rounds, git %s (%s)\n", entries, history + 1, rounds,
              server.GitVersion(buildCtx).c_str(), git.c_str());

  auto listTree = [&] {
    return bench::Drain(client.GetTreeEntries(ctx, tree),
                        [](const ostrel::GetTreeEntriesResponse& r) { return static_cast<size_t>(r.entries_size()); });
  };
  auto listLast = [&] {
    return bench::Drain(client.ListLastCommitsForTree(ctx, last), [](const ostrel::ListLastCommitsForTreeResponse& r) {
      return static_cast<size_t>(r.commits_size());
    });
  };
  const size_t listed = listTree();  // warms the page cache and the process cache
  bench::RunDirect(lsTree);
  if (listed != static_cast<size_t>(entries)) bench::Fail("GetTreeEntries listed " + std::to_string(listed) + " entries");

  // The prev build lacks last-modified: its comparison runs the RPC alone.
  bench::Contenders lastPair = {[&] {
    if (listLast() != static_cast<size_t>(kHotFiles)) bench::Fail("short answer");
  }};
  if (direct) lastPair.push_back([&] { bench::RunDirect(lastModified); });
  std::vector<double> treeRatios, lastRatios;
  bench::RunRounds(
      rounds,
      {{[&] {
          if (listTree() != listed) bench::Fail("short answer");
        },
        [&] { bench::RunDirect(lsTree); }},
       lastPair},
      [&](int round, const std::vector<bench::Times>& t) {
        const double lastGit = direct ? t[1][1] : 0.0;
        treeRatios.push_back(t[0][1] / t[0][0]);
        if (direct) lastRatios.push_back(lastGit / t[1][0]);
        std::printf("round %d: GetTreeEntries %.3f s, ls-tree %.3f s, ratio %.3f; ListLastCommitsForTree %.3f s, "
                    "last-modified %.3f s, ratio %.3f\n",
                    round + 1, t[0][0], t[0][1], treeRatios.back(), t[1][0], lastGit, direct ? lastRatios.back() : 0.0);
      });
  const bench::Summary t = bench::Summarize(treeRatios);
  std::printf("GetTreeEntries direct/RPC median %.3f (range %.3f-%.3f)\n", t.median, t.low, t.high);
  if (direct) {
    const bench::Summary l = bench::Summarize(lastRatios);
    std::printf("ListLastCommitsForTree direct/RPC median %.3f (range %.3f-%.3f)\n", l.median, l.low, l.high);
  }
  return 0;
}
