/*
 * Completes the caller's options with tracing, correlation and credentials, then opens the
 * connection through client::New.
 */
#include "internal/cli/dial.h"

#include <auth/auth.h>

#include "internal/grpc/client/dial.h"
#include "internal/tracing/stats.h"

namespace ostrel::cli {

Result<std::shared_ptr<rpc::ClientConn>> Dial(const Context& ctx, const std::string& address, const std::string& token,
                                              Duration timeout, std::vector<rpc::DialOption> opts) {
  auto [dial_ctx, cancel] = WithTimeout(ctx, timeout);
  const tracing::ClientStatsHandler stats = tracing::NewGRPCClientStatsHandler();
  opts.push_back(rpc::WithChainUnaryInterceptor(stats.unary));
  opts.push_back(rpc::WithChainStreamInterceptor(stats.stream));
  opts.push_back(client::UnaryInterceptor());
  opts.push_back(client::StreamInterceptor());
  // With an empty token no credentials are attached, and calls go out without one.
  if (!token.empty()) opts.push_back(rpc::WithPerRPCCredentials(auth::RPCCredentialsV2(token)));
  auto conn = client::New(dial_ctx, address, {client::WithGrpcOptions(std::move(opts))});
  // Reached on success and failure alike, to release the timer. The limit covers New only, not
  // later calls on the connection.
  cancel();
  return conn;
}

}  // namespace ostrel::cli
