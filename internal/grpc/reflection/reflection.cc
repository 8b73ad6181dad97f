/*
 * Answers reflection queries out of the process's generated descriptor pool; only the list of
 * services comes from the constructor. ServerReflectionInfo reads requests one at a time and sends
 * one answer for each. Answer chooses the lookup by the request's kind and puts a miss into the
 * response as an error, so the stream goes on. AddFile collects the schema files, and the set of
 * names already sent lives as long as one stream.
 */
#include "internal/grpc/reflection/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "internal/base/io.h"
#include "internal/grpc/status/status.h"

namespace ostrel::reflection {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Adds file and the dependencies not sent yet, the file first.
void AddFile(const FileDescriptor* file, std::set<std::string>& sent,
             grpc::reflection::v1alpha::FileDescriptorResponse& out) {
  // An explicit stack of files to visit. A file can be on it twice: if A imports D and B, and B
  // imports D, then D is pushed by A and again by B, so the check after popping drops the second
  // copy.
  std::vector<const FileDescriptor*> pending{file};
  bool first = true;
  while (!pending.empty()) {
    const FileDescriptor* f = pending.back();
    pending.pop_back();
    // The asked-for file goes out even when sent before: the client asked.
    if (!first && sent.contains(f->name())) continue;
    first = false;
    sent.insert(f->name());
    google::protobuf::FileDescriptorProto proto;
    f->CopyTo(&proto);
    out.add_file_descriptor_proto(proto.SerializeAsString());
    for (int i = 0; i < f->dependency_count(); ++i) {
      if (!sent.contains(f->dependency(i)->name())) pending.push_back(f->dependency(i));
    }
  }
}

void SetError(ServerReflectionResponse& resp, codes::Code code, std::string message) {
  auto* err = resp.mutable_error_response();
  err->set_error_code(static_cast<int32_t>(code));
  err->set_error_message(std::move(message));
}

}  // namespace

ServerReflectionResponse Server::Answer(const ServerReflectionRequest& req, std::set<std::string>& sent) const {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  ServerReflectionResponse resp;
  resp.set_valid_host(req.host());
  *resp.mutable_original_request() = req;

  switch (req.message_request_case()) {
    case ServerReflectionRequest::kListServices:
      // Names go out as the constructor got them, without a check against the pool.
      for (const std::string& name : services_) resp.mutable_list_services_response()->add_service()->set_name(name);
      break;
    case ServerReflectionRequest::kFileByFilename:
      if (const FileDescriptor* f = pool->FindFileByName(req.file_by_filename())) {
        AddFile(f, sent, *resp.mutable_file_descriptor_response());
      } else {
        SetError(resp, codes::NotFound, "File not found.");
      }
      break;
    case ServerReflectionRequest::kFileContainingSymbol:
      if (const FileDescriptor* f = pool->FindFileContainingSymbol(req.file_containing_symbol())) {
        AddFile(f, sent, *resp.mutable_file_descriptor_response());
      } else {
        SetError(resp, codes::NotFound, "Symbol not found.");
      }
      break;
    case ServerReflectionRequest::kFileContainingExtension: {
      const auto& ext = req.file_containing_extension();
      const auto* type = pool->FindMessageTypeByName(ext.containing_type());
      // An extension number means something only together with the type it extends, so the type
      // has to be found first.
      if (type == nullptr) {
        SetError(resp, codes::NotFound, "Type not found.");
      } else if (const auto* field = pool->FindExtensionByNumber(type, ext.extension_number())) {
        AddFile(field->file(), sent, *resp.mutable_file_descriptor_response());
      } else {
        SetError(resp, codes::NotFound, "Extension not found.");
      }
      break;
    }
    case ServerReflectionRequest::kAllExtensionNumbersOfType: {
      const auto* type = pool->FindMessageTypeByName(req.all_extension_numbers_of_type());
      if (type == nullptr) {
        SetError(resp, codes::NotFound, "Type not found.");
        break;
      }
      std::vector<const google::protobuf::FieldDescriptor*> extensions;
      pool->FindAllExtensions(type, &extensions);
      auto* numbers = resp.mutable_all_extension_numbers_response();
      numbers->set_base_type_name(type->full_name());
      for (const auto* e : extensions) numbers->add_extension_number(e->number());
      break;
    }
    // Covers a request with no kind set as well as a kind that has no case above.
    default:
      SetError(resp, codes::Unimplemented, "");
      break;
  }
  return resp;
}

Error Server::ServerReflectionInfo(
    rpc::ServerReaderWriter<ServerReflectionRequest, ServerReflectionResponse>& stream) {
  std::set<std::string> sent;
  for (;;) {
    auto req = stream.Recv();
    // ErrEOF means the client has finished sending, which ends the call with success; another
    // receive error becomes the call's result.
    if (!req) return req.error() == ErrEOF ? Error() : req.error();
    if (Error err = stream.Send(Answer(*req, sent))) return err;
  }
}

}  // namespace ostrel::reflection
