// Parsing `git diff --patch --raw` of 10,000 changed files through the diff
// parser against a plain read loop over the same output, in the same run.
// Each way runs its own `git diff` process (the same build, the same
// arguments) and reads its standard output to the end:
//
//   read loop   read(2) into a 64 KiB buffer until the end, nothing more;
//   parser      diff::Parser without limits: every file's patch kept;
//   limited     diff::Parser with the limits at their upper bounds,
//               collapsing and collecting all paths, as a commit diff asks.
//
// Rounds alternate the order of the ways. Each round prints the parser's
// throughput relative to the read loop (read loop time over parser time;
// 1.0 is as fast as reading), and the end the median and range.
//
//   diff_parser_bench [files] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/io.h"
#include "internal/git/object_id.h"
#include "internal/ostrel/diff/diff.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace diff = ostrel::diff;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "diff_parser_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string FileContent(int file, int changed_line) {
  std::string s;
  for (int line = 0; line < 20; ++line) {
    s += "line " + std::to_string(line) + " of file " + std::to_string(file);
    if (line == changed_line) s += " changed";
    s += "\n";
  }
  return s;
}

// Two commits of files.size() files, every file changed by the second.
void CreateRepository(const std::string& path, int files) {
  if (ostrel::Error err = ostrel::testhelper::InitBareRepo(path)) Fail(err.Message());
  std::string script;
  for (int commit = 0; commit < 2; ++commit) {
    script += "commit refs/heads/main\ncommitter t <t@t> " + std::to_string(1700000000 + commit) + " +0000\ndata 2\nc\n";
    for (int f = 0; f < files; ++f) {
      const std::string content = FileContent(f, commit == 0 ? -1 : 10);
      script += "M 100644 inline dir" + std::to_string(f % 100) + "/file" + std::to_string(f) + ".txt\ndata " +
                std::to_string(content.size()) + "\n" + content + "\n";
    }
  }
  if (ostrel::Error err = ostrel::testhelper::FastImport(path, script)) Fail(err.Message());
}

// Runs `git diff` and hands its output to consume; the time taken.
double Run(const std::string& git, const std::string& repo, const std::function<size_t(ostrel::Reader&)>& consume,
           size_t& result) {
  const auto start = Clock::now();
  ostrel::exec::Cmd cmd(ostrel::Context::Background(),
                        {git, "--git-dir", repo, "diff", "--patch", "--raw", "--full-index", "--abbrev=40", "main~",
                         "main"});
  auto out = cmd.StdoutPipe();
  if (!out) Fail(out.error().Message());
  if (ostrel::Error err = cmd.Start()) Fail(err.Message());
  result = consume(**out);
  if (ostrel::Error err = cmd.Wait()) Fail(err.Message());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t ReadLoop(ostrel::Reader& r) {
  std::vector<char> buf(64 << 10);
  size_t total = 0;
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (n.error() != ostrel::ErrEOF) Fail(n.error().Message());
      return total;
    }
    total += *n;
  }
}

size_t Parse(ostrel::Reader& r, const diff::Limits& limits) {
  diff::Parser parser(ostrel::git::ObjectHashSHA1, r, limits);
  size_t files = 0;
  while (parser.Parse()) ++files;
  if (parser.Err()) Fail(parser.Err().Message());
  return files;
}

using ostrel::bench::Summarize;
using ostrel::bench::Summary;

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 11;

  ostrel::testhelper::TempDir dir;
  const std::string repo = dir.Join("bench.git");
  CreateRepository(repo, files);
  const std::string git = ostrel::testhelper::GitPath();

  const diff::Limits limited{.EnforceLimits = true,
                             .CollapseDiffs = true,
                             .CollectAllPaths = true,
                             .MaxFiles = diff::maxFilesUpperBound,
                             .MaxLines = diff::maxLinesUpperBound,
                             .MaxBytes = diff::maxBytesUpperBound,
                             .SafeMaxFiles = diff::safeMaxFilesUpperBound,
                             .SafeMaxLines = diff::safeMaxLinesUpperBound,
                             .SafeMaxBytes = diff::safeMaxBytesUpperBound,
                             .MaxPatchBytes = diff::maxPatchBytesUpperBound};
  size_t bytes = 0, parsed = 0, parsed_limited = 0;
  (void)Run(git, repo, ReadLoop, bytes);  // warm up
  std::printf("%d files, %zu bytes of git diff output, %d rounds\n", files, bytes, rounds);
  {
    // What the parser costs on its own: the same output from memory.
    std::string output;
    ostrel::StringWriter w;
    ostrel::exec::Cmd cmd(ostrel::Context::Background(), {git, "--git-dir", repo, "diff", "--patch", "--raw",
                                                          "--full-index", "--abbrev=40", "main~", "main"});
    cmd.Stdout = &w;
    if (ostrel::Error err = cmd.Start(); err || (err = cmd.Wait())) Fail(err.Message());
    for (const auto& [name, limits] : {std::pair{"parser", diff::Limits{}}, std::pair{"limited", limited}}) {
      double best = 1e9;
      for (int i = 0; i < 5; ++i) {
        ostrel::StringReader r(w.str());
        const auto start = Clock::now();
        if (Parse(r, limits) != static_cast<size_t>(files)) Fail("files missing");
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
      }
      std::printf("%s alone over the output in memory: %.1f ms\n", name, best * 1e3);
    }
  }

  std::vector<double> plain_ratio, limited_ratio;
  for (int round = 0; round < rounds; ++round) {
    double t_read = 0, t_parse = 0, t_limited = 0;
    size_t got = 0;
    const auto read = [&] {
      t_read = Run(git, repo, ReadLoop, got);
      if (got != bytes) Fail("the output changed size");
    };
    const auto parse = [&] { t_parse = Run(git, repo, [](ostrel::Reader& r) { return Parse(r, {}); }, parsed); };
    const auto parse_limited = [&] {
      t_limited = Run(git, repo, [&](ostrel::Reader& r) { return Parse(r, limited); }, parsed_limited);
    };
    if (round % 2 == 0) {
      read();
      parse();
      parse_limited();
    } else {
      parse_limited();
      parse();
      read();
    }
    if (parsed != static_cast<size_t>(files) || parsed_limited != static_cast<size_t>(files)) Fail("files missing");
    plain_ratio.push_back(t_read / t_parse);
    limited_ratio.push_back(t_read / t_limited);
    std::printf("round %2d: read loop %.1f ms, parser %.1f ms (%.2f), limited %.1f ms (%.2f)\n", round, t_read * 1e3,
                t_parse * 1e3, plain_ratio.back(), t_limited * 1e3, limited_ratio.back());
  }
  if (rounds == 0) return 0;
  const Summary p = Summarize(plain_ratio), l = Summarize(limited_ratio);
  std::printf("parser over read loop:  median %.2f, range %.2f-%.2f\n", p.median, p.low, p.high);
  std::printf("limited over read loop: median %.2f, range %.2f-%.2f\n", l.median, l.low, l.high);
  return 0;
}
