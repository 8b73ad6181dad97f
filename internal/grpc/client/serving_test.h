// Servers for the dialling and pool tests: the RPC runtime behind real
// listeners (Unix socket, TCP, TLS with a certificate this process trusts).
#ifndef OSTREL_INTERNAL_GRPC_CLIENT_SERVING_TEST_H_
#define OSTREL_INTERNAL_GRPC_CLIENT_SERVING_TEST_H_

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include "grpc/health/v1/health.ostrel.h"
#include "internal/base/net.h"
#include "internal/grpc/listenmux/listenmux.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/rpc/server.h"
#include "ref.ostrel.h"
#include "rpctest.ostrel.h"

namespace ostrel::client::testing {

// A self-signed certificate for localhost, node1.test, 127.0.0.1 and
// 127.0.0.2. The first call makes it the system's certificate pool of this
// process (SSL_CERT_FILE, and an empty SSL_CERT_DIR), before any TLS dial
// reads the pool.
const std::string& TrustedCert();
// TLS credentials of a listener that serves the trusted certificate, or
// with `untrusted`, a certificate of its own that nobody trusts.
std::shared_ptr<listenmux::TransportCredentials> TLSCredentials(bool untrusted = false);

// Answers Unary and ServerStream with its name, counting the calls and
// keeping their metadata.
class NamedService final : public rpctest::TestServiceServer {
 public:
  explicit NamedService(std::string name) : name_(std::move(name)) {}
  Result<rpctest::Response> Unary(const Context& ctx, const rpctest::Request& req) override;
  Error ServerStream(const rpctest::Request& req, rpc::ServerWriter<rpctest::Response>& stream) override;

  int calls() const { return calls_; }
  // The incoming metadata of every call so far.
  std::vector<metadata::MD> Metadata() const;

 private:
  void Record(const Context& ctx);

  const std::string name_;
  std::atomic<int> calls_ = 0;
  mutable std::mutex mu_;
  std::vector<metadata::MD> metadata_;
};

// A health service whose Check never answers before the call ends.
class HangingHealth final : public ::grpc::health::v1::HealthServer {
 public:
  Result<::grpc::health::v1::HealthCheckResponse> Check(const Context& ctx,
                                                        const ::grpc::health::v1::HealthCheckRequest&) override;
};

// A RefService whose accessor and mutator both fail with Unavailable,
// counting the attempts that reach it.
class UnavailableRefService final : public RefServiceServer {
 public:
  Result<FindDefaultBranchNameResponse> FindDefaultBranchName(const Context&,
                                                              const FindDefaultBranchNameRequest&) override;
  Result<DeleteRefsResponse> DeleteRefs(const Context&, const DeleteRefsRequest&) override;

  std::atomic<int> accessor_attempts = 0;
  std::atomic<int> mutator_attempts = 0;
};

struct ServerConfig {
  std::string network = "tcp";
  std::string address = "127.0.0.1:0";  // a path for "unix"
  std::shared_ptr<listenmux::TransportCredentials> creds;  // plaintext when unset
  std::shared_ptr<::grpc::health::v1::HealthServer> health;  // the standard one when unset
  rpc::ServerOptions options;
};

// A NamedService and a health service on one listener; serves until
// destroyed. Counts the connections it accepted.
class TestServer {
 public:
  TestServer(std::string name, ServerConfig cfg = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "127.0.0.1:port", or the socket path.
  std::string Addr() const { return addr_; }
  std::string Port() const { return addr_.substr(addr_.rfind(':') + 1); }
  NamedService& service() { return *service_; }
  int connections() const;

 private:
  std::shared_ptr<NamedService> service_;
  rpc::Server server_;
  std::unique_ptr<listenmux::Mux> mux_;
  std::unique_ptr<net::Listener> listener_;
  std::string addr_;
  std::future<Error> serve_;
  ::prometheus::Registry registry_;
  ::prometheus::Family<::prometheus::Counter>* connections_ =
      &::prometheus::BuildCounter().Name("test_connections_total").Register(registry_);
};

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The text of a Unary call's response, or the call's error text.
std::string CallUnary(const std::shared_ptr<rpc::ClientConn>& conn, Duration timeout = 10 * kSecond);

}  // namespace ostrel::client::testing

#endif  // OSTREL_INTERNAL_GRPC_CLIENT_SERVING_TEST_H_
