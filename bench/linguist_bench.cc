// Language statistics of a large tree against Git reading the same tree,
// in the same run:
//
//   baseline      `git ls-tree -r -l <commit>` and `git cat-file --batch` of
//                 every blob it lists, both read to the end;
//   full          Instance::Stats of the commit without a cache file: the
//                 whole tree listed, every counted blob's first 16 KiB read
//                 and its language detected, the cache written;
//   incremental   Stats of the same commit with the cache of its parent,
//                 which differs in ten files.
//
// The tree is generated to look like Git's own source tree (the machine
// has no copy of it): C sources and headers, shell test scripts,
// documentation, Perl, Python, Tcl and translations, 4,500 files by
// default with sizes from 200 bytes to 40 KiB. It is made once with `git
// fast-import` and kept in the data directory for later runs.
//
//   linguist_bench [files (default 4500)] [rounds (default 7)] [build: prev or master (default prev)]
//                  [data directory (default: a temporary one)]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "internal/base/context.h"
#include "internal/base/os.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/linguist/linguist.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "linguist_bench: %s\n", what.c_str());
  std::exit(1);
}

// A deterministic stream of numbers.
struct Random {
  uint64_t state = 88172645463325252ull;
  uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

struct Kind {
  const char* dir;
  const char* ext;
  const char* head;
  const char* line;
};

// Roughly the mix of Git's source tree.
const std::vector<Kind> kKinds = {
    {"", ".c", "#include \"git-compat-util.h\"\n#include \"cache.h\"\n\n",
     "static int do_%d(struct repository *r, const char *arg)\n{\n\treturn r ? strlen(arg) : -1;\n}\n"},
    {"builtin/", ".c", "#include \"builtin.h\"\n\n", "\tif (argc > %d)\n\t\tusage_with_options(usage, options);\n"},
    {"", ".h", "#ifndef X_H\n#define X_H\n\n", "int function_%d(const char *name, size_t len);\n"},
    {"t/", ".sh", "#!/bin/sh\n\ntest_description='x'\n. ./test-lib.sh\n\n",
     "test_expect_success 'case %d' '\n\tgit commit -m x &&\n\ttest_cmp expect actual\n'\n"},
    {"Documentation/", ".txt", "git-x(1)\n========\n\nNAME\n----\n", "Option %d does what it says on the tin.\n"},
    {"perl/", ".pm", "package Git::X;\nuse strict;\nuse warnings;\n\n", "sub f%d { my ($self) = @_; return $self; }\n"},
    {"contrib/", ".py", "#!/usr/bin/env python3\nimport sys\n\n", "def f%d(x):\n    return x + 1\n"},
    {"po/", ".po", "msgid \"\"\nmsgstr \"\"\n\n", "msgid \"message %d\"\nmsgstr \"Nachricht\"\n"},
    {"git-gui/lib/", ".tcl", "# git-gui\n\n", "proc p%d {args} {\n\treturn [lindex $args 0]\n}\n"},
};

std::string content(const Kind& kind, Random& rnd, int salt) {
  const size_t size = 200 + rnd.Next() % (40 * 1024);
  std::string out = kind.head;
  char buf[256];
  for (int i = 0; out.size() < size; ++i) {
    std::snprintf(buf, sizeof buf, kind.line, i + salt);
    out += buf;
  }
  return out;
}

std::string filePath(int i) {
  const Kind& kind = kKinds[i % kKinds.size()];
  return std::string(kind.dir) + "f" + std::to_string(i) + kind.ext;
}

// The repository: commit "base" with the whole tree, then "main" with ten
// of its C files changed.
void CreateRepository(const std::string& git, const std::string& path, int files) {
  if (std::filesystem::exists(path + "/refs/heads/main") || std::filesystem::exists(path + "/packed-refs")) return;
  std::filesystem::remove_all(path);
  if (auto out = ostrel::testhelper::Run({git, "init", "-q", "--bare", "-b", "main", path}); !out) {
    Fail(out.error().Message());
  }
  FILE* importer = ::popen((git + " -C " + path + " fast-import --quiet").c_str(), "w");
  if (importer == nullptr) Fail("cannot start fast-import");
  Random rnd;
  std::fprintf(importer, "commit refs/heads/base\ncommitter B <b@example.com> 1500000000 +0000\ndata 4\nbase\n");
  for (int i = 0; i < files; ++i) {
    const std::string data = content(kKinds[i % kKinds.size()], rnd, i);
    std::fprintf(importer, "M 100644 inline %s\ndata %zu\n%s\n", filePath(i).c_str(), data.size(), data.c_str());
  }
  std::fprintf(importer, "M 100644 inline Makefile\ndata 9\nall: git\n\n");
  std::fprintf(importer,
               "commit refs/heads/main\ncommitter B <b@example.com> 1500000001 +0000\ndata 4\nmain\nfrom refs/heads/base\n");
  for (int k = 0; k < 10; ++k) {
    const int i = static_cast<int>(k * kKinds.size() * 7);  // every one a C file of the top level
    const std::string data = content(kKinds[0], rnd, 100000 + k);
    std::fprintf(importer, "M 100644 inline %s\ndata %zu\n%s\n", filePath(i).c_str(), data.size(), data.c_str());
  }
  if (::pclose(importer) != 0) Fail("fast-import failed");
}

// `git ls-tree -r -l commit` piped into `git cat-file --batch`: every blob
// read to the end. The bytes read.
size_t Baseline(const std::string& git, const std::string& repo, const std::string& commit) {
  const std::string cmd = git + " -C " + repo + " ls-tree -r -l " + commit +
                          " | awk '$2 == \"blob\" { print $3 }' | " + git + " -C " + repo + " cat-file --batch";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) Fail("cannot start the baseline");
  static char buf[64 * 1024];
  size_t bytes = 0;
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) bytes += n;
  if (::pclose(p) != 0) Fail("baseline failed");
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 4500;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::string build = argc > 3 ? argv[3] : "prev";
  ostrel::testhelper::TempDir tmp;
  const std::string data = argc > 4 ? argv[4] : tmp.Mkdir("data");
  const std::string git = ostrel::testhelper::GitBuildDir(build) + "/bin/git";
  const std::string storage = data + "/storage";
  std::filesystem::create_directories(storage);
  const std::string repoPath = storage + "/repo.git";
  CreateRepository(git, repoPath, files);
  const auto rev = [&](const std::string& name) {
    auto out = ostrel::testhelper::Run({git, "-C", repoPath, "rev-parse", name});
    if (!out) Fail(out.error().Message());
    std::string id = *out;
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  };
  const std::string base = rev("base"), main = rev("main");

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", storage}};
  auto factory = ostrel::gitcmdtest::NewCommandFactory(cfg, tmp.Mkdir("factory"));
  if (!factory) Fail(factory.error().Message());
  auto cache = ostrel::catfile::NewCache(cfg);
  auto repos = ostrel::localrepo::NewFactory(ostrel::log::Logger(), ostrel::config::NewLocator(cfg), *factory, cache);
  ::ostrel::Repository message;
  message.set_storage_name("default");
  message.set_relative_path("repo.git");
  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context());
  const std::string cacheFile = repoPath + "/ostrel-language.stats";
  const auto stats = [&](const std::string& commit) {
    ostrel::linguist::Instance instance(cfg, ostrel::log::Logger(), cache, repos.Build(message));
    auto got = instance.Stats(ctx, commit);
    if (!got) Fail(got.error().Message());
    return *got;
  };

  // The cache of the parent, put back before each incremental round.
  std::filesystem::remove(cacheFile);
  stats(base);
  auto parentCache = ostrel::os::ReadFile(cacheFile);
  if (!parentCache) Fail(parentCache.error().Message());

  std::vector<double> baseline, full, incremental, fullRatio, incrementalRatio;
  size_t languages = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    Baseline(git, repoPath, main);
    const double b = Seconds(Clock::now() - start);

    std::filesystem::remove(cacheFile);
    start = Clock::now();
    languages = stats(main).size();
    const double f = Seconds(Clock::now() - start);

    {
      FILE* out = std::fopen(cacheFile.c_str(), "wb");
      if (out == nullptr || std::fwrite(parentCache->data(), 1, parentCache->size(), out) != parentCache->size()) {
        Fail("cannot restore the cache");
      }
      std::fclose(out);
    }
    start = Clock::now();
    stats(main);
    const double i = Seconds(Clock::now() - start);

    baseline.push_back(b);
    full.push_back(f);
    incremental.push_back(i);
    fullRatio.push_back(f / b);
    incrementalRatio.push_back(i / f);
    std::printf("round %d: baseline %.3f s, full %.3f s (%.2fx), incremental %.4f s (%.3f of full)\n", r + 1, b, f,
                f / b, i, i / f);
  }
  const auto report = [](const char* what, const std::vector<double>& v, const char* unit) {
    const ostrel::bench::Summary s = ostrel::bench::Summarize(v);
    std::printf("%-32s median %.4f%s, range %.4f-%.4f\n", what, s.median, unit, s.low, s.high);
  };
  std::printf("%d files, %zu languages, Git build %s, %d rounds\n", files + 1, languages, build.c_str(), rounds);
  report("baseline (ls-tree + cat-file)", baseline, " s");
  report("Stats, full", full, " s");
  report("Stats, ten files changed", incremental, " s");
  report("full / baseline", fullRatio, "");
  report("incremental / full", incrementalRatio, "");
  cancel();
  cache->Stop();
  return 0;
}
