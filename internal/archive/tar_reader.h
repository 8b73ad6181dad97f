// Reading a tar stream member by member through libarchive: the ustar,
// PAX and GNU forms (long names, sparse files) and the old form. Compressed
// streams and other archive formats are not accepted.
//
// Thread safety: one thread at a time.
#ifndef OSTREL_INTERNAL_ARCHIVE_TAR_READER_H_
#define OSTREL_INTERNAL_ARCHIVE_TAR_READER_H_

#include <optional>
#include <span>
#include <vector>

#include "internal/archive/tar_writer.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::archive {

class tarReader final : public Reader {
 public:
  // A reader of in, which must outlive it. Nothing is read before Next.
  explicit tarReader(Reader& in);
  ~tarReader() override;
  tarReader(const tarReader&) = delete;
  tarReader& operator=(const tarReader&) = delete;

  // The next member's header, skipping what is left of the current one;
  // nullopt at the end of the archive. Failures of the input come back as
  // they are; malformed archives give "reading archive: %s".
  Result<std::optional<tarHeader>> Next();
  // The current member's content; ErrEOF at its end.
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Error fail();
  static long readCallback(struct ::archive*, void* self, const void** buf);

  Reader& in_;
  struct ::archive* a_;
  bool opened_ = false;
  // The first failure of in: what every later call reports.
  Error inErr_;
  std::vector<char> buf_;
};

}  // namespace ostrel::archive

#endif  // OSTREL_INTERNAL_ARCHIVE_TAR_READER_H_
