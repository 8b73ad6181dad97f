// Readers of files that end in a checksum: TrailerReader passes on all but
// a fixed-size trailer and hands the trailer over at the end;
// HashfileReader checks that a file's last 20 bytes are the SHA-1 of all
// the bytes before them, as Git's bitmap and index files end.
//
// Thread safety: a reader belongs to one thread.
#ifndef OSTREL_INTERNAL_GIT_GITIO_GITIO_H_
#define OSTREL_INTERNAL_GIT_GITIO_GITIO_H_

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/git/object_id.h"

namespace ostrel::gitio {

// Holds back the last trailerSize bytes (below 8192) of its source.
class TrailerReader final : public Reader {
 public:
  TrailerReader(Reader& r, size_t trailerSize) : r_(r), trailerSize_(trailerSize) {}

  // At least one byte that is known not to belong to the trailer, reading
  // the source as often as that takes; ErrEOF once only the trailer is
  // left; a source error other than its end at once (the bytes that came
  // before it are kept).
  Result<size_t> Read(std::span<char> buf) override;

  // The trailer, once the source has ended: "cannot get trailer before
  // reader has reached EOF" before, "not enough bytes to yield trailer"
  // for a source shorter than the trailer.
  Result<std::string> Trailer() const;

 private:
  Reader& r_;
  size_t start_ = 0, end_ = 0;  // bytes of buf_ read but not passed on
  size_t trailerSize_;
  std::array<char, 8192> buf_;
  bool atEOF_ = false;
};

// Passes on all but the last 20 bytes of its source and, at the end, ends
// with ErrEOF only when they are the SHA-1 of everything before them;
// otherwise with "hashfile checksum mismatch: expected %x got %x".
class HashfileReader final : public Reader {
 public:
  explicit HashfileReader(Reader& r);
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Error validateChecksum();

  TrailerReader tr_;
  std::unique_ptr<git::Hasher> sum_;
};

}  // namespace ostrel::gitio

#endif  // OSTREL_INTERNAL_GIT_GITIO_GITIO_H_
