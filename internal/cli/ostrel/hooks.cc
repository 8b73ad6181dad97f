/*
 * Client commands that act on one repository through the running server: one uploads a
 * custom-hooks archive, the other has the server generate a bundle. Both actions get storage,
 * address and token from setUp, connect through dial and close the connection when they return.
 * setRepoHooks sends one message naming the repository and then the archive in data messages, and
 * its result joins what went wrong on this side with what the server answered.
 */
#include "auth/auth.h"
#include "internal/base/defer.h"
#include "internal/cli/ostrel/serve.h"
#include "internal/cli/ostrel/subcommands.h"
#include "internal/grpc/client/dial.h"
#include "internal/log/logger.h"
#include "repository.ostrel.h"
#include "streamio/streamio.h"

namespace ostrel::cli {
namespace {

// How long `hooks set` and `bundle-uri` wait for the server's connection.
constexpr Duration kDialTimeout = 10 * kSecond;

// The repository a command works on, and how to reach its server.
struct targetRepository {
  std::string storage;
  std::string relativePath;
  std::string address;
  std::string token;
};

Result<targetRepository> resolveTarget(const Command& cmd, const config::Cfg& cfg) {
  targetRepository target;
  // An explicit --storage wins. Without it the configuration decides, but only when it has exactly
  // one storage, so the command does not pick one of several by itself.
  if (cmd.IsSet("storage")) {
    target.storage = cmd.String("storage");
  } else if (cfg.storage.size() == 1) {
    target.storage = cfg.storage.front().name;
  } else {
    return std::unexpected(NewError("multiple storages configured: use --storage to target storage explicitly"));
  }
  target.relativePath = cmd.String("repository");

  auto address = cfg.GetAddressWithScheme();
  if (!address) return std::unexpected(Errorf("get Ostrel address: %w", address.error()));
  target.address = std::move(*address);
  target.token = cfg.auth.GetToken();
  return target;
}

// The logger and configuration of `hooks set` and `bundle-uri`, and the
// repository they target.
Result<targetRepository> setUp(const Command& cmd) {
  (void)log::ConfigureCommand();
  auto cfg = loadConfig(cmd.String("config"));
  if (!cfg) return std::unexpected(Errorf("load config: %w", cfg.error()));
  return resolveTarget(cmd, *cfg);
}

}  // namespace

Result<std::shared_ptr<rpc::ClientConn>> dial(const Context& ctx, std::string_view address, std::string_view token,
                                              Duration timeout, std::vector<rpc::DialOption> opts) {
  auto [dial_ctx, cancel] = WithTimeout(ctx, timeout);
  DeferStack release;
  release.Push(cancel);

  opts.push_back(client::UnaryInterceptor());
  opts.push_back(client::StreamInterceptor());
  // An empty token adds no credentials at all, instead of credentials made from an empty string.
  if (!token.empty()) opts.push_back(rpc::WithPerRPCCredentials(auth::RPCCredentialsV2(std::string(token))));

  auto conn = client::New(dial_ctx, address, {client::WithGrpcOptions(std::move(opts))});
  if (!conn) return conn;
  // The connection is made on the dial context, so that the timeout bounds
  // the connecting; the calls run without it.
  if (Error err = (*conn)->Connect(dial_ctx)) {
    (*conn)->Close();
    return std::unexpected(Errorf("connect to %s: %w", address, err));
  }
  return conn;
}

Error setRepoHooks(const Context& ctx, const std::shared_ptr<rpc::ClientConn>& conn, Reader& input,
                   std::string_view storage, std::string_view relativePath) {
  auto stream = RepositoryServiceClient(conn).SetCustomHooks(ctx);
  if (!stream) return Errorf("create repository client: %w", stream.error());

  // The upload sits in a lambda so that a failed read or send leaves only the lambda: CloseAndRecv
  // below still runs and can add the server's reason, which a broken stream does not give by
  // itself.
  Error err = [&]() -> Error {
    // The repository travels in the first message without data; the messages after it carry data
    // and no repository.
    SetCustomHooksRequest first;
    first.mutable_repository()->set_storage_name(std::string(storage));
    first.mutable_repository()->set_relative_path(std::string(relativePath));
    if (Error send = stream->Send(first)) return send;

    streamio::Writer writer = streamio::NewWriter([&](std::string_view chunk) {
      SetCustomHooksRequest req;
      req.set_data(std::string(chunk));
      return stream->Send(req);
    });
    // Whole chunks as long as the input lasts: a pipe hands over less at a
    // time than one message may carry.
    std::string chunk(streamio::WriteBufferSize, '\0');
    // Each round fills the chunk until it is full or the input ends. Reads of 3 and 5 bytes
    // followed by the end of input give n = 8 and one Write of 8 bytes. An input that ends exactly
    // on a chunk boundary takes one more round, with n = 0.
    for (bool eof = false; !eof;) {
      size_t n = 0;
      while (n < chunk.size()) {
        auto read = input.Read(std::span(chunk).subspan(n));
        if (!read) {
          if (!Is(read.error(), ErrEOF)) return Errorf("copying hooks archive: %w", read.error());
          eof = true;
          break;
        }
        n += *read;
      }
      if (Error write = writer.Write(std::string_view(chunk).substr(0, n))) {
        return Errorf("copying hooks archive: %w", write);
      }
    }
    return Error();
  }();

  // The server's verdict on the archive arrives with the response.
  if (auto closed = stream->CloseAndRecv(); !closed) {
    // An earlier read or send error is kept beside the server's, so neither hides the other.
    err = Join(err, Errorf("closing hooks archive stream: %w", closed.error()));
  }
  return err;
}

Error setHooksAction(const Context& ctx, Command& cmd) {
  auto target = setUp(cmd);
  if (!target) return target.error();

  auto conn = dial(ctx, target->address, target->token, kDialTimeout, {});
  if (!conn) return Errorf("create connection: %w", conn.error());
  DeferStack release;
  // The lambda owns a copy of the connection pointer, so the connection is still there when the
  // release runs.
  release.Push([conn = *conn] { conn->Close(); });

  return setRepoHooks(ctx, *conn, cmd.In(), target->storage, target->relativePath);
}

Error bundleURIAction(const Context& ctx, Command& cmd) {
  auto target = setUp(cmd);
  if (!target) return target.error();

  auto conn = dial(ctx, target->address, target->token, kDialTimeout, {});
  if (!conn) return Errorf("connect to Ostrel: %w", conn.error());
  DeferStack release;
  release.Push([conn = *conn] { conn->Close(); });

  GenerateBundleURIRequest req;
  req.mutable_repository()->set_storage_name(target->storage);
  req.mutable_repository()->set_relative_path(target->relativePath);
  // Runs on ctx and not on a context with the dial timeout, so generating may take longer than
  // connecting was allowed to. The response's content is dropped; only an error is reported.
  if (auto resp = RepositoryServiceClient(*conn).GenerateBundleURI(ctx, req); !resp) return resp.error();
  return Error();
}

}  // namespace ostrel::cli
