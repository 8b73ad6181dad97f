// A pack's bitmap file (".bitmap", Git's pack bitmap format, version 1):
// one bit set per object type and one per selected commit, in each of
// which position p stands for the p-th object of the pack in pack order. A
// commit's set marks every object reachable from it. Sets are compressed
// with EWAH (run-length encoded 64-bit words), and a commit's set may be
// stored as the XOR with an earlier commit's set.
//
// Only bitmaps of SHA-1 packs are read: the header's pack checksum and the
// file's trailer are 20 bytes. The file may be corrupt: counts are checked
// against the bytes left (and a set's bits against the pack's objects)
// before anything is sized by them, and a set that would reach outside its
// positions or its stored words is refused.
//
// Thread safety: none; decoding and resolving change the records.
#ifndef OSTREL_INTERNAL_GIT_PACKFILE_BITMAP_H_
#define OSTREL_INTERNAL_GIT_PACKFILE_BITMAP_H_

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/git/packfile/index.h"

namespace ostrel::packfile {

// One EWAH set.
class Bitmap {
 public:
  uint32_t bits = 0;   // the positions the set covers
  uint32_t words = 0;  // the 64-bit words stored
  // The stored words (8 bytes each, big-endian), then the 4-byte position
  // of the last run-length word.
  std::string raw;
  // The decoded set, ceil(bits / 64) words; unset until Unpack.
  std::optional<std::vector<uint64_t>> bm;

  // Decodes raw into bm, once. A ones-run or literal words reaching past
  // the set's positions, or literal words past the stored words, are
  // refused; a zero run past the end has no effect.
  Error Unpack();
  // Calls fn for every set position below bits, in ascending order, until
  // fn fails (its error). The set must be decoded.
  Error Scan(const std::function<Error(uint32_t pos)>& fn) const;
};

// Reads one EWAH set: "too many bits in bitmap: %d", "too many words in
// bitmap: %d", a set too large to hold, one longer than the maxBytes left
// of its file, or the reader's error.
Result<Bitmap> ReadEWAH(Reader& r, uint64_t maxBytes = std::numeric_limits<uint64_t>::max());

struct BitmapCommit {
  std::string OID;
  Bitmap bitmap;  // as stored until resolved against its XOR base
  uint8_t xorOffset = 0;
  uint8_t flags = 0;
};

class IndexBitmap {
 public:
  std::shared_ptr<Bitmap> Commits, Trees, Blobs, Tags;

  // Entry i with its set decoded and resolved: "bitmap commit index %d out
  // of range" for i at or beyond the entry count.
  Result<const ::ostrel::packfile::BitmapCommit*> BitmapCommit(size_t i);
  size_t NumBitmapCommits() const { return bitmapCommits_.size(); }

 private:
  friend class Index;
  std::vector<::ostrel::packfile::BitmapCommit> bitmapCommits_;
  uint16_t flags_ = 0;
};

inline constexpr uint16_t bitmapOptFullDAG = 1;
inline constexpr uint16_t bitmapOptHashCache = 4;

}  // namespace ostrel::packfile

#endif  // OSTREL_INTERNAL_GIT_PACKFILE_BITMAP_H_
