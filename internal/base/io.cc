#include "internal/base/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel {

Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SyscallError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

std::string SyscallError::Message() const { return op_ + ": " + std::strerror(errnum_); }

}  // namespace ostrel
