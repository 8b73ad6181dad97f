// The tar writer under the builder: POSIX tar through libarchive, each
// header in the ustar form when its fields fit and with a PAX extended
// header where one does not, 512-byte blocks and the two zero blocks at the
// end, without padding the stream to a record size.
//
// Thread safety: one thread at a time.
#ifndef OSTREL_INTERNAL_ARCHIVE_TAR_WRITER_H_
#define OSTREL_INTERNAL_ARCHIVE_TAR_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

struct archive;

namespace ostrel::archive {

// One member's header.
struct tarHeader {
  // The writer writes the first three; the reader reports every kind.
  enum class Type { Regular, Directory, Symlink, Hardlink, CharDevice, BlockDevice, Fifo, Socket };

  std::string Name;
  Type Typeflag = Type::Regular;
  // Permission and special bits (07777).
  uint32_t Mode = 0;
  // Content length of a regular file; 0 for the others.
  int64_t Size = 0;
  // The target of a symbolic link, or the member a hard link names.
  std::string Linkname;
  // Seconds since the epoch.
  int64_t ModTime = 0;
  int64_t Uid = 0;
  int64_t Gid = 0;
  std::string Uname;
  std::string Gname;
};

class tarWriter {
 public:
  // A writer into out, which must outlive it.
  explicit tarWriter(Writer& out);
  ~tarWriter();
  tarWriter(const tarWriter&) = delete;
  tarWriter& operator=(const tarWriter&) = delete;

  // Starts the next member; the previous one must have received all of its
  // content.
  Error WriteHeader(const tarHeader& header);
  // Content of the current member; at most what its size has left.
  Error Write(std::string_view data);
  // Writes the end of the archive, unless a member was left short: then
  // nothing more reaches out, and the archive stays visibly unfinished.
  Error Close();

 private:
  Error fail(const char* op);
  Error checkComplete();

  Writer& out_;
  struct ::archive* a_;
  // The first failure of out: what every later call reports.
  Error outErr_;
  // Content the current member still expects.
  int64_t remaining_ = 0;
  bool closed_ = false;
  // Set once a member was left short: output is dropped from then on.
  bool discard_ = false;

  static long writeCallback(struct ::archive*, void* self, const void* buf, size_t n);
};

}  // namespace ostrel::archive

#endif  // OSTREL_INTERNAL_ARCHIVE_TAR_WRITER_H_
