// Reftable files: the header and footer of one table of a repository whose
// references live in Git's reftable format. Git alone reads and writes the
// references; the server reads a table's update-index range (for the
// repository statistics) and checks what it reads: magic, version, block
// size, update indexes, hash ID and the footer's CRC-32.
//
// All integers of the format are big-endian. The header opens the file
// (24 bytes in version 1; version 2 adds a 4-byte hash ID); the footer ends
// it: a copy of the header, five 64-bit offsets and the CRC-32 of the
// footer's bytes before it (68 bytes in version 1, 72 in version 2).
//
// Thread safety: ParseTable is reentrant; a Table belongs to its caller.
#ifndef OSTREL_INTERNAL_GIT_REFTABLE_REFTABLE_H_
#define OSTREL_INTERNAL_GIT_REFTABLE_REFTABLE_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::reftable {

inline constexpr char magic[] = "REFT";
inline constexpr char hashIDSHA1[] = "sha1";
inline constexpr char hashIDSHA256[] = "s256";

// A table format version.
using version = uint8_t;
// The header's size in a table of version v; aborts for a version other
// than 1 or 2 ("unsupported version: %d").
size_t HeaderSize(version v);
// The footer's size in a table of version v; aborts as HeaderSize.
size_t FooterSize(version v);

struct headerV1 {
  std::array<char, 4> Magic{};
  version Version = 0;
  std::array<uint8_t, 3> BlockSize{};
  uint64_t MinUpdateIndex = 0;
  uint64_t MaxUpdateIndex = 0;
};

struct header : headerV1 {
  std::array<char, 4> HashID{};  // version 2 only; zero bytes in version 1
};

struct footerEnd {
  uint64_t RefIndexOffset = 0;
  uint64_t ObjectOffsetAndLen = 0;
  uint64_t ObjectIndexOffset = 0;
  uint64_t LogOffset = 0;
  uint64_t LogIndexPosition = 0;
  uint32_t CRC32 = 0;
};

struct footer : header, footerEnd {};

// Reads and checks a header from r: "reading header: %w", "unexpected
// magic bytes: %q", "read hash id: %w", "unsupported hash id: %q",
// "unsupported version: %d".
Result<header> parseHeader(Reader& r);
// Reads r to its end as a footer and checks it: "read all: %w", "parse
// header: %w", "parse remainder: %w", "checksum mismatch".
Result<footer> parseFooter(Reader& r);

// One table file, open until Close.
class Table {
 public:
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  uint64_t MinUpdateIndex() const { return footer_.MinUpdateIndex; }
  uint64_t MaxUpdateIndex() const { return footer_.MaxUpdateIndex; }
  // The footer's 24-bit block size.
  uint32_t blockSize() const { return blockSize_; }
  // The file offset at which the footer starts.
  uint64_t footerOffset() const { return footerOffset_; }
  // Closes the file; its error.
  Error Close();

 private:
  friend Result<std::unique_ptr<Table>> ParseTable(const std::string& absolute_path);
  Table(uint32_t block_size, uint64_t footer_offset, int src, std::string absolute_path, footer f)
      : blockSize_(block_size),
        footerOffset_(footer_offset),
        src_(src),
        absolutePath_(std::move(absolute_path)),
        footer_(f) {}

  uint32_t blockSize_;
  uint64_t footerOffset_;
  int src_;  // the open file; -1 once closed
  std::string absolutePath_;
  footer footer_;
};

// Opens the table at absolute_path (non-blocking; it must be a regular
// file) and checks its header and footer, which must agree: "open: %w", "parse header: %w", "seek footer: %w", "parse
// footer: %w", "footer doesn't match header". On failure the file is closed
// again; a failing close adds "close: %w" on a line of its own.
Result<std::unique_ptr<Table>> ParseTable(const std::string& absolute_path);

}  // namespace ostrel::reftable

#endif  // OSTREL_INTERNAL_GIT_REFTABLE_REFTABLE_H_
