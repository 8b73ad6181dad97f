// CheckBlobsGenerated over 100,000 blobs, against `git cat-file --batch`
// reading the same revisions, measured in the same run:
//
//   rpc      one CheckBlobsGenerated call over a Unix socket: requests of
//            100 blobs (object ID and path) sent by one thread while the
//            other reads every response to the end;
//   direct   `git cat-file --batch --buffer` with the same object IDs on
//            its standard input, its output read to the end (buffered, as
//            the server's own `cat-file` writes).
//
// The server runs in this process with the services as RegisterAll puts
// them there; the direct run uses the Git build the server runs for the
// call. Each round runs each way once, alternating which goes first, and
// prints the direct time over the RPC's (1.0: the service costs nothing
// beyond Git reading the blobs); the end prints the ratio's median and
// range.
//
// The repository is made once with `git fast-import`: commits of 1,000 new
// files each, two directories deep, of six kinds (Go, JavaScript, minified
// JavaScript, source maps, Markdown, C), from 60 bytes to 8 KiB, so that
// most blobs are cut at 2,048 bytes; it is kept in the fixture cache.
//
//   check_blobs_generated_bench [blobs (default 100000)] [rounds (default 7)] [build: prev|master (default prev)]
//                               [fixture cache directory]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analysis.ostrel.h"
#include "bench/benchkit.h"

namespace bench = ostrel::bench;

namespace {

constexpr int kFilesPerCommit = 1000;
constexpr int kBlobsPerRequest = 100;

struct Kind {
  const char* extension;
  std::string (*content)(int seed);
};

std::string lines(int seed, const char* line) {
  std::string out;
  const int count = 2 + (seed * 37) % 300;
  for (int i = 0; i < count; ++i) out += line;
  return out + std::to_string(seed) + "\n";
}

const Kind kKinds[] = {
    {".go", [](int seed) { return "package p\n\n" + lines(seed, "func f() int { return 1 }\n"); }},
    {".js", [](int seed) { return lines(seed, "function f() { return 1; }\n"); }},
    {".min.js", [](int seed) { return std::string(60 + (seed * 53) % 6000, 'a') + "\n"; }},
    {".js.map", [](int seed) { return "{\"version\":3,\"mappings\":\"" + std::string(seed % 3000, 'A') + "\"}"; }},
    {".md", [](int seed) { return "# Title\n\n" + lines(seed, "Some words of a paragraph.\n"); }},
    {".c", [](int seed) { return "/* " + std::to_string(seed) + " */\n" + lines(seed, "int f(void) { return 1; }\n"); }},
};

void CreateRepository(const std::string& path, int blobs) {
  bench::InitBare(path);
  bench::Importer importer(path);
  for (int c = 0; c * kFilesPerCommit < blobs; ++c) {
    importer.Commit("refs/heads/main", 1500000000 + c);
    for (int j = 0; j < kFilesPerCommit && c * kFilesPerCommit + j < blobs; ++j) {
      const int n = c * kFilesPerCommit + j;
      const Kind& kind = kKinds[n % std::size(kKinds)];
      importer.File("d" + std::to_string(c) + "/s" + std::to_string(j / 100) + "/f" + std::to_string(j) +
                        kind.extension,
                    kind.content(n));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args = bench::ParseArgs(argc, argv, 100000, 7);
  const int blobs = args.size, rounds = args.rounds;

  const std::string relative = "generated-" + std::to_string(blobs) + ".git";
  const bench::ServedFixture served({"generated-blobs", {{"blobs", std::to_string(blobs)}}},
                                    [&](const std::string& p) { CreateRepository(p, blobs); }, relative, args.cache);
  const std::string& path = served.path();
  ostrel::AnalysisServiceClient client(served.server().Dial());
  const auto [ctx, incoming, git, version] = served.server().ChooseBuild(args.build);

  // Every blob of main with its path, in the tree's order.
  std::vector<std::pair<std::string, std::string>> listed;
  std::string ids;
  {
    const std::string tree = bench::Output({git, "--git-dir", path, "ls-tree", "-r", "-z", "main"});
    for (size_t pos = 0; pos < tree.size();) {
      const size_t end = tree.find('\0', pos);
      const std::string entry = tree.substr(pos, end - pos);
      pos = end + 1;
      // "<mode> blob <oid>\t<path>"
      const size_t tab = entry.find('\t');
      const size_t space = entry.rfind(' ', tab);
      listed.emplace_back(entry.substr(space + 1, tab - space - 1), entry.substr(tab + 1));
      ids += listed.back().first + "\n";
    }
  }
  if (static_cast<int>(listed.size()) != blobs) bench::Fail("listed " + std::to_string(listed.size()) + " blobs");
  const std::string idsFile = served.storage().dir().Write("ids", ids);

  std::vector<ostrel::CheckBlobsGeneratedRequest> requests;
  for (size_t i = 0; i < listed.size(); i += kBlobsPerRequest) {
    ostrel::CheckBlobsGeneratedRequest& req = requests.emplace_back();
    if (i == 0) *req.mutable_repository() = served.repository();
    for (size_t j = i; j < std::min(listed.size(), i + kBlobsPerRequest); ++j) {
      auto* blob = req.add_blobs();
      blob->set_revision(listed[j].first);
      blob->set_path(listed[j].second);
    }
  }

  size_t answered = 0, generated = 0;
  const auto viaRPC = [&] {
    auto stream = client.CheckBlobsGenerated(ctx);
    if (!stream) bench::Fail(stream.error().Message());
    std::thread sender([&] {
      for (const auto& req : requests) {
        if (stream->Send(req)) return;
      }
      (void)stream->CloseSend();
    });
    answered = generated = 0;
    for (;;) {
      ostrel::Result<ostrel::CheckBlobsGeneratedResponse> resp = stream->Recv();
      if (!resp) {
        sender.join();
        if (!ostrel::Is(resp.error(), ostrel::ErrEOF)) bench::Fail(resp.error().Message());
        break;
      }
      for (const auto& blob : resp->blobs()) {
        ++answered;
        generated += blob.generated() ? 1 : 0;
      }
    }
  };
  size_t directBytes = 0;
  const std::string direct = git + " --git-dir " + path + " cat-file --batch --buffer < " + idsFile;

  std::printf("%d blobs in requests of %d, %d rounds, git %s (%s)\n", blobs, kBlobsPerRequest, rounds, version.c_str(),
              git.c_str());
  viaRPC();  // warm the page cache and the reader cache
  bench::RunShell(direct);
  std::vector<double> ratios;
  bench::RunRounds(
      rounds, {viaRPC, [&] { directBytes = bench::RunShell(direct); }}, bench::Order::kRotating,
      [&](int round, const bench::Times& t) {
        if (static_cast<int>(answered) != blobs) bench::Fail("answered " + std::to_string(answered) + " blobs");
        ratios.push_back(t[1] / t[0]);
        std::printf("round %d: rpc %.3f s (%zu generated), direct %.3f s (%zu output bytes), ratio %.3f\n", round + 1,
                    t[0], generated, t[1], directBytes, ratios.back());
      });
  const bench::Summary s = bench::Summarize(ratios);
  std::printf("CheckBlobsGenerated: direct/rpc median %.3f (range %.3f-%.3f)\n", s.median, s.low, s.high);
  return 0;
}
