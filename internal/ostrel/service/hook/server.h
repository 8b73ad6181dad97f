// The hook service: the server's end of the Git hooks that Git, run by the
// server, invokes through the hook executable. The handlers do no hook
// work themselves: they check the request, turn the call's stream into the
// hook's standard input and two output writers, hand them to the hook
// manager and translate its result into the hook's exit status or an RPC
// error. SignalPostReceiveReady is the router's: it releases a post-receive
// hook that waits for the router's signal.
//
// Streaming hooks: the first request is the header (repository,
// environment, push options, state) and its stdin is never read; the
// hook's standard input is the stdin of the requests after it, received
// one at a time as the manager reads, never collected here. Output goes out
// while the hook runs, in responses of at most 131,072 bytes each carrying
// stdout or stderr; standard output and standard error share one send lock,
// so that output copied by separate tasks never overlaps.
//
// PackObjectsHookWithSidechannel (pack_objects.h) serves fetches: it runs
// Git's pack-objects through the pack-objects stream cache and limiter and
// talks to the hook executable over a side channel of its own, not over the
// call's stream.
//
// Where calls are served: hook calls name router transactions and hand
// environments to custom hooks, so every method but SignalPostReceiveReady
// answers PermissionDenied unless the call arrived on the internal socket,
// before the handler runs; SignalPostReceiveReady answers only calls that
// arrived over a backchannel connection.
//
// Thread safety: one record per RPC server, read-only after construction
// and shared by every call on that server.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_HOOK_SERVER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_HOOK_SERVER_H_

#include <memory>
#include <string>

#include "hook.ostrel.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/grpc/rpc/service.h"
#include "internal/limiter/limiter.h"
#include "internal/log/logger.h"
#include "internal/ostrel/hook/manager.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/ostrel/service/hook/pack_objects.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/streamcache/streamcache.h"

namespace ostrel::service::hook {

class server final : public HookServiceServer {
 public:
  server(log::Logger logger, std::shared_ptr<::ostrel::hook::Manager> manager,
         std::shared_ptr<const storages::Locator> locator,
         std::shared_ptr<::ostrel::hook::PostReceiveRegistry> postReceiveRegistry)
      : logger(std::move(logger)),
        manager(std::move(manager)),
        locator(std::move(locator)),
        postReceiveRegistry(std::move(postReceiveRegistry)) {}

  // What the pack-objects hook uses besides the above. A null cache runs
  // every request as the disabled cache does; a null limiter limits
  // nothing.
  struct PackObjectsDeps {
    std::shared_ptr<gitcmd::CommandFactory> gitCmdFactory;
    std::shared_ptr<streamcache::Cache> packObjectsCache;
    std::shared_ptr<limiter::Limiter> packObjectsLimiter;
    // Ends when the server shuts down, cancelling running pack-objects.
    Context shutdownCtx;
    // Produces the pack data; runPackObjects unless a test replaces it.
    RunPackObjectsFn runPackObjectsFn;
  };
  server(log::Logger logger, std::shared_ptr<::ostrel::hook::Manager> manager,
         std::shared_ptr<const storages::Locator> locator,
         std::shared_ptr<::ostrel::hook::PostReceiveRegistry> postReceiveRegistry, PackObjectsDeps packObjects);

  Error PreReceiveHook(rpc::ServerReaderWriter<PreReceiveHookRequest, PreReceiveHookResponse>& stream) override;
  Error PostReceiveHook(rpc::ServerReaderWriter<PostReceiveHookRequest, PostReceiveHookResponse>& stream) override;
  Error ReceiveReportHook(
      rpc::ServerReaderWriter<ReceiveReportHookRequest, ReceiveReportHookResponse>& stream) override;
  Error UpdateHook(const UpdateHookRequest& request, rpc::ServerWriter<UpdateHookResponse>& stream) override;
  Error ReferenceTransactionHook(
      rpc::ServerReaderWriter<ReferenceTransactionHookRequest, ReferenceTransactionHookResponse>& stream) override;
  Result<SignalPostReceiveReadyResponse> SignalPostReceiveReady(const Context& ctx,
                                                                const SignalPostReceiveReadyRequest& request) override;
  Result<PackObjectsHookWithSidechannelResponse> PackObjectsHookWithSidechannel(
      const Context& ctx, const PackObjectsHookWithSidechannelRequest& request) override;

 private:
  log::Logger logger;
  std::shared_ptr<::ostrel::hook::Manager> manager;
  std::shared_ptr<const storages::Locator> locator;
  // May be absent: SignalPostReceiveReady then has no effect.
  std::shared_ptr<::ostrel::hook::PostReceiveRegistry> postReceiveRegistry;

  // The pack-objects hook (pack_objects.cc).
  Error packObjectsHook(const Context& ctx, const PackObjectsHookWithSidechannelRequest& request,
                        const packObjectsArgs& args, Reader& input, Writer& output);
  Error runPackObjects(const Context& ctx, Writer& w, const PackObjectsHookWithSidechannelRequest& request,
                       const packObjectsArgs& args, std::shared_ptr<bufferedInput> input, const std::string& key);
  Error runPackObjectsLimited(const Context& ctx, Writer& w, const std::string& limitKey,
                              const PackObjectsHookWithSidechannelRequest& request, const packObjectsArgs& args,
                              std::shared_ptr<bufferedInput> input, const std::string& key);

  std::shared_ptr<gitcmd::CommandFactory> gitCmdFactory;
  std::shared_ptr<streamcache::Cache> packObjectsCache = streamcache::NewNullCache();
  std::shared_ptr<limiter::Limiter> packObjectsLimiter;
  Context shutdownCtx;
  RunPackObjectsFn runPackObjectsFn = &::ostrel::service::hook::runPackObjects;
};

// Registers a new record over deps on registrar; internalSocket tells
// whether registrar serves the internal socket.
void RegisterHookService(rpc::ServiceRegistrar& registrar, const Dependencies& deps, bool internalSocket);

}  // namespace ostrel::service::hook

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_HOOK_SERVER_H_
