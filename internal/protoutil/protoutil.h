// protoutil: reading the schema's routing options from descriptors, and the
// text forms every generated message and enum shares (enum names, the JSON
// form).
//
// The generated C++ enums have no name for a number their enum does not
// declare, although proto3 enums are open and such numbers survive a decode;
// `EnumName` gives every number a name. The JSON helpers fix the options the
// whole system uses, so that all callers write and read the same form.
//
// Thread safety: every function may be called from any thread; descriptors
// are immutable once registered.
#ifndef OSTREL_INTERNAL_PROTOUTIL_PROTOUTIL_H_
#define OSTREL_INTERNAL_PROTOUTIL_PROTOUTIL_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/error.h"
#include "lint.pb.h"

namespace ostrel::protoutil {

// The runtime's error for an option that a descriptor does not carry.
inline const Error ErrMissingExtension = NewError("proto: missing extension");

// The method option op_type of `method`. An absent option fails with
// "protoutil.getExtension %q: %w" naming "ostrel.op_type" and wrapping
// `ErrMissingExtension`.
Result<OperationMsg> GetOpExtension(const google::protobuf::MethodDescriptor& method);

// Whether `service` carries the option intercepted; an absent option reads as
// false. `method` is not consulted: a service's methods are all intercepted
// or none is.
Result<bool> IsInterceptedMethod(const google::protobuf::ServiceDescriptor& service,
                                 const google::protobuf::MethodDescriptor& method);

// The name of value `number` of `type`, or the number in decimal when `type`
// declares no such value.
std::string EnumName(const google::protobuf::EnumDescriptor& type, int number);

template <typename E>
  requires google::protobuf::is_proto_enum<E>::value
std::string EnumName(E value) {
  return EnumName(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The JSON form of `message` under the default options: fields under their
// JSON names, fields holding their zero value left out.
Result<std::string> MarshalJSON(const google::protobuf::Message& message);

// Replaces the content of `message` with the decoded JSON form. Keys may be
// JSON names or field names; an unknown key is an error.
Error UnmarshalJSON(std::string_view json, google::protobuf::Message& message);

}  // namespace ostrel::protoutil

#endif  // OSTREL_INTERNAL_PROTOUTIL_PROTOUTIL_H_
