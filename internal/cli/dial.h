// How the administrative subcommands connect to a server: the running router
// or one of its nodes.
//
// Thread safety: Dial may be called from any thread.
#ifndef OSTREL_INTERNAL_CLI_DIAL_H_
#define OSTREL_INTERNAL_CLI_DIAL_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/client.h"

namespace ostrel::cli {

// A connection to address (any form client::New knows) within timeout:
// opts, then outgoing-call tracing, the correlation interceptors and, when
// token is not empty, the version-2 token on every call. New's error is
// returned unchanged.
Result<std::shared_ptr<rpc::ClientConn>> Dial(const Context& ctx, const std::string& address, const std::string& token,
                                              Duration timeout, std::vector<rpc::DialOption> opts = {});

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_DIAL_H_
