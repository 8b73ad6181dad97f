/*
 * Keeps one record of facts about each call and uses it for log tags and a request counter. An
 * interceptor builds the record from the call's context and metadata, stores it with a tag set in
 * the context given to the handler, and counts the call once the handler returns. A unary request
 * completes the record before the handler runs; a stream does so at its first RecvMsg. Record and
 * tag set are held by shared_ptr, so what a stream adds later shows through the context made
 * earlier.
 */
#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>

#include "auth/auth.h"
#include "corvik/correlation/correlation.h"
#include "corvik/monitoring/labels.h"
#include "corvik/monitoring/registry.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/grpc/status/codes.h"
#include "internal/log/logger.h"
#include "internal/structerr/structerr.h"

namespace ostrel::requestinfohandler {

namespace {

// The value is a shared_ptr, so the context, the interceptor and the stream wrapper all see the
// same record, including fields filled in after the context was made.
const ContextKey<std::shared_ptr<RequestInfo>> kRequestInfoKey{"requestinfohandler.info"};

// Any other operation becomes kUnknown, which Tags leaves out but the counter still reports as a
// label value.
std::string OperationName(protoregistry::OpType op) {
  switch (op) {
    case protoregistry::OpAccessor: return "accessor";
    case protoregistry::OpMutator: return "mutator";
    case protoregistry::OpMaintenance: return "maintenance";
    default: return kUnknown;
  }
}

std::string ScopeName(protoregistry::Scope scope) {
  switch (scope) {
    case protoregistry::ScopeRepository: return "repository";
    case protoregistry::ScopeStorage: return "storage";
    case protoregistry::ScopePartition: return "partition";
    default: return kUnknown;
  }
}

// The message in the singular field `name` of msg when it is set and of
// type T.
template <typename T>
std::optional<T> MessageField(const google::protobuf::Message& msg, const char* name) {
  const google::protobuf::FieldDescriptor* field = msg.GetDescriptor()->FindFieldByName(name);
  // message_type() is null for a scalar field, so such a field never matches T. Descriptors are
  // compared by address, which makes the later copy into T valid.
  if (field == nullptr || field->is_repeated() || field->message_type() != T::descriptor()) return std::nullopt;
  const google::protobuf::Reflection* reflection = msg.GetReflection();
  // Without this check an unset field would come back as an empty default message and look as if
  // it had been sent.
  if (!reflection->HasField(msg, field)) return std::nullopt;
  T out;
  out.CopyFrom(reflection->GetMessage(msg, field));
  return out;
}

struct Metrics {
  ::prometheus::Family<::prometheus::Counter>& requests;
  // client_name, call_site, auth_version and deadline_type come from the
  // caller.
  monitoring::LabelLimiter caller_labels;
};

// The family is registered on first use and just once, since a static local is initialised a
// single time even when calls race. It is never freed, so calls that end during process exit can
// still count.
Metrics& GetMetrics() {
  static auto* metrics = new Metrics{
      ::prometheus::BuildCounter()
          .Name("ostrel_service_client_requests_total")
          .Help("Counter of client requests received by client, call_site, auth version, response code and "
                "deadline_type")
          .Register(*monitoring::DefaultRegistry()),
      monitoring::LabelLimiter()};
  return *metrics;
}

}  // namespace

RequestInfo::RequestInfo(std::string full_method, std::string method_type)
    : FullMethod(std::move(full_method)), method_type_(std::move(method_type)) {}

RequestInfo RequestInfo::New(const Context& ctx, std::string full_method, std::string method_type) {
  RequestInfo info(std::move(full_method), std::move(method_type));
  const metadata::MD* md = metadata::FromIncomingContext(ctx);
  // Without incoming metadata the record keeps its defaults beyond the two names: the method
  // lookup and the deadline check below are skipped as well.
  if (md == nullptr) return info;

  if (auto method = protoregistry::OstrelProtoPreregistered().LookupMethod(info.FullMethod)) {
    info.method_operation_ = OperationName(method->Operation);
    info.method_scope_ = ScopeName(method->Scope);
  }

  // A key counts only with exactly one non-empty value.
  auto single = [md](std::string_view key, std::string& out) {
    // A call_site sent twice gives two values, so out keeps what it had instead of taking one of
    // them.
    const std::vector<std::string>& values = md->Get(key);
    if (values.size() == 1 && !values.front().empty()) out = values.front();
  };
  single("call_site", info.call_site_);
  // The caller's deadline_type is read only when the call has a deadline. Without one the field is
  // "none", whatever the metadata says.
  if (ctx.Deadline()) {
    single("deadline_type", info.deadline_type_);
  } else {
    info.deadline_type_ = "none";
  }
  // The name from the correlation context wins; the client_name metadata is a fallback for when
  // that is empty.
  if (std::string name = correlation::ExtractClientNameFromContext(ctx); !name.empty()) {
    info.client_name_ = std::move(name);
  } else {
    single("client_name", info.client_name_);
  }
  if (auto auth_info = auth::ExtractAuthInfo(ctx)) info.auth_version_ = auth_info->Version;
  single("remote_ip", info.remote_ip_);
  single("user_id", info.user_id_);
  single("username", info.user_name_);
  single("caller_id", info.caller_id_);
  if (std::string id = correlation::ExtractFromContext(ctx); !id.empty()) info.correlation_id_ = std::move(id);
  return info;
}

// Adds what only the request can tell. The pool and source repository are looked up by field name
// for any method, while the target depends on the method's registered scope. Fields the request
// lacks leave the record unchanged.
void RequestInfo::ExtractRequestInfo(const google::protobuf::Message& request) {
  if (auto pool = MessageField<::ostrel::ObjectPool>(request, "object_pool")) object_pool_ = std::move(pool);
  if (auto source = MessageField<::ostrel::Repository>(request, "source_repository")) {
    source_repository_ = std::move(source);
  }

  // A method missing from the registry ends here, with the pool and source repository already
  // kept.
  auto method = protoregistry::OstrelProtoPreregistered().LookupMethod(FullMethod);
  if (!method) return;
  switch (method->Scope) {
    case protoregistry::ScopeRepository: {
      // TargetRepo hands out a pointer for writing but only reads a request
      // whose marked field is set; it never changes this one.
      auto repo = method->TargetRepo(const_cast<google::protobuf::Message&>(request));
      // The repository is copied, so the record does not depend on how long the request lives.
      if (repo && *repo != nullptr) Repository = **repo;
      break;
    }
    case protoregistry::ScopePartition: {
      if (auto storage = method->Storage(request)) storage_name_ = std::move(*storage);
      if (auto partition = method->Partition(request)) partition_ = *partition;
      break;
    }
    // Storage scope lands here too and adds nothing to the record.
    default:
      break;
  }
}

std::pair<std::string, std::string> RequestInfo::ExtractServiceAndMethodName() const {
  return protoregistry::SplitMethodName(FullMethod);
}

std::map<std::string, std::string> RequestInfo::Tags() const {
  std::map<std::string, std::string> tags;
  // Empty and kUnknown values give no tag. The repository tags below bypass this filter, so a
  // repository that is set writes its whole group, empty strings included.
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
  // A pool message may be set without its inner repository; it then adds no tags.
  if (object_pool_ && object_pool_->has_repository()) {
    const ::ostrel::Repository& pool = object_pool_->repository();
    tags["grpc.request.pool.storage"] = pool.storage_name();
    tags["grpc.request.pool.relativePath"] = pool.relative_path();
    tags["grpc.request.pool.sourceProjectPath"] = pool.wx_project_path();
  }
  // A partition value of 0 counts as not set.
  if (partition_.value != 0) tags["grpc.request.partition_id"] = partition_.String();
  return tags;
}

Context ContextWithRequestInfo(const Context& ctx, std::shared_ptr<RequestInfo> info) {
  return WithValue(ctx, kRequestInfoKey, std::move(info));
}

// Gives null when the context carries no record. The pointer does not own the record, so it must
// not be used after the last context or interceptor holding the record is gone.
const RequestInfo* Extract(const Context& ctx) {
  const std::shared_ptr<RequestInfo>* info = ctx.Value(kRequestInfoKey);
  return info ? info->get() : nullptr;
}

namespace {

// Adds the record's tags to the call's tag set, which the context carries
// and every log record written through it shows.
void InjectTags(const RequestInfo& info, log::Tags& tags) {
  for (auto& [key, value] : info.Tags()) tags.Set(key, std::move(value));
}

// The context of a call with its record and tag set.
Context Store(const Context& ctx, const std::shared_ptr<RequestInfo>& info, const std::shared_ptr<log::Tags>& tags) {
  // Tags go into the shared set here, and RequestInfoStream puts more into the same set later
  // without building a new context.
  InjectTags(*info, *tags);
  return log::ContextWithTags(ContextWithRequestInfo(ctx, info), tags);
}

// Adds one to the counter of the label combination for this call. The code label comes from err,
// so this has to run after the handler; an empty err stands for success.
void ReportPrometheusMetrics(const RequestInfo& info, const Error& err) {
  Metrics& metrics = GetMetrics();
  const auto [service, method] = info.ExtractServiceAndMethodName();
  // The results are read by position below: caller[0] is the client name, caller[1] the call site,
  // caller[2] the auth version and caller[3] the deadline type. Changing this order means changing
  // those indexes.
  auto caller = metrics.caller_labels.Limit({info.ClientName(), info.call_site(), info.auth_version(),
                                             info.deadline_type()});
  metrics.requests
      .Add({{"client_name", caller[0]},
            {"grpc_service", service},
            {"grpc_method", method},
            {"call_site", caller[1]},
            {"auth_version", caller[2]},
            {"grpc_code", codes::Name(structerr::GRPCCode(err))},
            {"deadline_type", caller[3]},
            {"method_operation", info.method_operation()},
            {"method_scope", info.method_scope()}})
      .Increment();
}

// Completes the record from the first message the handler receives.
class RequestInfoStream final : public rpc::WrappedServerStream {
 public:
  RequestInfoStream(rpc::ServerStream& inner, std::shared_ptr<RequestInfo> info, std::shared_ptr<log::Tags> tags,
                    Context ctx)
      : WrappedServerStream(inner, std::move(ctx)), info_(std::move(info)), tags_(std::move(tags)) {}

  Error RecvMsg(google::protobuf::Message& msg) override {
    // The receive comes first because it fills msg, which the extraction then reads.
    Error err = WrappedServerStream::RecvMsg(msg);
    // Only the first receive completes the record, whether or not it succeeded; later messages of
    // the stream leave record and tags alone.
    if (!received_) {
      received_ = true;
      info_->ExtractRequestInfo(msg);
      InjectTags(*info_, *tags_);
    }
    return err;
  }

  Error RecvFrame(grpc::ByteBuffer& frame) override {
    // A frame is no message to read the record from; the first receive is
    // over all the same.
    received_ = true;
    return WrappedServerStream::RecvFrame(frame);
  }

 private:
  std::shared_ptr<RequestInfo> info_;
  std::shared_ptr<log::Tags> tags_;
  bool received_ = false;
};

// One flag set alone names its direction. Both set, or neither, gives "bidi_stream".
std::string StreamRPCType(const rpc::MethodInfo& info) {
  if (info.client_stream && !info.server_stream) return "client_stream";
  if (info.server_stream && !info.client_stream) return "server_stream";
  return "bidi_stream";
}

}  // namespace

rpc::UnaryServerInterceptor UnaryInterceptor() {
  return [](const Context& ctx, const google::protobuf::Message& req, const rpc::MethodInfo& method,
            const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    auto tags = std::make_shared<log::Tags>();
    auto info = std::make_shared<RequestInfo>(RequestInfo::New(ctx, method.full_method, "unary"));
    // The whole request is at hand, so the record is completed before Store turns it into tags and
    // the handler starts with the full set.
    info->ExtractRequestInfo(req);
    Result<rpc::MessagePtr> resp = next(Store(ctx, info, tags), req);
    // An exception that leaves next skips this line, so a crash is counted only when crash
    // recovery runs inside this interceptor and turns it into an error.
    ReportPrometheusMetrics(*info, resp ? Error() : resp.error());
    return resp;
  };
}

rpc::StreamServerInterceptor StreamInterceptor() {
  return [](rpc::ServerStream& stream, const rpc::MethodInfo& method, const rpc::StreamHandler& next) {
    auto tags = std::make_shared<log::Tags>();
    auto info = std::make_shared<RequestInfo>(RequestInfo::New(stream.context(), method.full_method,
                                                               StreamRPCType(method)));
    // The wrapper shares info and tags with the context built by Store. At this point the tags
    // hold just what context and metadata gave; the request's part follows with the first RecvMsg.
    // The wrapper lives on this stack frame, so the handler must not keep it after next returns.
    RequestInfoStream wrapped(stream, info, tags, Store(stream.context(), info, tags));
    const Error err = next(wrapped);
    ReportPrometheusMetrics(*info, err);
    return err;
  };
}

}  // namespace ostrel::requestinfohandler
