// Tokens that RPCs between the system's programs carry when a shared secret
// is configured.
//
// A token proves knowledge of the secret without sending it: it is
// "v2.<hex HMAC-SHA256 of ts under the secret>.<ts>", ts being the Unix time
// in decimal seconds when it was made, and is accepted within 30 seconds
// either side of the server's clock. It travels in the metadata key
// "authorization" as "Bearer <token>".
//
// Thread safety: every function may be called from any thread; the
// credentials are immutable.
#ifndef OSTREL_AUTH_AUTH_H_
#define OSTREL_AUTH_AUTH_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/client.h"

namespace ostrel::auth {

// How far a token's time may lie from the server's, either way.
inline constexpr std::chrono::seconds kTokenValidityDuration{30};

// A token taken apart.
struct AuthInfo {
  std::string Version;        // the text before the first "."
  std::string SignedMessage;  // the bytes of the hexadecimal middle part
  std::string Message;        // the text after the second ".": the time as sent
};

// The AuthInfo of the call's "authorization" metadata: its first value must
// be "bearer" (in any case), a space and a token of exactly three
// dot-separated parts whose middle part is hexadecimal.
Result<AuthInfo> ExtractAuthInfo(const Context& ctx);

// Checks the call's token against the secret at target_time (the server's
// clock). Unauthenticated "secret must not be empty" or "authentication
// required" (any missing or malformed header); PermissionDenied
// "permission denied: <reason>" for a token that does not prove the secret
// or lies outside the window.
Error CheckToken(const Context& ctx, std::string_view secret, std::chrono::system_clock::time_point target_time);

// The token for secret made at the given Unix time.
std::string V2Token(std::string_view secret, int64_t unix_seconds);

// Credentials that put a token made at call time on every outgoing call.
// They are sent over plaintext transports too.
std::shared_ptr<const rpc::PerRPCCredentials> RPCCredentialsV2(std::string shared_secret);

}  // namespace ostrel::auth

#endif  // OSTREL_AUTH_AUTH_H_
