// The hook's side of the side connection of the pack-objects hook: a Unix
// socket in a fresh private directory that the server connects back to,
// named to the server in the call's metadata.
//
// Thread safety: Wait and Close may be called from any thread; the callback
// runs on the waiter's own task.
#ifndef OSTREL_INTERNAL_OSTREL_HOOK_SIDECHANNEL_H_
#define OSTREL_INTERNAL_OSTREL_HOOK_SIDECHANNEL_H_

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/gitcmd/hooks_payload.h"
#include "internal/stream/stream.h"

namespace ostrel::hook {

// The metadata key that names the socket to the server.
inline constexpr char kSidechannelMetadataKey[] = "ostrel-sidechannel-socket";
// The last element of every side-connection socket's path.
inline constexpr char kSidechannelSocketName[] = "sidechannel";

class SidechannelWaiter {
 public:
  struct state;
  explicit SidechannelWaiter(std::shared_ptr<state> s) : s_(std::move(s)) {}
  SidechannelWaiter(SidechannelWaiter&&) = default;

  // The waiting task's result; blocks until it has reported.
  Error Wait();
  // Stops listening, removes the socket's directory and takes the waiting
  // task's result (waiting for it). A later call touches no descriptor and
  // reports the listener as closed already.
  Error Close();

 private:
  std::shared_ptr<state> s_;
};

using SidechannelCallback = std::function<Error(std::shared_ptr<stream::SocketConn> conn)>;

// Listens on "<dir>/sidechannel", dir a fresh directory of mode 0700 in
// "chan.d" of the payload's runtime directory (made with mode 0700 when
// missing; it must be a directory of this process's user, not a link), or
// in the system's temporary directory ("ostrel*") without a runtime
// directory. One task accepts one connection from a peer of this process's
// user (others are refused), removes the directory and runs callback on it.
// The context returned carries the socket path in its outgoing metadata.
Result<std::pair<Context, SidechannelWaiter>> SetupSidechannel(const Context& ctx, const gitcmd::HooksPayload& payload,
                                                               SidechannelCallback callback);

}  // namespace ostrel::hook

#endif  // OSTREL_INTERNAL_OSTREL_HOOK_SIDECHANNEL_H_
