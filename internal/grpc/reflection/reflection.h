// The standard server-reflection service (grpc.reflection.v1alpha): tells
// clients which services a server offers and hands them the schema files
// that define them, from the protocol-buffer runtime's registry of files.
//
// Thread safety: the service is immutable once built; any number of
// streams may use it at once.
#ifndef OSTREL_INTERNAL_GRPC_REFLECTION_REFLECTION_H_
#define OSTREL_INTERNAL_GRPC_REFLECTION_REFLECTION_H_

#include <set>
#include <string>
#include <vector>

#include "grpc/reflection/v1alpha/reflection.ostrel.h"

namespace ostrel::reflection {

using grpc::reflection::v1alpha::ServerReflectionRequest;
using grpc::reflection::v1alpha::ServerReflectionResponse;

class Server final : public grpc::reflection::v1alpha::ServerReflectionServer {
 public:
  // services: the full names of the services to list, reflection's own
  // included when it is to be listed.
  explicit Server(std::vector<std::string> services) : services_(std::move(services)) {}

  Error ServerReflectionInfo(rpc::ServerReaderWriter<ServerReflectionRequest, ServerReflectionResponse>& stream) override;

  // The answer to one request. Files already sent on the stream (sent) are
  // not sent again; a file comes with the dependencies not sent yet.
  ServerReflectionResponse Answer(const ServerReflectionRequest& req, std::set<std::string>& sent) const;

 private:
  std::vector<std::string> services_;
};

}  // namespace ostrel::reflection

#endif  // OSTREL_INTERNAL_GRPC_REFLECTION_REFLECTION_H_
