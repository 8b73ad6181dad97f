// A stand-in for the running server that the operator subcommands call: the
// repository service's SetCustomHooks and GenerateBundleURI and the internal
// service's pool metadata RPCs, on a Unix socket of its own. It answers as
// the test sets it up, records what it receives and, given a secret, refuses
// calls whose token does not prove it.
//
// Thread safety: set the answers before the calls; the records may be read
// at any time.
#ifndef OSTREL_INTERNAL_CLI_COMMON_COMMONTEST_STUB_H_
#define OSTREL_INTERNAL_CLI_COMMON_COMMONTEST_STUB_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal.ostrel.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/server.h"
#include "internal/testhelper/rpc.h"
#include "repository.ostrel.h"

namespace ostrel::commontest {

class StubServer {
 public:
  // secret: the token calls must carry; empty to accept any call.
  explicit StubServer(std::string secret = "");
  ~StubServer();

  // "unix:/tmp/.../sock", and the socket's path alone.
  const std::string& address() const;
  std::string socketPath() const;
  // A plain connection to the stub.
  std::shared_ptr<rpc::ClientConn> Dial() const { return serving_->Dial(); }

  // --- Answers, set before the calls.
  // ScanPoolMetadata: the members of each storage; a storage in scanErrors
  // fails after sending its members.
  std::map<std::string, std::vector<ScanPoolMetadataResponse>> scan;
  std::map<std::string, Error> scanErrors;
  // ListPoolUpstreams: one response per request, holding the upstreams of
  // the request's paths that have one.
  std::map<std::string, std::string> upstreams;
  Error upstreamsError;
  // StorePoolMetadata, SetCustomHooks and GenerateBundleURI fail with these
  // once they have read their requests.
  Error storeError;
  Error hooksError;
  Error bundleError;
  // How long GenerateBundleURI takes.
  Duration bundleDelay;

  // --- What arrived.
  struct Received {
    std::vector<std::string> authorization;  // "authorization" of each call, "" without
    std::vector<ScanPoolMetadataRequest> scans;
    std::vector<ListPoolUpstreamsRequest> upstreamRequests;
    std::vector<StorePoolMetadataRequest> stored;
    std::vector<SetCustomHooksRequest> hooks;
    std::vector<GenerateBundleURIRequest> bundles;
  };
  Received received();

 private:
  class Services;
  friend class Services;

  Error Authorize(const Context& ctx);

  const std::string secret_;
  std::mutex mu_;
  Received received_;  // guarded by mu_
  std::shared_ptr<Services> services_;
  rpc::Server server_;
  std::unique_ptr<testhelper::UnixServer> serving_;
};

}  // namespace ostrel::commontest

#endif  // OSTREL_INTERNAL_CLI_COMMON_COMMONTEST_STUB_H_
