// What the tests of the server's services run against: a server in the
// test's process with every service registered as the server registers
// them, over one storage "default" in a temporary directory and real
// components (the packed Git builds, the object reader cache, the
// repository locator, the hook manager and the reference updater with
// hooks over a fake of the platform's internal API that allows every
// change), behind the server's authentication (no token set),
// listening on a Unix socket (or served by the server factory's servers as
// the running server serves them, for the calls whose hooks call back);
// and the helpers those tests share to make repositories, run the packed
// Git and read answers.
//
// A test picks its Git build per call: Ctx("master") sends the feature flag
// of the newer packed build, Ctx("prev") the default.
#ifndef OSTREL_INTERNAL_TESTHELPER_SERVICE_SERVICE_H_
#define OSTREL_INTERNAL_TESTHELPER_SERVICE_SERVICE_H_

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/command.h"
#include "internal/grpc/rpc/client.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/server/server_factory.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/gitrun.h"
#include "internal/testhelper/rpc.h"
#include "internal/wendex/wendextest/fake.h"
#include "shared.pb.h"

namespace ostrel::testhelper {

codes::Code CodeOf(const Error& err);
std::string MessageOf(const Error& err);

// The one detail of type D that err's status carries, or null.
template <typename D>
std::shared_ptr<const D> DetailOf(const Error& err) {
  for (const auto& detail : status::Convert(err).Details()) {
    if (auto d = std::dynamic_pointer_cast<const D>(detail)) return d;
  }
  return nullptr;
}

// Every response of a server stream, or the error that ended it.
template <typename Resp>
Result<std::vector<Resp>> Collect(Result<rpc::ClientReader<Resp>> stream) {
  if (!stream) return std::unexpected(stream.error());
  std::vector<Resp> out;
  for (;;) {
    Result<Resp> msg = stream->Recv();
    if (!msg) {
      if (Is(msg.error(), ErrEOF)) return out;
      return std::unexpected(msg.error());
    }
    out.push_back(std::move(*msg));
  }
}

// The outgoing context of a call with the Git build "prev" or "master".
Context BuildCtx(const std::string& build, const Context& parent = Context());

// The message naming relativePath in storage.
::ostrel::Repository RepoMessage(const std::string& relativePath, const std::string& storage = "default");

// Serves every service until destroyed; the test's failures (a component
// that cannot be made) are reported through GoogleTest. Not thread-safe to
// construct or destroy; the server it runs is.
class ServiceServer {
 public:
  // What serves the calls. kPlain: the RPC runtime behind the server's
  // authentication, on a socket of its own. kInternal: the server factory's
  // internal server (the running server's interceptor chain and
  // backchannel handshake) on the configuration's internal socket, where
  // the hooks that Git runs call back. kExternal: the factory's insecure
  // external server on a socket of its own, which Dial reaches, beside the
  // internal server of kInternal, since a client's call that runs hooks
  // reaches the server twice.
  enum class Serving { kPlain, kInternal, kExternal };

  struct Options {
    Serving serving = Serving::kPlain;
    // Errors without a code reach clients as Internal, and those of a
    // call's context with its code, as the server's interceptors map them
    // (else as the RPC runtime answers them: Unknown). The factory's
    // servers map errors in any case.
    bool mapErrors = false;
    // Programs linked into the configuration's binary directory under a
    // name ({"ostrel-hooks", path}): the hooks and transports Git runs.
    std::vector<std::pair<std::string, std::string>> binaries;
    // Storages besides "default", each a directory of its name.
    std::vector<std::string> storages;
    // What the services and the repository factory log to.
    log::Logger logger;
    // Changes the configuration before any component is made from it.
    std::function<void(config::Cfg&)> configure;
    // Adds components before the services are registered (a backchannel
    // registry, which the factory's servers share, is set already); the
    // platform's client, the post-receive registry, the hook manager, the
    // updater with hooks, the client pool and a transaction manager
    // refusing every vote are made after it where it set none.
    std::function<void(service::Dependencies&)> extraDeps;
  };

  // Everything is made under dir, which must outlive the server.
  explicit ServiceServer(TempDir& dir);
  ServiceServer(TempDir& dir, Options opts);
  ~ServiceServer();
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  std::shared_ptr<rpc::ClientConn> Dial() const;
  // "unix:/..." of the server Dial reaches.
  const std::string& Address() const { return address_; }

  // The directory of the storage "default", or of another of Options'.
  const std::string& Storage() const { return storage_; }
  std::string Storage(const std::string& name) const;
  const config::Cfg& Cfg() const { return deps_.Cfg; }
  // What the services were made from.
  const service::Dependencies& Deps() const { return deps_; }
  const std::shared_ptr<catfile::ProcessCache>& Cache() const { return cache_; }
  // The platform's internal API the hooks call.
  wendextest::FakeAPI& Platform() { return platform_; }

  // A new bare repository name in the storage, of the object format
  // ("sha1" or "sha256"), HEAD on main; its path. message names it.
  std::string CreateRepo(const std::string& name, const std::string& format, ::ostrel::Repository* message = nullptr);

 private:
  std::string storage_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  wendextest::FakeAPI platform_;
  service::Dependencies deps_;
  std::string address_;
  // kPlain
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<UnixServer> serving_;
  // kInternal, kExternal: each server's Serve runs until the factory stops.
  std::shared_ptr<server::OstrelServerFactory> factory_;
  std::vector<std::future<Error>> served_;
};

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_SERVICE_SERVICE_H_
