// The senders that a Chunker drives for the blob service's listings: each
// collects items into one pending response and sends it on the RPC stream.
//
// Thread safety: one RPC task.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_BLOB_SENDER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_BLOB_SENDER_H_

#include <google/protobuf/repeated_ptr_field.h>

#include "internal/grpc/rpc/stream.h"
#include "internal/helper/chunk/chunk.h"

namespace ostrel::blob {

// Resp holds its items in one repeated field of Item, reached through
// field.
template <typename Resp, typename Item, google::protobuf::RepeatedPtrField<Item>* (Resp::*field)()>
class itemSender final : public chunk::Sender {
 public:
  explicit itemSender(rpc::ServerWriter<Resp>& stream) : stream_(stream) {}
  void Append(const google::protobuf::Message& item) override {
    (pending_.*field)()->Add()->CopyFrom(static_cast<const Item&>(item));
  }
  void Reset() override { pending_.Clear(); }
  Error Send() override { return stream_.Send(pending_); }

 private:
  rpc::ServerWriter<Resp>& stream_;
  Resp pending_;
};

}  // namespace ostrel::blob

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_BLOB_SENDER_H_
