// Unpacking the snapshot of a repository with 20,000 loose objects: the
// in-process extractor against `tar -xf` of the same archive, measured in
// the same run. Each round extracts the archive from a file into a fresh
// directory both ways and prints the extractor's time over tar's (aim: at
// most 1.5); the end prints the ratio's median and range.
//
//   snapshot_extract_bench [objects] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/os.h"
#include "internal/log/logger.h"
#include "internal/ostrel/service/repository/tar_extract.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "snapshot_extract_bench: %s\n", what.c_str());
  std::exit(1);
}

void Sh(const std::string& script) {
  if (auto out = ostrel::testhelper::Run({"/bin/sh", "-ec", script}); !out) Fail(out.error().Message());
}

}  // namespace

int main(int argc, char** argv) {
  const int objects = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  ostrel::testhelper::TempDir dir;
  const std::string git = ostrel::testhelper::GitPath();
  const std::string repo = dir.Join("repo.git");
  // A bare repository whose objects are all loose, and the archive of its
  // files as a snapshot holds them.
  Sh(git + " init -q --bare " + repo + " && cd " + dir.path() + " && mkdir blobs && cd blobs && " +
     "i=0; while [ $i -lt " + std::to_string(objects) + " ]; do echo \"blob $i\" > $i; i=$((i+1)); done; " +
     "ls | " + git + " --git-dir=" + repo + " hash-object -w --stdin-paths > /dev/null; cd .. && rm -rf blobs && " +
     "tar -C " + repo + " -cf " + dir.Join("snapshot.tar") + " HEAD config refs objects");

  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    const std::string ours = dir.Mkdir("ours-" + std::to_string(round));
    const std::string theirs = dir.Mkdir("tar-" + std::to_string(round));
    auto file = ostrel::os::Open(dir.Join("snapshot.tar"));
    if (!file) Fail(file.error().Message());
    const Clock::time_point a = Clock::now();
    if (ostrel::Error err = ostrel::service::repository::extractTarToDirectory(ostrel::Context(), ostrel::log::Logger(),
                                                                               **file, ours)) {
      Fail(err.Message());
    }
    const Clock::time_point b = Clock::now();
    Sh("tar -C " + theirs + " -xf " + dir.Join("snapshot.tar"));
    const Clock::time_point c = Clock::now();
    const double ratio = Seconds(b - a) / Seconds(c - b);
    std::printf("round %d: extractor %.3fs, tar %.3fs, ratio %.2f\n", round, Seconds(b - a), Seconds(c - b), ratio);
    ratios.push_back(ratio);
    Sh("rm -rf " + ours + " " + theirs);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio median %.2f (range %.2f .. %.2f)\n", ratios[ratios.size() / 2], ratios.front(), ratios.back());
  return 0;
}
