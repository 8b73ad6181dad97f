#include "internal/grpc/protoregistry/protoregistry.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "internal/protoutil/protoutil.h"
#include "lint.pb.h"
#include "proto/ostrel_protos.h"

namespace ostrel::protoregistry {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// The registry's scope of the schema's scope levels; a level without an
// entry fails the registry.
const std::map<int, Scope>& ProtoScope() {
  static const std::map<int, Scope> table = {
      {OperationMsg::REPOSITORY, ScopeRepository},
      {OperationMsg::STORAGE, ScopeStorage},
      {OperationMsg::PARTITION, ScopePartition},
  };
  return table;
}

OpType ToOpType(int op) {
  switch (op) {
    case OperationMsg::MUTATOR: return OpMutator;
    case OperationMsg::ACCESSOR: return OpAccessor;
    case OperationMsg::MAINTENANCE: return OpMaintenance;
    default: return OpUnknown;
  }
}

using FieldMark = google::protobuf::internal::ExtensionIdentifier<
    google::protobuf::FieldOptions, google::protobuf::internal::PrimitiveTypeTraits<bool>, 8, false>;

bool Marked(const FieldDescriptor& field, const FieldMark& mark) { return field.options().GetExtension(mark); }

struct Found {
  const FieldDescriptor* field;
  const Message* parent;  // the message that holds the field
};

const Error kErrFieldNotFound = NewError("field not found");
const Error kErrFieldAmbiguous = NewError("field is ambiguous");

// Walks the populated fields of msg depth first, collecting the marked ones.
void Walk(const Message& msg, const FieldMark& mark, std::vector<Found>& found) {
  const auto* reflection = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(msg, &fields);
  for (const FieldDescriptor* field : fields) {
    if (Marked(*field, mark)) found.push_back(Found{field, &msg});
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      const int n = reflection->FieldSize(msg, field);
      for (int i = 0; i < n; ++i) Walk(reflection->GetRepeatedMessage(msg, field, i), mark, found);
    } else {
      Walk(reflection->GetMessage(msg, field), mark, found);
    }
  }
}

Result<Found> FindField(const Message& msg, const FieldMark& mark) {
  std::vector<Found> found;
  Walk(msg, mark, found);
  if (found.empty()) return std::unexpected(kErrFieldNotFound);
  if (found.size() > 1) return std::unexpected(kErrFieldAmbiguous);
  return found.front();
}

std::string KindName(const FieldDescriptor& field) { return field.type_name(); }

// How the schema's generated code names a message's type in messages about
// it: "*ostrelpb.Parent_Child".
std::string GoTypeName(const google::protobuf::Descriptor& type) {
  std::string name = type.name();
  for (const auto* parent = type.containing_type(); parent != nullptr; parent = parent->containing_type()) {
    name = parent->name() + "_" + name;
  }
  return "*ostrelpb." + name;
}

int CountMarks(const google::protobuf::Descriptor& type, const FieldMark& mark, std::set<std::string>& path) {
  if (path.contains(type.full_name())) return 0;
  path.insert(type.full_name());
  int n = 0;
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor& field = *type.field(i);
    if (Marked(field, mark)) ++n;
    if (field.message_type() != nullptr) n += CountMarks(*field.message_type(), mark, path);
  }
  path.erase(type.full_name());
  return n;
}

}  // namespace

std::string ScopeString(Scope scope) {
  switch (scope) {
    case ScopeRepository: return "repository";
    case ScopeStorage: return "storage";
    case ScopePartition: return "partition";
    default: return Sprintf("N/A: %d", static_cast<int>(scope));
  }
}

std::string ScopeTypeName() { return "protoregistry.Scope"; }

std::string MethodInfo::FullMethodName() const { return Sprintf("/%s.%s/%s", Package(), Service(), Method()); }

std::unique_ptr<Message> MethodInfo::NewRequest() const { return std::unique_ptr<Message>(request_type_->New()); }

Result<std::unique_ptr<Message>> MethodInfo::UnmarshalRequestProto(std::string_view bytes) const {
  auto msg = NewRequest();
  if (!msg->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected(Errorf("proto: cannot parse invalid wire-format data"));
  }
  return msg;
}

namespace {

Error CheckRequestType(const Message& msg, const std::string& want) {
  if (msg.GetDescriptor()->full_name() != want) {
    return Errorf("proto message %s does not match expected RPC request message %s", msg.GetDescriptor()->full_name(),
                  want);
  }
  return Error();
}

Result<Repository*> ReadRepository(Message& request, const std::string& want, const FieldMark& mark) {
  if (Error err = CheckRequestType(request, want)) return std::unexpected(err);
  auto found = FindField(request, mark);
  if (!found) {
    if (found.error() == kErrFieldNotFound) return std::unexpected(ErrRepositoryFieldNotFound);
    if (found.error() == kErrFieldAmbiguous) return std::unexpected(ErrRepositoryFieldAmbiguous);
    return std::unexpected(found.error());
  }
  const FieldDescriptor& field = *found->field;
  if (field.cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
    return std::unexpected(Errorf("expected repository message, got %s", KindName(field)));
  }
  // The walk found the field on a message inside `request`; reach it for
  // writing through its parent.
  Message* parent = const_cast<Message*>(found->parent);
  Message* value = parent->GetReflection()->MutableMessage(parent, &field);
  if (auto* repo = dynamic_cast<Repository*>(value)) return repo;
  if (auto* pool = dynamic_cast<ObjectPool*>(value)) {
    if (!pool->has_repository()) return std::unexpected(ErrRepositoryFieldNotFound);
    return pool->mutable_repository();
  }
  return std::unexpected(Errorf("repository message has unexpected type %s", GoTypeName(*value->GetDescriptor())));
}

Result<Found> FindStringField(const Message& request, const std::string& want, const FieldMark& mark,
                              std::string_view not_found) {
  if (Error err = CheckRequestType(request, want)) return std::unexpected(err);
  auto found = FindField(request, mark);
  if (!found) {
    if (found.error() == kErrFieldNotFound) return std::unexpected(NewError(std::string(not_found)));
    return std::unexpected(found.error());
  }
  if (found->field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
    return std::unexpected(Errorf("expected string, got %s", KindName(*found->field)));
  }
  return found;
}

}  // namespace

Result<Repository*> MethodInfo::TargetRepo(Message& request) const {
  return ReadRepository(request, request_name_, ostrel::target_repository);
}

Result<Repository*> MethodInfo::AdditionalRepo(Message& request) const {
  return ReadRepository(request, request_name_, ostrel::additional_repository);
}

Result<std::string> MethodInfo::Storage(const Message& request) const {
  auto found = FindStringField(request, request_name_, ostrel::storage, "target storage field not found");
  if (!found) return std::unexpected(found.error());
  return found->parent->GetReflection()->GetString(*found->parent, found->field);
}

Error MethodInfo::SetStorage(Message& request, const std::string& storage) const {
  auto found = FindStringField(request, request_name_, ostrel::storage, "target storage field not found");
  if (!found) return found.error();
  // Storage fields are direct fields of their request.
  request.GetReflection()->SetString(&request, found->field, storage);
  return Error();
}

Result<storages::PartitionID> MethodInfo::Partition(const Message& request) const {
  auto found = FindStringField(request, request_name_, ostrel::partition_id, "target partition field not found");
  if (!found) return std::unexpected(found.error());
  const std::string text = found->parent->GetReflection()->GetString(*found->parent, found->field);
  uint64_t id = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
  if (text.empty() || ec == std::errc::result_out_of_range) {
    return std::unexpected(Errorf("strconv.ParseUint: parsing %q: %s", text,
                                  ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::unexpected(Errorf("strconv.ParseUint: parsing %q: invalid syntax", text));
  }
  return storages::PartitionID{id};
}

int MethodInfo::TargetRepoFieldCount() const {
  std::set<std::string> path;
  return CountMarks(*method_->input_type(), ostrel::target_repository, path);
}

int MethodInfo::AdditionalRepoFieldCount() const {
  std::set<std::string> path;
  return CountMarks(*method_->input_type(), ostrel::additional_repository, path);
}

Result<std::unique_ptr<Registry>> Registry::New(std::span<const google::protobuf::FileDescriptor* const> files,
                                                 google::protobuf::MessageFactory* factory) {
  auto registry = std::make_unique<Registry>();
  const bool generated = factory == nullptr;
  if (generated) factory = google::protobuf::MessageFactory::generated_factory();
  for (const auto* file : files) {
    for (int s = 0; s < file->service_count(); ++s) {
      const auto* service = file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        const auto* method = service->method(m);
        const std::string full = Sprintf("/%s.%s/%s", file->package(), service->name(), method->name());
        auto intercepted = protoutil::IsInterceptedMethod(*service, *method);
        if (!intercepted) return std::unexpected(Errorf("is intercepted: %w", intercepted.error()));
        if (*intercepted) {
          registry->intercepted_.insert(full);
          continue;
        }
        auto op = protoutil::GetOpExtension(*method);
        if (!op) return std::unexpected(op.error());
        MethodInfo info;
        info.Operation = ToOpType(op->op());
        const auto* type = method->input_type();
        info.request_name_ = type->full_name();
        if (!generated || type->file()->pool() == google::protobuf::DescriptorPool::generated_pool()) {
          info.request_type_ = factory->GetPrototype(type);
        }
        if (info.request_type_ == nullptr) {
          return std::unexpected(Errorf("no message type found for %w",
                                        Errorf("proto: not found: %q", info.request_name_)));
        }
        auto scope = ProtoScope().find(op->scope_level());
        if (scope == ProtoScope().end()) {
          return std::unexpected(Errorf("encountered unknown method scope %d", static_cast<int>(op->scope_level())));
        }
        info.Scope = scope->second;
        info.file_ = file;
        info.service_ = service;
        info.method_ = method;
        registry->protos_[full] = info;
      }
    }
  }
  return registry;
}

Result<std::unique_ptr<Registry>> Registry::NewFromPaths(std::span<const std::string_view> names) {
  std::vector<const google::protobuf::FileDescriptor*> files;
  for (std::string_view name : names) {
    const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(std::string(name));
    if (file == nullptr) return std::unexpected(Errorf("proto: not found: %q", name));
    files.push_back(file);
  }
  return New(files);
}

Result<MethodInfo> Registry::LookupMethod(std::string_view full_method) const {
  auto it = protos_.find(std::string(full_method));
  if (it == protos_.end()) return std::unexpected(Errorf("full method name not found: %v", full_method));
  return it->second;
}

std::vector<MethodInfo> Registry::Methods() const {
  std::vector<MethodInfo> out;
  out.reserve(protos_.size());
  for (const auto& [name, info] : protos_) out.push_back(info);
  return out;
}

bool Registry::IsInterceptedMethod(std::string_view full_method) const {
  return intercepted_.find(full_method) != intercepted_.end();
}

namespace {
// Built while the process initialises (the schema registers itself earlier,
// at the first initialisation priority): a schema the registry cannot read
// stops the process at start, never at its first request.
[[maybe_unused]] const Registry& kBuiltAtStart = OstrelProtoPreregistered();
}  // namespace

const Registry& OstrelProtoPreregistered() {
  static const Registry* registry = [] {
    std::error_code ec;
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) {
      std::fprintf(stderr, "executable path: %s\n", ec.message().c_str());
      std::exit(1);
    }
    static constexpr std::string_view kHookFiles[] = {"hook.proto"};
    auto built = exe.ends_with("ostrel-hooks") ? Registry::NewFromPaths(kHookFiles)
                                                : Registry::NewFromPaths(OstrelProtos);
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().Message().c_str());
      std::exit(1);
    }
    return built->release();
  }();
  return *registry;
}

std::pair<std::string, std::string> SplitMethodName(std::string_view full_method) {
  if (full_method.starts_with('/')) full_method.remove_prefix(1);
  const size_t slash = full_method.find('/');
  if (slash == std::string_view::npos) return {"unknown", "unknown"};
  return {std::string(full_method.substr(0, slash)), std::string(full_method.substr(slash + 1))};
}

}  // namespace ostrel::protoregistry
