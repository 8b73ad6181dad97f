#include "internal/grpc/rpc/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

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

// What validUTF8 looks at in the messages of one type: its proto3 string
// fields, and its message fields whose types can hold one, directly or in a
// message below them; nothing for the many types without (byte chunks, a
// commit's author), which are passed at once. Made once per type and kept,
// each plan pointing to the plans of the types below it, so that checking
// a message takes no lookup and no list of its set fields.
struct utf8Plan {
  struct field {
    const FieldDescriptor* descriptor;
    // The plan of a message field's type; null for a string field.
    const utf8Plan* message;
  };
  std::vector<field> fields;
};

class utf8Plans {
 public:
  // The plan of type; null when its messages need no check.
  const utf8Plan* Of(const Descriptor* type) {
    {
      std::shared_lock lock(mu_);
      if (auto it = plans_.find(type); it != plans_.end()) return it->second.get();
    }
    std::unique_lock lock(mu_);
    return make(type);
  }

 private:
  // Called with mu_ held.
  const utf8Plan* make(const Descriptor* type) {
    if (auto it = plans_.find(type); it != plans_.end()) return it->second.get();
    // A walk of its own: what a walk finds for a type it entered through a
    // cycle is not that type's answer.
    std::unordered_map<const Descriptor*, bool> visiting;
    if (!hasStrings(type, visiting)) {
      plans_.emplace(type, nullptr);
      return nullptr;
    }
    // Entered before its fields, so that a recursive type finds itself.
    utf8Plan* plan = plans_.emplace(type, std::make_unique<utf8Plan>()).first->second.get();
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* f = type->field(i);
      if (checksUTF8(*f)) {
        plan->fields.push_back({f, nullptr});
      } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
        if (const utf8Plan* below = make(f->message_type())) plan->fields.push_back({f, below});
      }
    }
    return plan;
  }

  // Whether messages of type can hold a string field that must be UTF-8.
  static bool hasStrings(const Descriptor* type, std::unordered_map<const Descriptor*, bool>& visiting) {
    if (auto it = visiting.find(type); it != visiting.end()) return it->second;
    visiting.emplace(type, false);  // a recursive type adds nothing new
    bool has = false;
    for (int i = 0; i < type->field_count() && !has; ++i) {
      const FieldDescriptor* field = type->field(i);
      if (checksUTF8(*field)) has = true;
      else if (field->type() == FieldDescriptor::TYPE_MESSAGE) has = hasStrings(field->message_type(), visiting);
    }
    visiting[type] = has;
    return has;
  }

  std::shared_mutex mu_;
  std::unordered_map<const Descriptor*, std::unique_ptr<utf8Plan>> plans_;
};

utf8Plans& plans() {
  static utf8Plans index;
  return index;
}

bool validUTF8(const Message& msg, const utf8Plan& plan) {
  const Reflection* reflection = msg.GetReflection();
  std::string scratch;
  for (const utf8Plan::field& f : plan.fields) {
    if (f.message == nullptr) {
      if (f.descriptor->is_repeated()) {
        const int n = reflection->FieldSize(msg, f.descriptor);
        for (int i = 0; i < n; ++i) {
          if (!utf8::Valid(reflection->GetRepeatedStringReference(msg, f.descriptor, i, &scratch))) return false;
        }
      } else if (!utf8::Valid(reflection->GetStringReference(msg, f.descriptor, &scratch))) {
        return false;
      }
    } else if (f.descriptor->is_repeated()) {
      const int n = reflection->FieldSize(msg, f.descriptor);
      for (int i = 0; i < n; ++i) {
        if (!validUTF8(reflection->GetRepeatedMessage(msg, f.descriptor, i), *f.message)) return false;
      }
    } else if (reflection->HasField(msg, f.descriptor) &&
               !validUTF8(reflection->GetMessage(msg, f.descriptor), *f.message)) {
      return false;
    }
  }
  return true;
}

// Whether every proto3 string field set in msg, at any depth, is valid
// UTF-8, as every peer's decoder demands. (A string field not set is empty,
// and so valid.)
bool validUTF8(const Message& msg) {
  const utf8Plan* plan = plans().Of(msg.GetDescriptor());
  return plan == nullptr || validUTF8(msg, *plan);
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
