// The licence database: its one-time build (time and the memory it keeps)
// and queries of a 128 KiB licence file holding several licences one after
// the other, against a baseline of normalising the same text (the part of a
// query that every text pays).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>
#include <memory>
#include <string>

#include "internal/oxlune/assets/assets.h"
#include "internal/oxlune/internal/database.h"
#include "internal/oxlune/normalize/normalize.h"

namespace {

using ostrel::oxlune::database;

// Takes the figure from the VmRSS line; std::stol skips the padding before the number and stops at
// the unit after it. Gives 0 if the file or the line is missing.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Walks the tar archive header by header until the entry "./<id>.txt" turns up; an id that is not
// there gives an empty string.
std::string corpusText(const std::string& id) {
  auto tar = ostrel::assets::Asset("licenses.tar");
  std::string_view t = *tar;
  for (size_t pos = 0; pos + 512 <= t.size();) {
    std::string_view h = t.substr(pos, 512);
    std::string name(h.substr(0, h.substr(0, 100).find('\0')));
    // A tar archive ends in zero-filled blocks, which read as an empty name.
    if (name.empty()) break;
    // The size is stored as octal digits.
    const size_t size = std::stoul(std::string(h.substr(124, 11)), nullptr, 8);
    pos += 512;
    if (name == "./" + id + ".txt") return std::string(t.substr(pos, size));
    // File data is padded to whole 512-byte blocks: 1000 bytes take (1000 + 511) / 512 = 2 blocks,
    // so pos moves on by 1024.
    pos += (size + 511) / 512 * 512;
  }
  return "";
}

// Several licences in a row, cut at 128 KiB as the file view cuts them.
std::string mixedFile() {
  std::string text;
  // Each pass adds at least the 12 newlines, so the loop ends even if no licence is found.
  while (text.size() < 128 * 1024) {
    for (const char* id : {"GPL-3.0-only", "Apache-2.0", "MPL-2.0", "MIT", "BSD-3-Clause", "LGPL-2.1-only"}) {
      text += corpusText(id) + "\n\n";
    }
  }
  text.resize(128 * 1024);
  return text;
}

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's vector stays in run order. v must not be empty; with five
// runs the median is v[2].
void report(const char* what, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("%-34s median %9.1f %s  range %.1f .. %.1f (%zu runs)\n", what, v[v.size() / 2], unit, v.front(), v.back(),
              v.size());
}

}  // namespace

int main() {
  constexpr int kRuns = 5;
  std::vector<double> build, kept, query, baseline;
  for (int i = 0; i < kRuns; ++i) {
    const long before = residentKiB();
    const auto start = Clock::now();
    // Freed at the end of each iteration, after its memory has been measured.
    auto db = std::make_unique<database>();
    build.push_back(ms(Clock::now() - start));
    kept.push_back(static_cast<double>(residentKiB() - before) / 1024.0);
  }
  // Obtained before the timed loop, so that a build it may trigger is not counted as query time.
  const database& db = ostrel::oxlune::globalLicenseDatabase();
  const std::string text = mixedFile();
  size_t found = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    auto norm = ostrel::normalize::LicenseText(text, ostrel::normalize::kModerate);
    baseline.push_back(ms(Clock::now() - start));
    start = Clock::now();
    found = db.QueryLicenseText(text).size();
    query.push_back(ms(Clock::now() - start));
  }
  report("database build", build, "ms");
  // Later runs can reuse memory freed by earlier databases and so show too little growth.
  report("database memory (first run kept)", {kept.front()}, "MiB");
  report("query of 128 KiB, 6 licences", query, "ms");
  report("baseline: normalising the 128 KiB", baseline, "ms");
  std::vector<double> ratio;
  // Pairs the two timings taken in the same iteration.
  for (int i = 0; i < kRuns; ++i) ratio.push_back(query[i] / baseline[i]);
  report("query / baseline", ratio, "x");
  std::printf("licences found in the 128 KiB file: %zu\n", found);
  return 0;
}
