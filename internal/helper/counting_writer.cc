/*
 * Forwards each write to the wrapped writer and adds up the bytes that got through.
 */
#include "internal/helper/counting_writer.h"

namespace ostrel::helper {

Error CountingWriter::Write(std::string_view data) {
  Error err = W->Write(data);
  // The full size counts only on success; after a failure the error itself says how much was
  // written.
  N += static_cast<int64_t>(err ? BytesWritten(err) : data.size());
  return err;
}

}  // namespace ostrel::helper
