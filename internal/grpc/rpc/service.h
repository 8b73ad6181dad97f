// Service descriptions and interceptors: what a server dispatches by.
//
// Every service of the schema has a generated description (its full name,
// schema file and methods in schema order) whose methods carry type-erased
// entry points into the service's server interface. Interceptors see every
// call by its full method name ("/ostrel.RefService/FindTag") and may refuse
// it, change its context or stream, or act after the handler returns.
#ifndef OSTREL_INTERNAL_GRPC_RPC_SERVICE_H_
#define OSTREL_INTERNAL_GRPC_RPC_SERVICE_H_

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/stream.h"
#include "internal/grpc/status/status.h"

namespace ostrel::rpc {

// A service implementation that decides itself whether its calls need
// authentication, in place of the server's token check: the context to
// continue with, or the error that refuses the call.
class AuthFuncOverrider {
 public:
  virtual ~AuthFuncOverrider() = default;
  virtual Result<Context> AuthFuncOverride(const Context& ctx, std::string_view full_method) const = 0;
};

// What interceptors learn of a call.
struct MethodInfo {
  std::string full_method;  // "/ostrel.BlobService/GetBlob"
  bool client_stream = false;
  bool server_stream = false;
  const void* service = nullptr;  // the implementation serving the call
  // The implementation's own authentication rule, when it has one.
  const AuthFuncOverrider* auth_override = nullptr;
};

using UnaryHandler = std::function<Result<MessagePtr>(const Context& ctx, const google::protobuf::Message& req)>;
using UnaryServerInterceptor = std::function<Result<MessagePtr>(
    const Context& ctx, const google::protobuf::Message& req, const MethodInfo& info, const UnaryHandler& next)>;
using StreamHandler = std::function<Error(ServerStream& stream)>;
using StreamServerInterceptor =
    std::function<Error(ServerStream& stream, const MethodInfo& info, const StreamHandler& next)>;

// One RPC of a service description.
struct MethodDesc {
  std::string name;  // "GetBlob"
  bool client_stream = false;
  bool server_stream = false;
  const google::protobuf::Message* request_prototype = nullptr;
  // Entry points into the implementation: `unary` for unary RPCs (given the
  // decoded request), `stream` for the others (a server-streaming entry
  // receives the one request itself).
  std::function<Result<MessagePtr>(void* impl, const Context&, const google::protobuf::Message&)> unary;
  std::function<Error(void* impl, ServerStream&)> stream;

  bool is_unary() const { return !client_stream && !server_stream; }
};

struct ServiceDesc {
  std::string service_name;  // "ostrel.BlobService"
  std::string metadata;      // the schema file, "blob.proto"
  std::vector<MethodDesc> methods;
  // The implementation's own authentication rule, when its type has one
  // (generated: the glue knows the implementation's type).
  const AuthFuncOverrider* (*auth_override)(void* impl) = nullptr;
};

// Accepts service registrations; implemented by the server.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  virtual void RegisterService(const ServiceDesc& desc, std::shared_ptr<void> impl) = 0;
};

// The answer of an RPC that an implementation does not provide:
// Unimplemented, "method <name> not implemented".
Error Unimplemented(std::string_view method);

// Builders of method descriptions for the generated glue.
template <typename Svc, typename Req, typename Resp>
MethodDesc UnaryMethod(std::string name, Result<Resp> (Svc::*fn)(const Context&, const Req&)) {
  MethodDesc m{std::move(name), false, false, &Req::default_instance(), nullptr, nullptr};
  m.unary = [fn](void* impl, const Context& ctx, const google::protobuf::Message& req) -> Result<MessagePtr> {
    Result<Resp> resp = (static_cast<Svc*>(impl)->*fn)(ctx, static_cast<const Req&>(req));
    if (!resp) return std::unexpected(resp.error());
    return std::make_unique<Resp>(std::move(*resp));
  };
  return m;
}

template <typename Svc, typename Req, typename Resp>
MethodDesc ServerStreamMethod(std::string name, Error (Svc::*fn)(const Req&, ServerWriter<Resp>&)) {
  MethodDesc m{std::move(name), false, true, &Req::default_instance(), nullptr, nullptr};
  m.stream = [fn](void* impl, ServerStream& stream) -> Error {
    Req req;
    if (Error err = stream.RecvMsg(req)) return err;
    ServerWriter<Resp> writer(stream);
    return (static_cast<Svc*>(impl)->*fn)(req, writer);
  };
  return m;
}

template <typename Svc, typename Req, typename Resp>
MethodDesc ClientStreamMethod(std::string name, Error (Svc::*fn)(ServerReader<Req, Resp>&)) {
  MethodDesc m{std::move(name), true, false, &Req::default_instance(), nullptr, nullptr};
  m.stream = [fn](void* impl, ServerStream& stream) -> Error {
    ServerReader<Req, Resp> reader(stream);
    return (static_cast<Svc*>(impl)->*fn)(reader);
  };
  return m;
}

template <typename Svc, typename Req, typename Resp>
MethodDesc BidiStreamMethod(std::string name, Error (Svc::*fn)(ServerReaderWriter<Req, Resp>&)) {
  MethodDesc m{std::move(name), true, true, &Req::default_instance(), nullptr, nullptr};
  m.stream = [fn](void* impl, ServerStream& stream) -> Error {
    ServerReaderWriter<Req, Resp> rw(stream);
    return (static_cast<Svc*>(impl)->*fn)(rw);
  };
  return m;
}

// Chains interceptors so that the first one runs outermost.
UnaryHandler ChainUnary(const std::vector<UnaryServerInterceptor>& interceptors, const MethodInfo& info,
                        UnaryHandler handler);
StreamHandler ChainStream(const std::vector<StreamServerInterceptor>& interceptors, const MethodInfo& info,
                          StreamHandler handler);

}  // namespace ostrel::rpc

#endif  // OSTREL_INTERNAL_GRPC_RPC_SERVICE_H_
