/*
 * Decides per call, from the repository the request names, whether the handler gets a cache of its
 * own, and ends that cache once the handler is done. Both unary and stream look up the method,
 * find the target repository, call buildCache, register the result, prepare it, run the handler
 * and commit; where no cache comes about, the handler runs without one. Stream calls must receive
 * a message to learn the repository, so the handler gets a peeked stream that replays it. Hook
 * calls build nothing: hookContext finds the cache of the spawning RPC in the mutex-guarded
 * registry that unary and stream fill.
 */
#include "internal/grpc/middleware/mvcc/cache.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "internal/git/gitcmd/execution_environment.h"
#include "internal/git/gitcmd/hooks_payload.h"
#include "internal/git/reference_backend.h"
#include "internal/git/repository_format.h"
#include "internal/grpc/middleware/peeked_stream.h"
#include "internal/log/custom_fields.h"
#include "internal/structerr/structerr.h"

namespace ostrel::middleware::mvcc {
namespace {

namespace mvcc = ::ostrel::mvcc;

// Methods that never get a cache.
constexpr std::string_view cacheBypassMethods[] = {"/ostrel.RepositoryService/RemoveRepository"};

// Compares whole names, so a method is bypassed when its full path, leading slash included, is in
// the list.
bool contains(std::span<const std::string_view> methods, std::string_view full_method) {
  return std::ranges::find(methods, full_method) != methods.end();
}

// The environment a hook request carries, when its type has one.
std::optional<std::vector<std::string>> environmentVariables(const google::protobuf::Message& m) {
  // The request is known here just as a Message, so the field is found by name through its
  // descriptor.
  const google::protobuf::FieldDescriptor* field = m.GetDescriptor()->FindFieldByName("environment_variables");
  // GetRepeatedString may be called on a repeated string field only; protobuf treats other uses as
  // fatal. A field of another shape therefore counts as no environment.
  if (field == nullptr || !field->is_repeated() || field->type() != google::protobuf::FieldDescriptor::TYPE_STRING) {
    return std::nullopt;
  }
  const google::protobuf::Reflection* reflection = m.GetReflection();
  std::vector<std::string> env;
  for (int i = 0; i < reflection->FieldSize(m, field); i++) env.push_back(reflection->GetRepeatedString(m, field, i));
  // A field that is present but empty gives an empty vector, not nullopt, so hookContext still
  // tries to decode a payload from it.
  return env;
}

// Sets the cache, its ID and the backend mark together, so code below the handler doesn't meet one
// without the others.
Context withCache(const Context& ctx, std::shared_ptr<mvcc::Cache> cache, mvcc::CacheID id) {
  return gitcmd::ContextWithReferenceBackend(mvcc::ContextWithRegisteredCache(ctx, std::move(cache), id),
                                             git::ReferenceBackendMVCC);
}

// Unregisters and cleans a cache up on every way out.
class cacheGuard {
 public:
  // Holds its own reference, so the cache object still exists in the destructor after the registry
  // entry is gone.
  cacheGuard(std::shared_ptr<mvcc::LocalCache> cache, std::function<void()> unregister)
      : cache_(std::move(cache)), unregister_(std::move(unregister)) {}
  // Unregisters first, so a hook that asks for the ID from now on gets nullptr and not a cache
  // that is being cleaned up.
  ~cacheGuard() {
    unregister_();
    cache_->Cleanup();
  }
  // A copy would unregister and clean up a second time.
  cacheGuard(const cacheGuard&) = delete;
  cacheGuard& operator=(const cacheGuard&) = delete;

 private:
  std::shared_ptr<mvcc::LocalCache> cache_;
  std::function<void()> unregister_;
};

}  // namespace

// The returned function captures this, so it must not outlive the registry. Here cacheGuard runs
// it before the intercepted call ends.
std::pair<mvcc::CacheID, std::function<void()>> cacheRegistry::add(std::shared_ptr<mvcc::Cache> cache,
                                                                    std::string storage_name,
                                                                    std::string relative_path) {
  // The counter is atomic, so the number is drawn outside the lock. Numbers go up and an erased
  // one isn't handed out again, so a hook that outlives its RPC can't reach the cache of a later
  // one.
  const mvcc::CacheID id = ++lastID;
  {
    std::lock_guard lock(mu);
    // The path is stored as a RelativePathKey, and get builds the same key before it compares.
    caches[id] = registeredCache{std::move(cache), std::move(storage_name), storages::RelativePathKey(relative_path)};
  }
  return {id, [this, id] {
            std::lock_guard lock(mu);
            caches.erase(id);
          }};
}

std::shared_ptr<mvcc::Cache> cacheRegistry::get(mvcc::CacheID id, std::string_view storage_name,
                                                std::string_view relative_path) {
  std::lock_guard lock(mu);
  auto it = caches.find(id);
  // The ID comes from the hook's payload, so it must fit the repository too. If 7 is registered
  // for "default" and "mvcc.git", asking for 7 with "other.git" gives nullptr, just like an
  // unknown ID.
  if (it == caches.end() || it->second.storageName != storage_name || it->second.relativePath != storages::RelativePathKey(relative_path)) {
    return nullptr;
  }
  // The copy is made under the lock, so the caller keeps the cache object alive even if the entry
  // is erased right after.
  return it->second.cache;
}

size_t cacheRegistry::size() {
  std::lock_guard lock(mu);
  return caches.size();
}

// The slash after the service name keeps longer names out: "/ostrel.HookServiceX/..." doesn't
// match.
bool isHookMethod(std::string_view full_method) { return full_method.starts_with("/ostrel.HookService/"); }

// Used just to keep the lookup warning quiet. A match runs without a cache, as other methods
// missing from the registry do on this path.
bool recognizedNonOstrelMethod(std::string_view full_method) {
  return full_method.find("grpc.health.v1.Health") != std::string_view::npos;
}

Error mapCommitError(const Error& err) {
  // No error at all isn't a conflict either and comes back as it is, so callers can pass the
  // result of Commit straight in.
  if (!Is(err, mvcc::ErrManifestPointerConflict)) return err;
  // Wrapping with %w keeps the cause in the chain, so Is still finds ErrManifestPointerConflict in
  // the result.
  return structerr::NewAborted("mvcc: %w", err).WithMetadata("mvcc_conflict_kind", "cas_exhausted");
}

std::shared_ptr<CacheInterceptor> NewCacheInterceptor(std::shared_ptr<mvcc::CacheFactory> factory,
                                                      const protoregistry::Registry& registry,
                                                      std::shared_ptr<const storages::Locator> locator,
                                                      log::Logger logger) {
  // The constructor is private and std::make_shared can't reach it, hence the plain new in this
  // friend. A shared_ptr has to own the object, because the interceptor getters call
  // shared_from_this.
  return std::shared_ptr<CacheInterceptor>(
      new CacheInterceptor(std::move(factory), registry, std::move(locator), std::move(logger)));
}

// A repository that can't be located, or whose backend can't be detected, counts as not "mvcc".
// The handler then runs and deals with it itself.
bool CacheInterceptor::isMvccReferenceBackend(const Context& ctx, const ::ostrel::Repository& repo) {
  const storages::RepositoryMessage message(repo);
  Result<std::string> path = locator->GetRepoPath(ctx, &message);
  if (!path) return false;
  Result<git::ReferenceBackend> backend = git::DetectReferenceBackend(ctx, *path);
  return backend && backend->Name == git::ReferenceBackendMVCC.Name;
}

std::shared_ptr<mvcc::LocalCache> CacheInterceptor::buildCache(const Context& ctx, const ::ostrel::Repository& repo,
                                                               protoregistry::OpType op) {
  if (!isMvccReferenceBackend(ctx, repo)) return nullptr;
  // Recorded before the cache is built, so the field says that the repository uses the backend,
  // whatever NewCache returns. A context without custom fields is skipped.
  if (log::CustomFields* fields = log::CustomFieldsFromContext(ctx)) fields->RecordMetadata("mvcc.used", true);
  Result<std::shared_ptr<mvcc::LocalCache>> cache =
      cacheFactory->NewCache(ctx, repo.storage_name(), repo.relative_path(), op == protoregistry::OpAccessor);
  return cache ? *cache : nullptr;
}

Result<rpc::MessagePtr> CacheInterceptor::unary(const Context& ctx, const google::protobuf::Message& req,
                                                const rpc::MethodInfo& info, const rpc::UnaryHandler& next) {
  Result<protoregistry::MethodInfo> method = registry.LookupMethod(info.full_method);
  if (!method) {
    if (!recognizedNonOstrelMethod(info.full_method)) {
      logger.WithError(method.error()).WarnContext(ctx, "mvcc unary interceptor: unable to lookup method");
    }
    return next(ctx, req);
  }
  // Checked before the repository is looked at, so no backend detection and no preparation runs on
  // one that is about to be removed.
  if (contains(cacheBypassMethods, info.full_method)) return next(ctx, req);
  // The target repository is only read.
  Result<Repository*> target = method->TargetRepo(const_cast<google::protobuf::Message&>(req));
  if (!target) return next(ctx, req);
  std::shared_ptr<mvcc::LocalCache> cache = buildCache(ctx, **target, method->Operation);
  if (!cache) return next(ctx, req);

  auto [id, unregister] = caches.add(cache, (*target)->storage_name(), (*target)->relative_path());
  // Created directly after the registration, so an exception from Prepare onwards also ends the
  // cache.
  cacheGuard guard(cache, unregister);
  cache->Prepare(ctx);
  const Context cache_ctx = withCache(ctx, cache, id);
  Result<rpc::MessagePtr> resp = next(cache_ctx, req);
  // Leaves before Commit, so nothing a failed handler wrote is published.
  if (!resp) return resp;
  // The response is held until Commit succeeds, so a writer isn't told of success when its version
  // lost the race.
  if (Error err = cache->Commit(cache_ctx)) return std::unexpected(mapCommitError(err));
  return resp;
}

Error CacheInterceptor::stream(rpc::ServerStream& stream, const rpc::MethodInfo& info, const rpc::StreamHandler& next) {
  Result<protoregistry::MethodInfo> method = registry.LookupMethod(info.full_method);
  if (!method) {
    if (!recognizedNonOstrelMethod(info.full_method)) {
      logger.WithError(method.error())
          .WarnContext(stream.context(), "mvcc stream interceptor: unable to lookup method");
    }
    return next(stream);
  }
  if (contains(cacheBypassMethods, info.full_method)) return next(stream);

  rpc::MessagePtr first = method->NewRequest();
  // The handler still runs when the first receive fails. The peeked stream gives it that error as
  // its own first receive, so it answers in its own way.
  if (Error err = stream.RecvMsg(*first)) {
    return next(*NewPeekedStream(stream.context(), nullptr, err, stream));
  }
  Result<Repository*> target = method->TargetRepo(*first);
  std::shared_ptr<mvcc::LocalCache> cache =
      target ? buildCache(stream.context(), **target, method->Operation) : nullptr;
  // The first message is already off the stream and must be handed back here, or the handler would
  // miss it.
  if (!cache) return next(*NewPeekedStream(stream.context(), std::move(first), nullptr, stream));

  // The names are read from target now, since it points into first, which is given away below.
  auto [id, unregister] = caches.add(cache, (*target)->storage_name(), (*target)->relative_path());
  cacheGuard guard(cache, unregister);
  cache->Prepare(stream.context());
  const Context cache_ctx = withCache(stream.context(), cache, id);
  // The peeked stream carries cache_ctx, which is how the handler's stream.context() comes to hold
  // the cache.
  if (Error err = next(*NewPeekedStream(cache_ctx, std::move(first), nullptr, stream))) return err;
  return mapCommitError(cache->Commit(cache_ctx));
}

Result<Context> CacheInterceptor::hookContext(const Context& ctx, google::protobuf::Message& request,
                                              const protoregistry::MethodInfo& info) {
  Result<Repository*> target = info.TargetRepo(request);
  if (!target) return ctx;
  if (std::optional<std::vector<std::string>> env = environmentVariables(request)) {
    Result<gitcmd::HooksPayload> payload = gitcmd::HooksPayloadFromEnv(*env);
    // An undecodable payload doesn't fail the hook; it goes on to the backend check below as if it
    // named no cache.
    if (!payload) {
      logger.WithError(payload.error()).DebugContext(ctx, "mvcc hook interceptor: no hooks payload");
    } else if (payload->MVCCCacheID != 0) {
      if (std::shared_ptr<mvcc::Cache> cache =
              caches.get(payload->MVCCCacheID, (*target)->storage_name(), (*target)->relative_path())) {
        return withCache(ctx, std::move(cache), payload->MVCCCacheID);
      }
      // Refused instead of run without a cache, where the hook would not see the version its Git
      // process works on.
      return std::unexpected(structerr::NewFailedPrecondition("mvcc: cache of the spawning RPC not found")
                                 .WithMetadata("mvcc_cache_id", payload->MVCCCacheID)
                                 .WithMetadata("storage_name", (*target)->storage_name())
                                 .WithMetadata("relative_path", (*target)->relative_path()));
    }
  }
  // Reached when the request has no environment, its payload can't be decoded or the cache ID is
  // 0.
  if (isMvccReferenceBackend(ctx, **target)) return gitcmd::ContextWithReferenceBackend(ctx, git::ReferenceBackendMVCC);
  return ctx;
}

Result<rpc::MessagePtr> CacheInterceptor::internalUnary(const Context& ctx, const google::protobuf::Message& req,
                                                        const rpc::MethodInfo& info, const rpc::UnaryHandler& next) {
  if (!isHookMethod(info.full_method)) return unary(ctx, req, info, next);
  Result<protoregistry::MethodInfo> method = registry.LookupMethod(info.full_method);
  // Unlike unary, which passes an unknown method on, a hook method missing from the registry ends
  // the call.
  if (!method) return std::unexpected(structerr::NewInternal("mvcc: lookup hook method: %w", method.error()));
  // The target repository is only read.
  Result<Context> hook_ctx = hookContext(ctx, const_cast<google::protobuf::Message&>(req), *method);
  if (!hook_ctx) return std::unexpected(hook_ctx.error());
  // No guard and no Commit here: the cache belongs to the spawning RPC, which commits and cleans
  // it up after its own handler.
  return next(*hook_ctx, req);
}

Error CacheInterceptor::internalStream(rpc::ServerStream& stream, const rpc::MethodInfo& info,
                                       const rpc::StreamHandler& next) {
  // The parameter hides the member function of the same name, hence the explicit this.
  if (!isHookMethod(info.full_method)) return this->stream(stream, info, next);
  Result<protoregistry::MethodInfo> method = registry.LookupMethod(info.full_method);
  if (!method) return structerr::NewInternal("mvcc: lookup hook method: %w", method.error());
  rpc::MessagePtr first = method->NewRequest();
  if (Error err = stream.RecvMsg(*first)) {
    return next(*NewPeekedStream(stream.context(), nullptr, err, stream));
  }
  Result<Context> hook_ctx = hookContext(stream.context(), *first, *method);
  if (!hook_ctx) return hook_ctx.error();
  return next(*NewPeekedStream(*hook_ctx, std::move(first), nullptr, stream));
}

rpc::UnaryServerInterceptor CacheInterceptor::UnaryInterceptor() {
  // The lambda owns a reference, so the interceptor and its registry live as long as a server
  // keeps the function.
  return [self = shared_from_this()](const Context& ctx, const google::protobuf::Message& req,
                                     const rpc::MethodInfo& info, const rpc::UnaryHandler& next) {
    return self->unary(ctx, req, info, next);
  };
}

rpc::StreamServerInterceptor CacheInterceptor::StreamInterceptor() {
  return [self = shared_from_this()](rpc::ServerStream& stream, const rpc::MethodInfo& info,
                                     const rpc::StreamHandler& next) { return self->stream(stream, info, next); };
}

rpc::UnaryServerInterceptor CacheInterceptor::InternalUnaryInterceptor() {
  return [self = shared_from_this()](const Context& ctx, const google::protobuf::Message& req,
                                     const rpc::MethodInfo& info, const rpc::UnaryHandler& next) {
    return self->internalUnary(ctx, req, info, next);
  };
}

rpc::StreamServerInterceptor CacheInterceptor::InternalStreamInterceptor() {
  return [self = shared_from_this()](rpc::ServerStream& stream, const rpc::MethodInfo& info,
                                     const rpc::StreamHandler& next) {
    return self->internalStream(stream, info, next);
  };
}

}  // namespace ostrel::middleware::mvcc
