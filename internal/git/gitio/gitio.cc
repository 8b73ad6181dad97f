/*
 * Streams a source while holding back its last bytes, which are known to be the trailer only when
 * the source ends. HashfileReader reads through a TrailerReader, hashes what passes, and replaces
 * the final ErrEOF with the outcome of the checksum comparison.
 */
#include "internal/git/gitio/gitio.h"

#include <algorithm>
#include <cstring>

#include "internal/base/format.h"

namespace ostrel::gitio {

Result<size_t> TrailerReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    // The held bytes move to the front to make room; being at most trailerSize_, below the 8192 of
    // buf_, they leave space to read into.
    if (!atEOF_ && end_ - start_ <= trailerSize_) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      auto n = r_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
      if (n) {
        end_ += *n;
      } else if (Is(n.error(), ErrEOF)) {
        atEOF_ = true;
      } else {
        return std::unexpected(n.error());
      }
    }
    if (end_ - start_ > trailerSize_) {
      // With 10 bytes held and a trailer of 7, at most 3 go out.
      const size_t n = std::min(buf.size(), end_ - start_ - trailerSize_);
      std::memcpy(buf.data(), buf_.data() + start_, n);
      start_ += n;
      return n;
    }
    // Not a byte to pass on yet: the source has more, or has ended.
    if (atEOF_) return std::unexpected(ErrEOF);
  }
}

Result<std::string> TrailerReader::Trailer() const {
  if (atEOF_ && end_ - start_ == trailerSize_) return std::string(buf_.data() + start_, trailerSize_);
  if (atEOF_ && end_ - start_ < trailerSize_) return std::unexpected(NewError("not enough bytes to yield trailer"));
  return std::unexpected(NewError("cannot get trailer before reader has reached EOF"));
}

HashfileReader::HashfileReader(Reader& r) : tr_(r, 20), sum_(git::ObjectHashSHA1.Hash()) {}

Result<size_t> HashfileReader::Read(std::span<char> buf) {
  auto n = tr_.Read(buf);
  if (n) {
    sum_->Write(std::string_view(buf.data(), *n));
    return n;
  }
  // By now tr_ has passed on everything but the trailer, so the hash covers exactly the data
  // before it.
  if (Is(n.error(), ErrEOF)) return std::unexpected(validateChecksum());
  return n;
}

Error HashfileReader::validateChecksum() {
  auto trailer = tr_.Trailer();
  if (!trailer) return trailer.error();
  const std::string sum = sum_->Sum();
  if (*trailer != sum) return Errorf("hashfile checksum mismatch: expected %x got %x", *trailer, sum);
  return ErrEOF;
}

}  // namespace ostrel::gitio
