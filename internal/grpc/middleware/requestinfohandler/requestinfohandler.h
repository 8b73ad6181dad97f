// RequestInfo: the facts about one RPC that logs, metrics, limits and error
// reports need, gathered once when the call starts: who called (client name,
// user, remote address, call site, caller), how (token version, deadline
// kind, streaming kind), what (method, its operation and scope) and on what
// (target and source repository, object pool, storage, partition).
//
// The request-information interceptor stores the record in the call's
// context; everyone else reads it through Extract.
//
// Thread safety: the record is filled in before the handler runs, except
// that a streaming call completes it (repository, pool, storage, partition)
// on its first receive, on the handler's thread. Afterwards it is only read.
#ifndef OSTREL_INTERNAL_GRPC_MIDDLEWARE_REQUESTINFOHANDLER_REQUESTINFOHANDLER_H_
#define OSTREL_INTERNAL_GRPC_MIDDLEWARE_REQUESTINFOHANDLER_REQUESTINFOHANDLER_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <google/protobuf/message.h>

#include "internal/base/context.h"
#include "internal/grpc/rpc/service.h"
#include "internal/ostrel/storage/metadata.h"
#include "shared.pb.h"

namespace ostrel::requestinfohandler {

inline constexpr char kUnknown[] = "unknown";

class RequestInfo {
 public:
  // A record with every default: the method named, the given method type
  // ("unary", "client_stream", "server_stream" or "bidi_stream").
  explicit RequestInfo(std::string full_method, std::string method_type = "unary");

  // The record of a call arriving with ctx: the defaults, then (when ctx
  // has incoming metadata) the method's operation and scope from the method
  // registry, and the caller's facts from the context and the metadata
  // (keys that carry exactly one non-empty value).
  static RequestInfo New(const Context& ctx, std::string full_method, std::string method_type);

  // Takes the target repository, source repository, object pool, storage
  // and partition from the call's request, as far as the message and the
  // method registry tell; whatever cannot be found stays as it was.
  void ExtractRequestInfo(const google::protobuf::Message& request);

  // "/ostrel.RefService/FindDefaultBranchName"
  std::string FullMethod;
  // The request's target repository, for repository-scoped methods.
  std::optional<::ostrel::Repository> Repository;

  const std::string& ClientName() const { return client_name_; }
  const std::string& call_site() const { return call_site_; }
  const std::string& auth_version() const { return auth_version_; }
  const std::string& deadline_type() const { return deadline_type_; }
  const std::string& method_operation() const { return method_operation_; }
  const std::string& method_scope() const { return method_scope_; }

  // FullMethod without one leading "/", split at the first "/" into the
  // qualified service name and the method name; both "unknown" when there
  // is no "/".
  std::pair<std::string, std::string> ExtractServiceAndMethodName() const;

  // The record as log tags, built afresh on each call: text fields only
  // when neither empty nor "unknown"; the repository tags whenever a
  // repository is known, empty values included.
  std::map<std::string, std::string> Tags() const;

 private:
  std::string correlation_id_;
  std::string method_type_;
  std::string client_name_ = kUnknown;
  std::string remote_ip_;
  std::string user_id_;
  std::string user_name_;
  std::string call_site_ = kUnknown;
  std::string caller_id_;
  std::string auth_version_ = kUnknown;
  std::string deadline_type_ = kUnknown;
  std::string method_operation_ = kUnknown;
  std::string method_scope_ = kUnknown;
  std::optional<::ostrel::Repository> source_repository_;
  std::optional<::ostrel::ObjectPool> object_pool_;
  std::string storage_name_;
  storages::PartitionID partition_;
};

// A context carrying info. The record is shared, so that a streaming call
// can complete it after it was stored.
Context ContextWithRequestInfo(const Context& ctx, std::shared_ptr<RequestInfo> info);

// The call's record, or nullptr outside an RPC (or before the interceptor).
// Valid while ctx lives.
const RequestInfo* Extract(const Context& ctx);

// The interceptors: build the record, store it in the call's context with
// its log tags (a stream completes both on its first receive), run the call,
// and count it in "ostrel_service_client_requests_total" with the code it
// ends with.
rpc::UnaryServerInterceptor UnaryInterceptor();
rpc::StreamServerInterceptor StreamInterceptor();

}  // namespace ostrel::requestinfohandler

#endif  // OSTREL_INTERNAL_GRPC_MIDDLEWARE_REQUESTINFOHANDLER_REQUESTINFOHANDLER_H_
