// Helpers shared by the schema tests (schema_test.cc and
// schema_services_test.cc): look-ups in the generated descriptor pool, the
// streaming kinds of RPCs, and a hand encoder for wire bytes the schema does
// not declare.
#ifndef OSTREL_INTERNAL_PROTOUTIL_SCHEMA_TESTUTIL_H_
#define OSTREL_INTERNAL_PROTOUTIL_SCHEMA_TESTUTIL_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/protoutil/protoutil.h"
#include "lint.pb.h"

namespace ostrel::schematest {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using WFL = google::protobuf::internal::WireFormatLite;

inline const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

// The registered file or message; a missing one fails the test.
inline const FileDescriptor& File(const std::string& name) {
  const auto* file = Pool().FindFileByName(name);
  EXPECT_NE(file, nullptr) << name;
  return *file;
}
inline const Descriptor& Msg(const std::string& full_name) {
  const auto* d = Pool().FindMessageTypeByName(full_name);
  EXPECT_NE(d, nullptr) << full_name;
  return *d;
}

// Every message of the file, nested ones included, parents first.
inline void CollectMessages(const Descriptor& d, std::vector<const Descriptor*>& out) {
  out.push_back(&d);
  for (int i = 0; i < d.nested_type_count(); ++i) CollectMessages(*d.nested_type(i), out);
}
inline std::vector<const Descriptor*> AllMessages(const FileDescriptor& file) {
  std::vector<const Descriptor*> out;
  for (int i = 0; i < file.message_type_count(); ++i) CollectMessages(*file.message_type(i), out);
  return out;
}

inline std::vector<std::string> TopLevelMessageNames(const FileDescriptor& file) {
  std::vector<std::string> names;
  for (int i = 0; i < file.message_type_count(); ++i) names.push_back(file.message_type(i)->name());
  return names;
}

// The full names of the file's nested messages, in declaration order.
inline std::vector<std::string> NestedMessageNames(const FileDescriptor& file) {
  std::vector<std::string> names;
  for (const auto* d : AllMessages(file)) {
    if (d->containing_type() != nullptr) names.push_back(d->full_name());
  }
  return names;
}

// The enum's values as (name, number), in declaration order.
inline std::vector<std::pair<std::string, int>> EnumValues(const EnumDescriptor& e) {
  std::vector<std::pair<std::string, int>> values;
  for (int i = 0; i < e.value_count(); ++i) values.emplace_back(e.value(i)->name(), e.value(i)->number());
  return values;
}

// ---------------------------------------------------------------------------
// RPCs.

enum Kind { kUnary, kServerStream, kClientStream, kBidi };

constexpr auto A = OperationMsg::ACCESSOR;
constexpr auto M = OperationMsg::MUTATOR;

// Checks an RPC's name, streaming kind and full request and response type
// names.
inline void ExpectSignature(const MethodDescriptor& method, const std::string& name, Kind kind,
                            const std::string& request, const std::string& response) {
  EXPECT_EQ(method.name(), name);
  EXPECT_EQ(method.client_streaming(), kind == kClientStream || kind == kBidi);
  EXPECT_EQ(method.server_streaming(), kind == kServerStream || kind == kBidi);
  EXPECT_EQ(method.input_type()->full_name(), request);
  EXPECT_EQ(method.output_type()->full_name(), response);
}

// ---------------------------------------------------------------------------
// Wire behaviour.

// Encodes fields by hand, so that tests can send what the schema does not
// declare.
class Wire {
 public:
  Wire& Varint(int number, uint64_t value) {
    Tag(number, WFL::WIRETYPE_VARINT);
    AppendVarint(value);
    return *this;
  }
  Wire& Bytes(int number, std::string_view value) {
    Tag(number, WFL::WIRETYPE_LENGTH_DELIMITED);
    AppendVarint(value.size());
    out_.append(value);
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  void Tag(int number, WFL::WireType type) { AppendVarint(WFL::MakeTag(number, type)); }
  void AppendVarint(uint64_t v) {
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      out_.push_back(static_cast<char>(v ? b | 0x80 : b));
    } while (v);
  }
  std::string out_;
};

// Checks that an enum field of prototype's type holding a number its enum
// does not declare decodes to that number, names it by its digits and
// encodes it again unchanged.
inline void ExpectUndeclaredEnumNumberKept(const Message& prototype, int field_number, int number) {
  SCOPED_TRACE(prototype.GetTypeName());
  const std::string bytes = Wire().Varint(field_number, number).str();
  std::unique_ptr<Message> m(prototype.New());
  ASSERT_TRUE(m->ParseFromString(bytes));
  const auto* field = m->GetDescriptor()->FindFieldByNumber(field_number);
  EXPECT_EQ(m->GetReflection()->GetEnumValue(*m, field), number);
  EXPECT_EQ(protoutil::EnumName(*field->enum_type(), number), std::to_string(number));
  EXPECT_EQ(m->SerializeAsString(), bytes);
}

}  // namespace ostrel::schematest

#endif  // OSTREL_INTERNAL_PROTOUTIL_SCHEMA_TESTUTIL_H_
