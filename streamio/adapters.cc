#include "streamio/adapters.h"

namespace ostrel::streamio {

Result<size_t> MessageReader::Read(std::span<char> buf) {
  for (;;) {
    auto [n, err] = reader_.Read(buf);
    if (n > 0) return n;
    if (err) return std::unexpected(err);
    // A message without data: receive the next one.
  }
}

Error OutputWriter::Write(std::string_view data) {
  auto [n, err] = writer_.WriteCounted(data);
  if (err && n > 0) return Error(ShortWriteError(n, err));
  return err;
}

}  // namespace ostrel::streamio
