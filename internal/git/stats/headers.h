// The headers of Git's auxiliary index files: the commit-graph (one file or
// a split chain), reachability bitmaps and the multi-pack index. Each reader
// looks at the fixed header and the chunk table of contents at the start of
// a file, just far enough to tell which optional features the file carries;
// nothing past them is read. All multi-byte integers are big-endian.
//
// The files may come from outside (a repository restored from a client's
// snapshot), so every file is opened non-blocking and must be a regular
// file, and the names a chain file lists must be plain file names.
//
// Thread safety: the readers keep no state; each call owns its file.
#ifndef OSTREL_INTERNAL_GIT_STATS_HEADERS_H_
#define OSTREL_INTERNAL_GIT_STATS_HEADERS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/value.h"

namespace ostrel::stats {

struct CommitGraphInfo {
  // A chain file or a single commit-graph file exists.
  bool Exists = false;
  // Lines of the chain file; 0 for a single file or none.
  uint64_t CommitGraphChainLength = 0;
  // Some graph file has both Bloom filter chunks ("BIDX" and "BDAT").
  bool HasBloomFilters = false;
  // Some graph file has the generation data chunk ("GDA2").
  bool HasGenerationData = false;
  // Some graph file has the generation data overflow chunk ("GDO2").
  bool HasGenerationDataOverflow = false;

  Value ToValue() const;
  friend bool operator==(const CommitGraphInfo&, const CommitGraphInfo&) = default;
};

// A pack bitmap or a multi-pack-index bitmap.
struct BitmapInfo {
  bool Exists = false;
  uint16_t Version = 0;
  // The name-hash cache (option bit 0x0004).
  bool HasHashCache = false;
  // The lookup table (option bit 0x0010).
  bool HasLookupTable = false;

  Value ToValue() const;
  friend bool operator==(const BitmapInfo&, const BitmapInfo&) = default;
};

struct MultiPackIndexInfo {
  bool Exists = false;
  uint8_t Version = 0;
  // Packfiles the index covers.
  uint64_t PackfileCount = 0;
  bool HasLargeOffsets = false;     // "LOFF"
  bool HasBitmappedPacks = false;   // "BTMP"
  bool HasReverseIndex = false;     // "RIDX"

  Value ToValue() const;
  friend bool operator==(const MultiPackIndexInfo&, const MultiPackIndexInfo&) = default;
};

// The commit-graph of the repository at repo_path: the chain
// objects/info/commit-graphs/commit-graph-chain when it exists (its graph
// files "graph-<line>.graph" beside it; missing ones are skipped), else the
// single file objects/info/commit-graph; an all-zero record without either.
// A malformed graph file, or a chain line that would name a file elsewhere,
// is an error. On error the record is all zero.
Result<CommitGraphInfo> CommitGraphInfoForRepository(const std::string& repo_path);

// The header of the bitmap file at path.
Result<BitmapInfo> BitmapInfoForPath(const std::string& path);

// The header and chunk table of the multi-pack-index file at path.
Result<MultiPackIndexInfo> MultiPackIndexInfoForPath(const std::string& path);

// Opens path for reading, non-blocking (a FIFO never stalls the caller) and
// only when it is a regular file: the descriptor, or the system call's error
// (os::IsNotExist holds for a missing file), or "%q is not a regular file".
Result<int> OpenRegularFile(const std::string& path);

// Whether name names one entry of a directory: not empty, not "." or "..",
// without "/" or NUL.
bool IsPlainFileName(std::string_view name);

}  // namespace ostrel::stats

#endif  // OSTREL_INTERNAL_GIT_STATS_HEADERS_H_
