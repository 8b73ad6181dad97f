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

#include "internal/base/context.h"
#include "internal/ostrel/storage/metadata.h"
#include "shared.pb.h"

namespace ostrel::requestinfohandler {

inline constexpr char kUnknown[] = "unknown";

class RequestInfo {
 public:
  // A record with every default: the method named, the given method type
  // ("unary", "client_stream", "server_stream" or "bidi_stream").
  explicit RequestInfo(std::string full_method, std::string method_type = "unary");

  // "/ostrel.RefService/FindDefaultBranchName"
  std::string FullMethod;
  // The request's target repository, for repository-scoped methods.
  std::optional<::ostrel::Repository> Repository;

  const std::string& ClientName() const { return client_name_; }

  // FullMethod without one leading "/", split at the first "/" into the
  // qualified service name and the method name; both "unknown" when there
  // is no "/".
  std::pair<std::string, std::string> ExtractServiceAndMethodName() const;

  // The record as log tags, built afresh on each call: text fields only
  // when neither empty nor "unknown"; the repository tags whenever a
  // repository is known, empty values included.
  std::map<std::string, std::string> Tags() const;

 private:
  friend class Builder;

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

}  // namespace ostrel::requestinfohandler

#endif  // OSTREL_INTERNAL_GRPC_MIDDLEWARE_REQUESTINFOHANDLER_REQUESTINFOHANDLER_H_
