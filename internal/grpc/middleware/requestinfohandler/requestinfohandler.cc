#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"

namespace ostrel::requestinfohandler {

namespace {

const ContextKey<std::shared_ptr<RequestInfo>> kRequestInfoKey{"requestinfohandler.info"};

}  // namespace

RequestInfo::RequestInfo(std::string full_method, std::string method_type)
    : FullMethod(std::move(full_method)), method_type_(std::move(method_type)) {}

std::pair<std::string, std::string> RequestInfo::ExtractServiceAndMethodName() const {
  std::string_view name = FullMethod;
  if (name.starts_with('/')) name.remove_prefix(1);
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos) return {kUnknown, kUnknown};
  return {std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

std::map<std::string, std::string> RequestInfo::Tags() const {
  std::map<std::string, std::string> tags;
  auto add = [&](const char* key, const std::string& value) {
    if (!value.empty() && value != kUnknown) tags.emplace(key, value);
  };
  add("grpc.meta.call_site", call_site_);
  add("grpc.meta.client_name", client_name_);
  add("grpc.meta.auth_version", auth_version_);
  add("grpc.meta.deadline_type", deadline_type_);
  add("grpc.meta.method_type", method_type_);
  add("grpc.meta.method_operation", method_operation_);
  add("grpc.meta.method_scope", method_scope_);
  add("grpc.request.fullMethod", FullMethod);
  add("grpc.request.StorageName", storage_name_);
  add("remote_ip", remote_ip_);
  add("user_id", user_id_);
  add("username", user_name_);
  add("caller_id", caller_id_);
  add("correlation_id", correlation_id_);

  if (Repository) {
    tags["grpc.request.repoStorage"] = Repository->storage_name();
    tags["grpc.request.repoPath"] = Repository->relative_path();
    tags["grpc.request.wxRepository"] = Repository->wx_repository();
    tags["grpc.request.wxProjectPath"] = Repository->wx_project_path();
  }
  if (source_repository_) {
    tags["grpc.request.source.storage"] = source_repository_->storage_name();
    tags["grpc.request.source.relativePath"] = source_repository_->relative_path();
    tags["grpc.request.source.wxRepository"] = source_repository_->wx_repository();
    tags["grpc.request.source.wxProjectPath"] = source_repository_->wx_project_path();
  }
  if (object_pool_ && object_pool_->has_repository()) {
    const ::ostrel::Repository& pool = object_pool_->repository();
    tags["grpc.request.pool.storage"] = pool.storage_name();
    tags["grpc.request.pool.relativePath"] = pool.relative_path();
    tags["grpc.request.pool.sourceProjectPath"] = pool.wx_project_path();
  }
  if (partition_.value != 0) tags["grpc.request.partition_id"] = partition_.String();
  return tags;
}

Context ContextWithRequestInfo(const Context& ctx, std::shared_ptr<RequestInfo> info) {
  return WithValue(ctx, kRequestInfoKey, std::move(info));
}

const RequestInfo* Extract(const Context& ctx) {
  const std::shared_ptr<RequestInfo>* info = ctx.Value(kRequestInfoKey);
  return info ? info->get() : nullptr;
}

}  // namespace ostrel::requestinfohandler
