// The error-tracking skip flag: the error-reporting interceptors put a fresh
// flag into each call's context, and code inside the call sets it when the
// call's error is not the server's own to report (the stream proxy, when it
// passes on the primary backend's error).
//
// Thread safety: the flag may be set and read from any thread of the call.
#ifndef OSTREL_INTERNAL_GRPC_MIDDLEWARE_SENTRYSKIP_SENTRYSKIP_H_
#define OSTREL_INTERNAL_GRPC_MIDDLEWARE_SENTRYSKIP_SENTRYSKIP_H_

#include "internal/base/context.h"

namespace ostrel::sentryskip {

// A context carrying a fresh flag, not set.
Context WithSkipFlag(const Context& ctx);
// Sets the flag ctx carries; nothing when it carries none.
void MarkToSkip(const Context& ctx);
// Whether the flag ctx carries is set; false when it carries none.
bool ShouldSkip(const Context& ctx);

}  // namespace ostrel::sentryskip

#endif  // OSTREL_INTERNAL_GRPC_MIDDLEWARE_SENTRYSKIP_SENTRYSKIP_H_
