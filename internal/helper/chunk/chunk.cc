#include "internal/helper/chunk/chunk.h"

namespace ostrel::chunk {

Error Chunker::Send(const google::protobuf::Message& item) {
  if (!pending_) s_.Reset();
  const size_t item_size = item.ByteSizeLong();
  if (item_size + size_ >= kMaxMessageSize) {
    size_ = 0;
    pending_ = false;
    if (Error err = s_.Send()) return err;
    s_.Reset();
  }
  s_.Append(item);
  size_ += item_size;
  // Pending is tracked apart from the size: items that encode to no bytes
  // at all must still be sent.
  pending_ = true;
  return Error();
}

Error Chunker::Flush() {
  if (!pending_) return Error();
  size_ = 0;
  pending_ = false;
  return s_.Send();
}

}  // namespace ostrel::chunk
