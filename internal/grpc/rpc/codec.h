// The wire form of messages: protocol-buffer encoding in the library's
// message buffers.
#ifndef OSTREL_INTERNAL_GRPC_RPC_CODEC_H_
#define OSTREL_INTERNAL_GRPC_RPC_CODEC_H_

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>

#include "internal/base/error.h"

namespace ostrel::rpc {

Result<grpc::ByteBuffer> Encode(const google::protobuf::Message& msg);
// Decodes buf into msg; Internal when the bytes are no such message.
Error Decode(grpc::ByteBuffer* buf, google::protobuf::Message& msg);

}  // namespace ostrel::rpc

#endif  // OSTREL_INTERNAL_GRPC_RPC_CODEC_H_
