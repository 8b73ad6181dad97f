// What the repository statistics read from a repository's files: the
// commit-graph (a single file, or a chain file and its graph files),
// bitmap and multi-pack-index headers, `reftable/tables.list` and the
// alternates file. The first byte picks the file; the rest is its content
// (for a chain, NUL-separated: the chain file, then graph files named as
// its lines name them). Properties: a record that reads holds what its
// header says, a chain never names a file outside its directory, and a
// tables.list that names anything but a plain file name never measures.
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/os.h"
#include "internal/git/stats/headers.h"
#include "internal/git/stats/stats.h"

namespace stats = ostrel::stats;

namespace {

std::string base;  // the temporary directory
std::string root;  // the repository inside it
std::string table;  // a well-formed reftable table without records

void Put(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void Write(const std::string& rel, std::string_view content) {
  std::ofstream out(root + "/" + rel, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

uint64_t BigEndian(std::string_view s, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[off + i]);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto made = ostrel::os::MkdirTemp("", "fuzz-index-headers-*");
  if (!made) std::abort();
  base = *made;
  root = base + "/repo.git";
  // Header (version 1, update indexes 1 to 2), then the footer: the header
  // again, five offsets and the CRC-32 of the footer before it.
  std::string header = "REFT";
  header.push_back(1);
  Put(header, 4096, 3);
  Put(header, 1, 8);
  Put(header, 2, 8);
  std::string footer = header + std::string(40, '\0');
  Put(footer, ::crc32(::crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(footer.data()), footer.size()), 4);
  table = header + footer;
  for (const char* dir : {"/objects/info/commit-graphs", "/objects/pack", "/reftable"}) {
    if (ostrel::os::MkdirAll(root + dir, 0755)) std::abort();
  }
  std::ofstream(base + "/outside.ref", std::ios::binary) << table;
  std::atexit([] { (void)ostrel::os::RemoveAll(base); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte() % 5;

  if (mode == 0 || mode == 1) {
    (void)ostrel::os::RemoveAll(root + "/objects/info");
    (void)ostrel::os::MkdirAll(root + "/objects/info/commit-graphs", 0755);
    if (mode == 0) {
      Write("objects/info/commit-graph", in.Rest());
    } else {
      const std::string chain(in.Piece());
      Write("objects/info/commit-graphs/commit-graph-chain", chain);
      // Graph files for the chain's lines that are plain names.
      size_t start = 0;
      while (!in.empty() && start <= chain.size()) {
        const size_t nl = std::min(chain.find('\n', start), chain.size());
        const std::string line = chain.substr(start, nl - start);
        start = nl + 1;
        const std::string_view content = in.Piece();
        if (!line.empty() && stats::IsPlainFileName(line)) {
          Write("objects/info/commit-graphs/graph-" + line + ".graph", content);
        }
      }
    }
    auto info = stats::CommitGraphInfoForRepository(root);
    if (info) {
      FUZZ_CHECK(info->Exists, "a graph read without a graph file");
      if (mode == 0) FUZZ_CHECK(info->CommitGraphChainLength == 0, "a single file counted as a chain");
    }
    return 0;
  }

  if (mode == 2) {
    const std::string content(in.Rest());
    Write("objects/pack/pack-a.bitmap", content);
    auto info = stats::BitmapInfoForPath(root + "/objects/pack/pack-a.bitmap");
    if (info) {
      FUZZ_CHECK(content.size() >= 8 && content.starts_with("BITM") && info->Version == 1, content);
      const auto flags = BigEndian(content, 6, 2);
      FUZZ_CHECK(info->HasHashCache == ((flags & 4) != 0) && info->HasLookupTable == ((flags & 16) != 0), content);
    }
    return 0;
  }

  if (mode == 3) {
    const std::string content(in.Rest());
    Write("objects/pack/multi-pack-index", content);
    auto info = stats::MultiPackIndexInfoForPath(root + "/objects/pack/multi-pack-index");
    if (info) {
      FUZZ_CHECK(content.size() >= 12 + 12 * static_cast<size_t>(static_cast<unsigned char>(content[6])), content);
      FUZZ_CHECK(content.starts_with("MIDX") && content[4] == 1 && content[7] == 0, content);
      FUZZ_CHECK(info->PackfileCount == BigEndian(content, 8, 4), content);
    }
    return 0;
  }

  // tables.list, with the table "t" in the table directory and another one
  // beside the repository; then the alternates file with the same bytes.
  const std::string list(in.Rest());
  (void)ostrel::os::RemoveAll(root + "/reftable");
  (void)ostrel::os::MkdirAll(root + "/reftable", 0755);
  Write("reftable/tables.list", list);
  Write("reftable/t", table);
  auto refs = stats::reftableReferencesInfo(root);
  if (refs) {
    // Measured: every line names "t", nothing else (not "../outside.ref").
    size_t lines = 0;
    for (size_t start = 0; start < list.size();) {
      const size_t nl = std::min(list.find('\n', start), list.size());
      std::string line = list.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      FUZZ_CHECK(line == "t", list);
      ++lines;
      start = nl + 1;
    }
    FUZZ_CHECK(refs->ReftableTables.size() == lines, list);
    for (const stats::ReftableTable& t : refs->ReftableTables) {
      FUZZ_CHECK(t.UpdateIndexMin == 1 && t.UpdateIndexMax == 2 && t.Size == table.size(), list);
    }
  }
  (void)ostrel::os::MkdirAll(root + "/objects/info", 0755);
  Write("objects/info/alternates", list);
  auto alternates = stats::AlternatesInfoForRepository(root);
  if (alternates) {
    FUZZ_CHECK(alternates->Exists, list);
    for (const std::string& dir : alternates->ObjectDirectories) {
      FUZZ_CHECK(!dir.empty() && dir.front() != '#', list);
    }
    FUZZ_CHECK(alternates->AbsoluteObjectDirectories().size() == alternates->ObjectDirectories.size(), list);
  }
  return 0;
}
