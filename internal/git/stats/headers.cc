#include "internal/git/stats/headers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"

namespace ostrel::stats {
namespace {

// Closes fd when it goes out of scope, unless released first.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  // Closes now; the error of close.
  Error Close(const std::string& path) {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return SyscallError("close " + path, errno);
    return Error();
  }

 private:
  int fd_;
};

uint64_t BigEndian(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Reads up to buf.size() bytes, as many as the file holds: what one fill of
// a buffered reader over a regular file yields.
Result<size_t> ReadUpTo(int fd, std::span<char> buf, const std::string& path) {
  size_t n = 0;
  while (n < buf.size()) {
    const ssize_t got = ::read(fd, buf.data() + n, buf.size() - n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SyscallError("read " + path, errno));
    }
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  return n;
}

// The chunk flags of one graph file's table of contents.
struct graphChunks {
  bool bloom = false;
  bool generation = false;
  bool overflow = false;
};

Result<graphChunks> readGraphFile(const std::string& path, bool& missing) {
  missing = false;
  Result<int> fd = OpenRegularFile(path);
  if (!fd) {
    if (os::IsNotExist(fd.error())) {
      missing = true;
      return graphChunks{};
    }
    return std::unexpected(Errorf("read commit graph chain file: %w", fd.error()));
  }
  FdCloser closer(*fd);

  // One buffered read covers the header and the largest table of contents
  // (8 + 256 * 12 bytes).
  char buf[4096];
  Result<size_t> n = ReadUpTo(*fd, buf, path);
  if (!n) return std::unexpected(Errorf("read commit graph file %q header: %w", path, n.error()));
  if (*n == 0) return std::unexpected(Errorf("read commit graph file %q header: %w", path, ErrEOF));
  if (*n < 8) return std::unexpected(Errorf("commit graph file %q is too small, no header", path));
  if (std::memcmp(buf, "CGPH", 4) != 0) return std::unexpected(Errorf("commit graph file %q doesn't have signature", path));
  if (buf[4] != 1) {
    return std::unexpected(
        Errorf("commit graph file %q has unsupported version number: %v", path, static_cast<unsigned char>(buf[4])));
  }
  const size_t toc_size = (static_cast<size_t>(static_cast<unsigned char>(buf[6])) + 1) * 12;
  const size_t rest = *n - 8;
  if (rest == 0) {
    return std::unexpected(Errorf("read commit graph file %q table of contents for the chunks: %w", path, ErrEOF));
  }
  if (rest < toc_size) return std::unexpected(Errorf("commit graph file %q is too small, no table of contents", path));
  if (Error err = closer.Close(path)) return std::unexpected(Errorf("commit graph file %q close: %w", path, err));

  // IDs are searched anywhere in the table, not only at entry boundaries.
  const std::string_view toc(buf + 8, toc_size);
  graphChunks chunks;
  chunks.bloom = toc.find("BIDX") != std::string_view::npos && toc.find("BDAT") != std::string_view::npos;
  chunks.generation = toc.find("GDA2") != std::string_view::npos;
  chunks.overflow = toc.find("GDO2") != std::string_view::npos;
  return chunks;
}

// Reads the whole of a file opened by OpenRegularFile.
Result<std::string> ReadRegularFile(const std::string& path) {
  Result<int> fd = OpenRegularFile(path);
  if (!fd) return std::unexpected(fd.error());
  FdCloser closer(*fd);
  std::string content;
  char buf[4096];
  for (;;) {
    Result<size_t> n = ReadUpTo(*fd, buf, path);
    if (!n) return std::unexpected(n.error());
    content.append(buf, *n);
    if (*n < sizeof(buf)) break;
  }
  return content;
}

std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<int> OpenRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(SyscallError("open " + path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(SyscallError("stat " + path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Errorf("%q is not a regular file", path));
  }
  return fd;
}

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<CommitGraphInfo> CommitGraphInfoForRepository(const std::string& repo_path) {
  CommitGraphInfo info;
  const std::string graphs_dir = filepath::Join(repo_path, "objects/info/commit-graphs");
  std::vector<std::string> files;

  Result<std::string> chain = ReadRegularFile(filepath::Join(graphs_dir, "commit-graph-chain"));
  if (chain) {
    info.Exists = true;
    const std::string content = TrimSpace(*chain);
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
      const size_t nl = content.find('\n', start);
      lines.push_back(content.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    info.CommitGraphChainLength = lines.size();
    for (const std::string& line : lines) {
      // An empty line names "graph-.graph", as Git would; anything else
      // must be one plain name.
      if (!line.empty() && !IsPlainFileName(line)) {
        return std::unexpected(Errorf("commit-graph chain names %q, which is no file of %q", line, graphs_dir));
      }
      files.push_back(filepath::Join(graphs_dir, "graph-" + line + ".graph"));
    }
  } else if (os::IsNotExist(chain.error())) {
    const std::string single = filepath::Join(repo_path, "objects/info/commit-graph");
    struct stat st;
    if (::stat(single.c_str(), &st) != 0) {
      if (errno == ENOENT) return CommitGraphInfo{};
      return std::unexpected(Errorf("statting commit-graph: %w", SyscallError("stat " + single, errno)));
    }
    info.Exists = true;
    files.push_back(single);
  } else {
    return std::unexpected(Errorf("reading commit-graphs chain: %w", chain.error()));
  }

  for (const std::string& file : files) {
    bool missing = false;
    Result<graphChunks> chunks = readGraphFile(file, missing);
    if (!chunks) return std::unexpected(chunks.error());
    if (missing) continue;
    info.HasBloomFilters = info.HasBloomFilters || chunks->bloom;
    info.HasGenerationData = info.HasGenerationData || chunks->generation;
    info.HasGenerationDataOverflow = info.HasGenerationDataOverflow || chunks->overflow;
  }
  return info;
}

Result<BitmapInfo> BitmapInfoForPath(const std::string& path) {
  Result<int> fd = OpenRegularFile(path);
  if (!fd) return std::unexpected(Errorf("opening bitmap: %w", fd.error()));
  FdCloser closer(*fd);
  FdReader r(*fd);
  char header[8];
  if (Error err = ReadFull(r, header)) return std::unexpected(Errorf("reading bitmap header: %w", err));
  if (std::memcmp(header, "BITM", 4) != 0) {
    return std::unexpected(Errorf("invalid bitmap signature: %q", std::string_view(header, 4)));
  }
  const auto version = static_cast<uint16_t>(BigEndian(header + 4, 2));
  if (version != 1) return std::unexpected(Errorf("unsupported version: %d", version));
  const auto flags = static_cast<uint16_t>(BigEndian(header + 6, 2));
  return BitmapInfo{.Exists = true,
                    .Version = version,
                    .HasHashCache = (flags & 0x0004) != 0,
                    .HasLookupTable = (flags & 0x0010) != 0};
}

Result<MultiPackIndexInfo> MultiPackIndexInfoForPath(const std::string& path) {
  Result<int> fd = OpenRegularFile(path);
  if (!fd) return std::unexpected(Errorf("opening multi-pack-index: %w", fd.error()));
  FdCloser closer(*fd);
  FdReader r(*fd);
  char header[12];
  if (Error err = ReadFull(r, header)) return std::unexpected(Errorf("reading header: %w", err));
  if (std::memcmp(header, "MIDX", 4) != 0) {
    return std::unexpected(Errorf("invalid signature: %q", std::string_view(header, 4)));
  }
  const auto version = static_cast<uint8_t>(header[4]);
  if (version != 1) return std::unexpected(Errorf("invalid version: %d", version));
  const auto bases = static_cast<uint8_t>(header[7]);
  if (bases != 0) return std::unexpected(Errorf("unsupported number of base files: %d", bases));

  MultiPackIndexInfo info{.Exists = true, .Version = version, .PackfileCount = BigEndian(header + 8, 4)};
  const size_t chunks = static_cast<unsigned char>(header[6]);
  std::vector<char> toc(chunks * 12);
  if (Error err = ReadFull(r, toc)) return std::unexpected(Errorf("reading table of contents: %w", err));
  for (size_t i = 0; i < chunks; ++i) {
    const std::string_view id(toc.data() + i * 12, 4);
    if (id == "BTMP") info.HasBitmappedPacks = true;
    if (id == "LOFF") info.HasLargeOffsets = true;
    if (id == "RIDX") info.HasReverseIndex = true;
  }
  return info;
}

Value CommitGraphInfo::ToValue() const {
  return Value::Record{{"exists", Exists},
                       {"commit_graph_chain_length", CommitGraphChainLength},
                       {"has_bloom_filters", HasBloomFilters},
                       {"has_generation_data", HasGenerationData},
                       {"has_generation_data_overflow", HasGenerationDataOverflow}};
}

Value BitmapInfo::ToValue() const {
  return Value::Record{{"exists", Exists},
                       {"version", Version},
                       {"has_hash_cache", HasHashCache},
                       {"has_lookup_table", HasLookupTable}};
}

Value MultiPackIndexInfo::ToValue() const {
  return Value::Record{{"exists", Exists},
                       {"version", Version},
                       {"packfile_count", PackfileCount},
                       {"has_large_offsets", HasLargeOffsets},
                       {"has_bitmapped_packs", HasBitmappedPacks},
                       {"has_reverse_index", HasReverseIndex}};
}

}  // namespace ostrel::stats
