#include "internal/base/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel {

Error FdWriter::Write(std::string_view data) {
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = SyscallError("write", errno);
      if (written > 0) return ShortWriteError(written, std::move(err));
      return err;
    }
    written += static_cast<size_t>(n);
  }
  return Error();
}

size_t BytesWritten(const Error& err) {
  const auto* short_write = As<ShortWriteError>(err);
  return short_write == nullptr ? 0 : short_write->written();
}

std::string SyscallError::Message() const { return op_ + ": " + std::strerror(errnum_); }

}  // namespace ostrel
