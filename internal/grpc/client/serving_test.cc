/*
 * Implements the servers and helpers that the client tests dial. A TestServer starts the RPC
 * server, wraps a listener in a connection counter and serves it through a mux on a background
 * thread until its destructor closes the listener. The certificate helpers share one key pair per
 * process and publish its certificate through environment variables. The service classes record or
 * refuse calls so that a test can see what reached them.
 */
#include "internal/grpc/client/serving_test.h"

#include <openssl/ssl.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "internal/base/os.h"
#include "internal/bootstrap/starter/starter.h"
#include "internal/grpc/health/health.h"
#include "internal/grpc/listenmux/tls.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/tls.h"

namespace ostrel::client::testing {

namespace {

// Both kinds of certificate carry these names, so a client that refuses the untrusted one does so
// for its issuer and not for a name mismatch.
constexpr char kNames[] = "DNS:localhost,DNS:node1.test,IP:127.0.0.1,IP:127.0.0.2";

// The static initialiser runs once, even with concurrent callers. The pair is allocated and not
// freed, so references to it stay valid until the process ends.
const testhelper::PemPair& TrustedPair() {
  static const testhelper::PemPair* const pair = [] {
    auto* p = new testhelper::PemPair(testhelper::NewKeyPair(kNames));
    // Static, so that the certificate file outlives this function; the directory is removed at
    // process exit.
    static TempDir dir;
    const std::string file = dir.path() + "/ca.pem";
    std::FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("writing " + file);
    std::fwrite(p->cert.data(), 1, p->cert.size(), f);
    std::fclose(f);
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    // An empty directory keeps the machine's own certificates out of the pool.
    std::filesystem::create_directory(dir.path() + "/certs");
    ::setenv("SSL_CERT_DIR", (dir.path() + "/certs").c_str(), 1);
    return p;
  }();
  return *pair;
}

}  // namespace

const std::string& TrustedCert() { return TrustedPair().cert; }

std::shared_ptr<listenmux::TransportCredentials> TLSCredentials(bool untrusted) {
  // An untrusted pair is generated anew on each call, while the other one is shared.
  const testhelper::PemPair pair = untrusted ? testhelper::NewKeyPair(kNames) : TrustedPair();
  auto creds = listenmux::NewTLSCredentials(listenmux::TLSOptions{pair.cert, pair.key, TLS1_2_VERSION});
  if (!creds) throw std::runtime_error(creds.error().Message());
  return *creds;
}

Result<rpctest::Response> NamedService::Unary(const Context& ctx, const rpctest::Request&) {
  Record(ctx);
  rpctest::Response resp;
  resp.set_text(name_);
  return resp;
}

Error NamedService::ServerStream(const rpctest::Request&, rpc::ServerWriter<rpctest::Response>& stream) {
  Record(stream.context());
  rpctest::Response resp;
  resp.set_text(name_);
  return stream.Send(resp);
}

// Appends an empty entry for a call without metadata, so the list keeps one entry per recorded
// call. The counter is atomic and is raised before the lock is taken.
void NamedService::Record(const Context& ctx) {
  ++calls_;
  std::lock_guard lock(mu_);
  const metadata::MD* md = metadata::FromIncomingContext(ctx);
  metadata_.push_back(md != nullptr ? *md : metadata::MD());
}

std::vector<metadata::MD> NamedService::Metadata() const {
  std::lock_guard lock(mu_);
  return metadata_;
}

Result<::grpc::health::v1::HealthCheckResponse> HangingHealth::Check(const Context& ctx,
                                                                     const ::grpc::health::v1::HealthCheckRequest&) {
  // Blocks the handler until the caller gives up or its deadline passes, then reports that reason.
  ctx.Wait();
  return std::unexpected(ctx.Err());
}

Result<FindDefaultBranchNameResponse> UnavailableRefService::FindDefaultBranchName(
    const Context&, const FindDefaultBranchNameRequest&) {
  ++accessor_attempts;
  return std::unexpected(status::Errorf(codes::Unavailable, "try again"));
}

Result<DeleteRefsResponse> UnavailableRefService::DeleteRefs(const Context&, const DeleteRefsRequest&) {
  ++mutator_attempts;
  return std::unexpected(status::Errorf(codes::Unavailable, "try again"));
}

// Both services are registered before Start, and the server runs before connections are handed to
// it.
TestServer::TestServer(std::string name, ServerConfig cfg)
    : service_(std::make_shared<NamedService>(std::move(name))), server_(cfg.options) {
  rpctest::RegisterTestServiceServer(server_, service_);
  ::grpc::health::v1::RegisterHealthServer(server_, cfg.health ? cfg.health : std::make_shared<health::Server>());
  if (Error err = server_.Start()) throw std::runtime_error(err.Message());
  mux_ = std::make_unique<listenmux::Mux>(cfg.creds ? cfg.creds : listenmux::InsecureCredentials());
  auto listener = net::Listen(cfg.network, cfg.address);
  if (!listener) throw std::runtime_error(listener.error().Message());
  // Read before the listener is moved away. With port 0 this is where the port chosen by the
  // system becomes known.
  addr_ = (*listener)->Addr();
  listener_ = std::make_unique<starter::CountingListener>(cfg.network, std::move(*listener), *connections_);
  serve_ = std::async(std::launch::async, [this] { return listenmux::Serve(*listener_, *mux_, server_); });
}

TestServer::~TestServer() {
  // Closing the listener lets Serve return, which the wait depends on; the server is stopped after
  // that, when the serving thread no longer uses it.
  listener_->Close();
  serve_.wait();
  server_.Stop();
}

int TestServer::connections() const {
  // Add returns the existing counter for a label set, or a new one at zero, so the sum works for
  // either network.
  return static_cast<int>(connections_->Add({{"type", "tcp"}}).Value() + connections_->Add({{"type", "unix"}}).Value());
}

TempDir::TempDir() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/ostrel-client-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() { (void)os::RemoveAll(path_); }

std::string CallUnary(const std::shared_ptr<rpc::ClientConn>& conn, Duration timeout) {
  auto [ctx, cancel] = WithTimeout(Context(), timeout);
  auto resp = rpctest::TestServiceClient(conn).Unary(ctx, rpctest::Request());
  cancel();
  return resp ? resp->text() : resp.error().Message();
}

}  // namespace ostrel::client::testing
