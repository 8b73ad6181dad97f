#include "internal/helper/counting_writer.h"

namespace ostrel::helper {

Error CountingWriter::Write(std::string_view data) {
  Error err = W->Write(data);
  if (!err) N += static_cast<int64_t>(data.size());
  return err;
}

}  // namespace ostrel::helper
