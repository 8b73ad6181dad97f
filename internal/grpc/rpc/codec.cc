#include "internal/grpc/rpc/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "internal/base/utf8.h"
#include "internal/grpc/status/status.h"

namespace ostrel::rpc {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

bool checksUTF8(const FieldDescriptor& field) {
  return field.type() == FieldDescriptor::TYPE_STRING && field.file()->syntax() == FileDescriptor::SYNTAX_PROTO3;
}

// Whether messages of a type can hold a string field that must be UTF-8,
// directly or in a message below them. Known per type once, so that the
// many messages without such fields (byte chunks, say) are passed at once.
class StringFieldIndex {
 public:
  bool HasStrings(const Descriptor* type) {
    {
      std::shared_lock lock(mu_);
      if (auto it = known_.find(type); it != known_.end()) return it->second;
    }
    std::unordered_map<const Descriptor*, bool> visiting;
    const bool has = compute(type, visiting);
    std::unique_lock lock(mu_);
    known_.emplace(type, has);
    return has;
  }

 private:
  bool compute(const Descriptor* type, std::unordered_map<const Descriptor*, bool>& visiting) {
    if (auto it = visiting.find(type); it != visiting.end()) return it->second;
    visiting.emplace(type, false);  // a recursive type adds nothing new
    bool has = false;
    for (int i = 0; i < type->field_count() && !has; ++i) {
      const FieldDescriptor* field = type->field(i);
      if (checksUTF8(*field)) has = true;
      else if (field->type() == FieldDescriptor::TYPE_MESSAGE) has = compute(field->message_type(), visiting);
    }
    visiting[type] = has;
    return has;
  }

  std::shared_mutex mu_;
  std::unordered_map<const Descriptor*, bool> known_;
};

StringFieldIndex& stringFieldIndex() {
  static StringFieldIndex index;
  return index;
}

// Whether every proto3 string field set in msg, at any depth, is valid
// UTF-8, as every peer's decoder demands.
bool validUTF8(const Message& msg) {
  const Descriptor* type = msg.GetDescriptor();
  if (!stringFieldIndex().HasStrings(type)) return true;
  const Reflection* reflection = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(msg, &fields);
  std::string scratch;
  for (const FieldDescriptor* field : fields) {
    if (checksUTF8(*field)) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(msg, field); ++i) {
          if (!utf8::Valid(reflection->GetRepeatedStringReference(msg, field, i, &scratch))) return false;
        }
      } else if (!utf8::Valid(reflection->GetStringReference(msg, field, &scratch))) {
        return false;
      }
    } else if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(msg, field); ++i) {
          if (!validUTF8(reflection->GetRepeatedMessage(msg, field, i))) return false;
        }
      } else if (!validUTF8(reflection->GetMessage(msg, field))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

Result<grpc::ByteBuffer> Encode(const google::protobuf::Message& msg) {
  // The library would log and send such a message anyway, for the peer's
  // decoder to refuse; the call fails here instead, on the side that made
  // the mistake.
  if (!validUTF8(msg)) {
    return std::unexpected(
        status::Status(codes::Internal, "error while marshaling: string field contains invalid UTF-8").Err());
  }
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
