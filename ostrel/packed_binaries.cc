/*
 * Copies the executables embedded in this program out to a directory, one task per accepted file.
 * Each task creates its file, writes the mapped bytes and closes it, and the final wait turns the
 * tasks' outcomes into one error.
 */
#include "ostrel/packed_binaries.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/task_group.h"
#include "ostrel/packed_files.h"

namespace ostrel {
namespace {

// Bytes handed to one write; the contents are copied straight from the
// executable's mapped data, so nothing is held in memory besides.
constexpr size_t kChunk = 1 << 20;

Error Unpack(const packed_internal::PackedFile& file, const std::string& destination) {
  const std::string path = filepath::Join(destination, file.name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0500);
  if (fd < 0) return SyscallError("open " + path, errno);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};

  for (const char* p = file.begin; p < file.end;) {
    // write may take fewer bytes than offered, so p advances by what it took: 2.5 MiB needs at
    // least three calls.
    const ssize_t n = ::write(fd, p, std::min<size_t>(kChunk, static_cast<size_t>(file.end - p)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("unpack %q: %w", path, SyscallError("write " + path, errno));
    }
    p += n;
  }
  // Disarms the guard before the explicit close, whose error is reported. A second close could hit
  // a descriptor another task has just been given.
  closer.fd = -1;
  if (::close(fd) != 0) return Errorf("close %q: %w", path, SyscallError("close " + path, errno));
  return nullptr;
}

}  // namespace

Error UnpackAuxiliaryBinaries(std::string_view destination, const std::function<bool(std::string_view)>& filter) {
  const std::string dest(destination);
  TaskGroup tasks;
  for (const packed_internal::PackedFile& file : packed_internal::PackedFiles()) {
    if (!filter(file.name)) continue;
    // Both references stay valid until Wait returns.
    tasks.Go([&file, &dest] { return Unpack(file, dest); });
  }
  return tasks.Wait();
}

}  // namespace ostrel
