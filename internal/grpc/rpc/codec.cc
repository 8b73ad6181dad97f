#include "internal/grpc/rpc/codec.h"

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include "internal/grpc/status/status.h"

namespace ostrel::rpc {

Result<grpc::ByteBuffer> Encode(const google::protobuf::Message& msg) {
  grpc::ByteBuffer buf;
  bool own = false;
  grpc::Status st = grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::Message>(msg, &buf, &own);
  if (!st.ok()) return std::unexpected(status::Status::FromGrpc(st).Err());
  return buf;
}

Error Decode(grpc::ByteBuffer* buf, google::protobuf::Message& msg) {
  grpc::Status st = grpc::GenericDeserialize<grpc::ProtoBufferReader, google::protobuf::Message>(buf, &msg);
  if (!st.ok()) return status::Status::FromGrpc(st).Err();
  return Error();
}

}  // namespace ostrel::rpc
