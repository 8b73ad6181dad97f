// The method registry: every RPC method of the schema with its operation
// type and scope, read from the method option op_type, and the methods of
// intercepted services kept apart. For a concrete request it finds the
// fields the schema marks as target repository, additional repository,
// storage or partition.
//
// Thread safety: a registry is immutable once built; every operation may be
// called from any thread. The request operations touch only the message they
// are given.
#ifndef OSTREL_INTERNAL_GRPC_PROTOREGISTRY_PROTOREGISTRY_H_
#define OSTREL_INTERNAL_GRPC_PROTOREGISTRY_PROTOREGISTRY_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/ostrel/storage/metadata.h"
#include "shared.pb.h"

namespace ostrel::protoregistry {

// The registry's numbering of operations, which differs from the schema's.
enum OpType : int { OpUnknown = 0, OpAccessor = 1, OpMutator = 2, OpMaintenance = 3 };

enum Scope : int { ScopeUnknown = 0, ScopeRepository = 1, ScopeStorage = 2, ScopePartition = 3 };
// "repository", "storage", "partition", or "N/A: <number>".
std::string ScopeString(Scope scope);
std::string ScopeTypeName();
inline FormatArg FormatValue(Scope scope) { return FormatArg::Stringer(ScopeString(scope), scope, &ScopeTypeName); }

inline const Error ErrRepositoryFieldNotFound = NewError("repository field not found");
inline const Error ErrRepositoryFieldAmbiguous = NewError("repository field is ambiguous");

// One classified method. A small value, copied freely.
class MethodInfo {
 public:
  OpType Operation = OpUnknown;
  protoregistry::Scope Scope = ScopeUnknown;

  std::string FullMethodName() const;  // "/ostrel.RefService/FindTag"
  std::string Package() const { return file_->package(); }
  std::string Service() const { return service_->name(); }
  std::string Method() const { return method_->name(); }
  bool IsClientStreaming() const { return method_->client_streaming(); }
  const std::string& RequestName() const { return request_name_; }

  // A new, empty request message.
  std::unique_ptr<google::protobuf::Message> NewRequest() const;
  // A request message decoded from its binary encoding.
  Result<std::unique_ptr<google::protobuf::Message>> UnmarshalRequestProto(std::string_view bytes) const;

  // The Repository in the field marked target_repository (or the repository
  // of a marked ObjectPool). Points into `request`, which the caller may
  // change through it.
  Result<Repository*> TargetRepo(google::protobuf::Message& request) const;
  Result<Repository*> AdditionalRepo(google::protobuf::Message& request) const;
  // The storage name in the field marked storage.
  Result<std::string> Storage(const google::protobuf::Message& request) const;
  // Replaces the storage name; the message is unchanged on failure.
  Error SetStorage(google::protobuf::Message& request, const std::string& storage) const;
  // The partition ID in the field marked partition_id.
  Result<storages::PartitionID> Partition(const google::protobuf::Message& request) const;

  // How many fields of the request type (at any depth) carry the mark.
  int TargetRepoFieldCount() const;
  int AdditionalRepoFieldCount() const;

 private:
  friend class Registry;
  std::string request_name_;
  const google::protobuf::Message* request_type_ = nullptr;
  const google::protobuf::FileDescriptor* file_ = nullptr;
  const google::protobuf::ServiceDescriptor* service_ = nullptr;
  const google::protobuf::MethodDescriptor* method_ = nullptr;
};

class Registry {
 public:
  // Classifies every method of the files' services, in order. Request
  // messages come from `factory`, by default the generated types (whose
  // files are in the process-wide pool).
  static Result<std::unique_ptr<Registry>> New(std::span<const google::protobuf::FileDescriptor* const> files,
                                               google::protobuf::MessageFactory* factory = nullptr);
  // The same for schema files named as they are registered ("hook.proto").
  static Result<std::unique_ptr<Registry>> NewFromPaths(std::span<const std::string_view> names);

  // The method's info; "full method name not found: %v" for an unknown or
  // intercepted method.
  Result<MethodInfo> LookupMethod(std::string_view full_method) const;
  // Every classified method, in no particular order.
  std::vector<MethodInfo> Methods() const;
  bool IsInterceptedMethod(std::string_view full_method) const;

 private:
  std::unordered_map<std::string, MethodInfo> protos_;
  std::set<std::string, std::less<>> intercepted_;
};

// The process-wide registry: the hook executable's (its path ends in
// "ostrel-hooks") holds only "hook.proto", every other executable's all the
// schema files. Built while the process initialises, before main; a
// failure stops the process there.
const Registry& OstrelProtoPreregistered();

// The service and method of a full method name ("/ostrel.RefService/FindTag"
// gives "ostrel.RefService" and "FindTag"): one leading "/" is dropped and
// the rest cut at the first "/"; "unknown" for both when there is none.
std::pair<std::string, std::string> SplitMethodName(std::string_view full_method);

}  // namespace ostrel::protoregistry

#endif  // OSTREL_INTERNAL_GRPC_PROTOREGISTRY_PROTOREGISTRY_H_
