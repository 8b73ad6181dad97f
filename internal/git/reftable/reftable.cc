/*
 * Decodes the header and footer of a reftable file and hands out an open Table only when the two
 * agree. ParseTable reads the header first, because its version sets the footer's size and so how
 * far to seek back from the end. parseFooter then buffers the rest, runs parseHeader over the
 * header copy at its start and checks the CRC-32. Until a Table takes over the descriptor,
 * ParseTable closes it on failure.
 */
#include "internal/git/reftable/reftable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ostrel::reftable {

namespace {

constexpr size_t kHeaderV1Size = 24;
constexpr size_t kHashIDSize = 4;
constexpr size_t kFooterEndSize = 5 * 8 + 4;

// The cast to unsigned char keeps a byte such as 0xff from being sign-extended over the bits
// already gathered. The bytes 00 10 00 give 0x10, then 0x1000 = 4096. n may be at most 8, as
// further bytes would push the first ones out.
uint64_t BigEndian(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

template <size_t N>
std::string_view View(const std::array<char, N>& a) {
  return std::string_view(a.data(), N);
}

}  // namespace

size_t HeaderSize(version v) {
  switch (v) {
    case 1:
      return kHeaderV1Size;
    case 2:
      return kHeaderV1Size + kHashIDSize;
  }
  throw std::logic_error(Sprintf("unsupported version: %d", v));
}

size_t FooterSize(version v) { return HeaderSize(v) + kFooterEndSize; }

// Takes exactly the header's bytes from r: the 24 that both versions share, then 4 more for
// version 2 alone. parseFooter relies on this to find the offsets next in its reader.
Result<header> parseHeader(Reader& r) {
  char buf[kHeaderV1Size];
  if (Error err = ReadFull(r, buf)) return std::unexpected(Errorf("reading header: %w", err));
  header h;
  std::memcpy(h.Magic.data(), buf, 4);
  h.Version = static_cast<version>(buf[4]);
  std::memcpy(h.BlockSize.data(), buf + 5, 3);
  h.MinUpdateIndex = BigEndian(buf + 8, 8);
  h.MaxUpdateIndex = BigEndian(buf + 16, 8);

  if (View(h.Magic) != magic) return std::unexpected(Errorf("unexpected magic bytes: %q", View(h.Magic)));
  switch (h.Version) {
    case 1:
      return h;
    case 2:
      if (Error err = ReadFull(r, h.HashID)) return std::unexpected(Errorf("read hash id: %w", err));
      if (View(h.HashID) != hashIDSHA1 && View(h.HashID) != hashIDSHA256) {
        return std::unexpected(Errorf("unsupported hash id: %q", View(h.HashID)));
      }
      return h;
  }
  return std::unexpected(Errorf("unsupported version: %d", h.Version));
}

Result<footer> parseFooter(Reader& r) {
  StringWriter all;
  if (auto copied = Copy(all, r); !copied) return std::unexpected(Errorf("read all: %w", copied.error()));
  const std::string& data = all.str();

  StringReader in(data);
  auto h = parseHeader(in);
  if (!h) return std::unexpected(Errorf("parse header: %w", h.error()));
  char buf[kFooterEndSize];
  if (Error err = ReadFull(in, buf)) return std::unexpected(Errorf("parse remainder: %w", err));
  footer f;
  static_cast<header&>(f) = *h;
  f.RefIndexOffset = BigEndian(buf, 8);
  f.ObjectOffsetAndLen = BigEndian(buf + 8, 8);
  f.ObjectIndexOffset = BigEndian(buf + 16, 8);
  f.LogOffset = BigEndian(buf + 24, 8);
  f.LogIndexPosition = BigEndian(buf + 32, 8);
  f.CRC32 = static_cast<uint32_t>(BigEndian(buf + 40, 4));

  // The checksum covers everything read but its own four bytes, which are
  // the last ones of a well-formed file.
  const uLong crc = ::crc32(::crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()),
                            static_cast<uInt>(data.size() - 4));
  // The reads above needed at least 68 bytes, so the size minus 4 cannot wrap below zero.
  if (crc != f.CRC32) return std::unexpected(NewError("checksum mismatch"));
  return f;
}

Table::~Table() { (void)Close(); }

Error Table::Close() {
  if (src_ < 0) return Error();
  // Clearing src_ before the close makes a second call, such as the destructor's after an explicit
  // Close, return no error, and keeps it from closing a descriptor number that has since been
  // reused.
  const int fd = std::exchange(src_, -1);
  if (::close(fd) != 0 && errno != EINTR) return SyscallError("close " + absolutePath_, errno);
  return Error();
}

Result<std::unique_ptr<Table>> ParseTable(const std::string& absolute_path) {
  // Tables may come from outside (a restored snapshot): a FIFO or device in
  // their place must neither stall the reader nor be read.
  const int fd = ::open(absolute_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(Errorf("open: %w", SyscallError("open " + absolute_path, errno)));
  // Used for failures after the open, while no Table owns fd yet; leaving by another way would
  // leak the descriptor.
  auto fail = [&](Error err) -> Result<std::unique_ptr<Table>> {
    if (::close(fd) != 0 && errno != EINTR) {
      err = Join(err, Errorf("close: %w", SyscallError("close " + absolute_path, errno)));
    }
    return std::unexpected(err);
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Errorf("open: %w", SyscallError("stat " + absolute_path, errno)));
  if (!S_ISREG(st.st_mode)) return fail(Errorf("open: %q is not a regular file", absolute_path));

  FdReader file(fd);
  auto h = parseHeader(file);
  if (!h) return fail(Errorf("parse header: %w", h.error()));

  // Moves the descriptor that `file` reads from, to 68 bytes before the end in version 1. A file
  // shorter than its footer makes lseek fail with EINVAL.
  const off_t offset = ::lseek(fd, -static_cast<off_t>(FooterSize(h->Version)), SEEK_END);
  if (offset < 0) return fail(Errorf("seek footer: %w", SyscallError("seek " + absolute_path, errno)));

  auto f = parseFooter(file);
  if (!f) return fail(Errorf("parse footer: %w", f.error()));

  // The CRC-32 covers only the footer, so this comparison is what catches a damaged header at the
  // start of the file. In version 1 both hash IDs are still zero bytes and compare equal.
  if (h->Magic != f->Magic || h->Version != f->Version || h->BlockSize != f->BlockSize ||
      h->MinUpdateIndex != f->MinUpdateIndex || h->MaxUpdateIndex != f->MaxUpdateIndex || h->HashID != f->HashID) {
    return fail(NewError("footer doesn't match header"));
  }

  const auto block_size = static_cast<uint32_t>(BigEndian(reinterpret_cast<const char*>(f->BlockSize.data()), 3));
  return std::unique_ptr<Table>(new Table(block_size, static_cast<uint64_t>(offset), fd, absolute_path, *f));
}

}  // namespace ostrel::reftable
