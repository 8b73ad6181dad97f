// The pack-objects hook: the server runs or reuses pack-objects and sends
// the pack back over a side connection to a socket of this process.
#include <unistd.h>

#include "cmd/ostrel-hooks/hooks.h"
#include "internal/base/format.h"
#include "internal/ostrel/hook/sidechannel.h"
#include "internal/stream/stream.h"

namespace ostrel::hooks {

Error packObjectsHook(const Context& ctx, const gitcmd::HooksPayload& payload, const HookServiceClient& client,
                      const std::vector<std::string>& args) {
  // The handler copies between the side connection and Git's standard streams, so the pack does
  // not travel in the reply to the call below.
  auto setup = hook::SetupSidechannel(ctx, payload, [](std::shared_ptr<stream::SocketConn> conn) {
    return stream::ProxyPktLine(conn, std::make_shared<FdReader>(STDIN_FILENO), std::make_shared<FdWriter>(STDOUT_FILENO),
                                std::make_shared<FdWriter>(STDERR_FILENO), true);
  });
  if (!setup) return newHookError(1, Errorf("RPC failed: SetupSidechannel: %w", setup.error()));
  auto& [callCtx, waiter] = *setup;
  bool closed = false;
  // Covers the returns before the explicit Close, such as a failed call. It is declared after
  // setup, whose waiter it refers to, and so is destroyed first.
  struct closeOnReturn {
    hook::SidechannelWaiter& w;
    bool& closed;
    ~closeOnReturn() {
      if (!closed) (void)w.Close();
    }
  } guard{waiter, closed};

  PackObjectsHookWithSidechannelRequest req;
  *req.mutable_repository() = payload.Repo;
  for (const std::string& e : environ()) req.add_environment_variables(e);
  for (const std::string& a : args) req.add_args(a);
  if (payload.UserDetails) {
    req.set_wx_id(payload.UserDetails->UserID);
    req.set_wx_username(payload.UserDetails->Username);
    req.set_git_protocol(payload.UserDetails->Protocol);
    req.set_remote_ip(payload.UserDetails->RemoteIP);
  }
  if (auto resp = client.PackObjectsHookWithSidechannel(callCtx, req); !resp) return wrapGRPCError(resp.error());
  // A successful reply is not the end: Wait reports how the transfer over the side connection
  // went, so it comes before success is returned.
  if (Error err = waiter.Wait()) return newHookError(1, Errorf("RPC failed: %w", err));
  // Set before Close, so that a failing Close is reported once and not repeated by the guard.
  closed = true;
  if (Error err = waiter.Close()) return newHookError(1, Errorf("RPC failed: closing sidechannel: %w", err));
  return Error();
}

}  // namespace ostrel::hooks
