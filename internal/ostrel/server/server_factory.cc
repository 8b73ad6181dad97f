/*
 * Assembles the RPC servers. New runs the caller's options, picks the transport and joins the
 * stats handlers with the interceptor list from Chain into a Server; CreateExternal and
 * CreateInternal also keep the result for the stops. A secure server gets TLS credentials made
 * from the configured key pair, any other the insecure transport. GracefulStop and Stop walk the
 * kept servers, external before internal. Nothing locks those lists, so the servers must be
 * created before a stop can run.
 */
#include "internal/ostrel/server/server_factory.h"

#include <openssl/pem.h>

#include <thread>

#include "corvik/correlation/grpc/grpc.h"
#include "internal/grpc/client/dial.h"
#include "internal/grpc/grpcmetrics/grpcmetrics.h"
#include "internal/grpc/grpcstats/grpcstats.h"
#include "internal/grpc/listenmux/tls.h"
#include "internal/grpc/middleware/cache/cache.h"
#include "internal/grpc/middleware/costhandler/costhandler.h"
#include "internal/grpc/middleware/customfieldshandler/customfieldshandler.h"
#include "internal/grpc/middleware/featureflag/featureflag.h"
#include "internal/grpc/middleware/loghandler/loghandler.h"
#include "internal/grpc/middleware/panichandler/panichandler.h"
#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"
#include "internal/grpc/middleware/sentryhandler/sentryhandler.h"
#include "internal/grpc/middleware/statushandler/statushandler.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/log/interceptors.h"
#include "internal/ostrel/server/auth/auth.h"
#include "internal/structerr/structerr.h"
#include "internal/tracing/stats.h"

namespace ostrel::server {

namespace {

// The suites offered below TLS 1.3: forward-secret and RSA key exchange
// with AES-GCM, ChaCha20-Poly1305 or AES-CBC; nothing with RC4, 3DES, NULL
// encryption or the CBC suites with SHA-256 MACs. (TLS 1.3 offers only
// AEAD suites anyway.)
constexpr char kSecureCipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";

// Writes the certificates one after another into a memory BIO in the order of cert.chain, so the
// result is a single PEM text holding the whole chain. One certificate that cannot be encoded
// fails the whole call.
Result<std::string> CertificatePEM(const config::TLSCertificate& cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  for (const auto& x509 : cert.chain) {
    if (PEM_write_bio_X509(bio.get(), x509.get()) != 1) return std::unexpected(NewError("encoding the certificate"));
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, which is freed on return, so the bytes are copied out
  // by length here.
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> PrivateKeyPEM(const config::TLSCertificate& cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // The null cipher and passphrase arguments write the key unencrypted, so it can be loaded again
  // without a passphrase.
  if (PEM_write_bio_PrivateKey(bio.get(), cert.private_key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(NewError("encoding the private key"));
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

// The configuration yields parsed OpenSSL objects while TLSOptions takes PEM text, so the chain
// and the key are encoded again here. The first step that fails ends the call with its error.
Result<std::shared_ptr<listenmux::TransportCredentials>> NewTLSServerCredentials(const config::TLS& tls) {
  auto cert = tls.Certificate();
  if (!cert) return std::unexpected(cert.error());
  auto cert_pem = CertificatePEM(*cert);
  if (!cert_pem) return std::unexpected(cert_pem.error());
  auto key_pem = PrivateKeyPEM(*cert);
  if (!key_pem) return std::unexpected(key_pem.error());
  listenmux::TLSOptions opts;
  opts.cert_chain_pem = std::move(*cert_pem);
  opts.private_key_pem = std::move(*key_pem);
  // A protocol version of 0 means that no minimum is configured, and TLS 1.2 is used then.
  opts.min_version = tls.min_version.ProtocolVersion() != 0 ? tls.min_version.ProtocolVersion()
                                                            : config::kTLS12.ProtocolVersion();
  opts.cipher_list = kSecureCipherList;
  return listenmux::NewTLSCredentials(opts);
}

namespace {

// Stops every server of the list, each on a thread of its own, and waits
// for all of them.
void StopAll(const std::vector<std::shared_ptr<Server>>& servers, bool graceful) {
  // The destructor of a jthread joins it, so leaving the function is what waits for all the stops.
  // Each thread holds its own shared_ptr, which keeps the server alive while it stops.
  std::vector<std::jthread> stops;
  for (const auto& s : servers) {
    stops.emplace_back([s, graceful] { graceful ? s->GracefulStop() : s->Stop(); });
  }
}

}  // namespace

// The option copies the interceptor each time it is applied, so one Option can be used for several
// servers.
Option WithUnaryInterceptor(rpc::UnaryServerInterceptor interceptor) {
  return [interceptor = std::move(interceptor)](serverConfig& cfg) { cfg.unaryInterceptors.push_back(interceptor); };
}

Option WithStreamInterceptor(rpc::StreamServerInterceptor interceptor) {
  return [interceptor = std::move(interceptor)](serverConfig& cfg) { cfg.streamInterceptors.push_back(interceptor); };
}

OstrelServerFactory::OstrelServerFactory(config::Cfg cfg, log::Logger logger,
                                         std::shared_ptr<backchannel::Registry> registry,
                                         std::shared_ptr<cache::Invalidator> cacheInvalidator,
                                         std::vector<std::shared_ptr<limithandler::LimiterMiddleware>> limitHandlers,
                                         TransactionMiddleware txMiddleware,
                                         std::shared_ptr<middleware::housekeeping::Middleware> housekeepingMiddleware,
                                         std::shared_ptr<middleware::mvcc::CacheInterceptor> mvccMiddleware)
    : registry_(std::move(registry)),
      cacheInvalidator_(std::move(cacheInvalidator)),
      limitHandlers_(std::move(limitHandlers)),
      cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      txMiddleware_(std::move(txMiddleware)),
      housekeepingMiddleware_(std::move(housekeepingMiddleware)),
      mvccMiddleware_(std::move(mvccMiddleware)) {}

OstrelServerFactory::~OstrelServerFactory() = default;

// Lists the members outermost first; New installs them in this order, so moving an entry changes
// what wraps what. The names serve the hook at the end and do not reach the server. Authentication
// comes before the limits, cost and cache invalidation, so a call it refuses goes no further than
// that, while the logging and metrics members outside it still see the refusal.
std::vector<std::pair<std::string, Middleware>> OstrelServerFactory::Chain(bool external,
                                                                           const serverConfig& options) const {
  // The request line waits in the call's context until the call has ended;
  // the per-call log handler writes it then.
  const log::MessageProducer producer =
      loghandler::MessageProducer(loghandler::PropagationMessageProducer(log::DefaultMessageProducer),
                                  {customfieldshandler::FieldsProducer, grpcstats::FieldsProducer,
                                   featureflag::FieldsProducer, structerr::FieldsProducer});
  log::ServerInterceptorOptions log_opts;
  log_opts.message_producer = producer;
  log_opts.decider = log::MatchRequestLogMethod;
  grpcmetrics::ServerMetrics& metrics = grpcmetrics::DefaultServerMetrics();

  std::vector<std::pair<std::string, Middleware>> chain = {
      {"correlation",
       {grpccorrelation::UnaryServerCorrelationInterceptor(), grpccorrelation::StreamServerCorrelationInterceptor()}},
      {"request information", {requestinfohandler::UnaryInterceptor(), requestinfohandler::StreamInterceptor()}},
      {"RPC metrics", {metrics.UnaryServerInterceptor(), metrics.StreamServerInterceptor()}},
      {"custom log fields", {customfieldshandler::UnaryInterceptor(), customfieldshandler::StreamInterceptor()}},
      {"request logging",
       {log::UnaryServerInterceptor(logger_.WithField("component", "ostrel.UnaryServerInterceptor"), log_opts),
        log::StreamServerInterceptor(logger_.WithField("component", "ostrel.StreamServerInterceptor"), log_opts)}},
      {"error reporting", {sentryhandler::UnaryLogHandler(), sentryhandler::StreamLogHandler()}},
      {"aborted-call mapping",
       {statushandler::AbortedErrorUnaryInterceptor(), statushandler::AbortedErrorStreamInterceptor()}},
      {"context-error mapping", {statushandler::Unary(), statushandler::Stream()}},
      {"authentication", {auth::UnaryServerInterceptor(cfg_.auth), auth::StreamServerInterceptor(cfg_.auth)}},
  };
  // Each handler becomes an entry of its own under the same name: two handlers give two
  // "concurrency limits" members, and the hook is called for both.
  for (const auto& limits : limitHandlers_) {
    chain.push_back({"concurrency limits", {limits->UnaryInterceptor(), limits->StreamInterceptor()}});
  }
  chain.push_back({"cost", {costhandler::UnaryInterceptor(), costhandler::StreamInterceptor()}});
  // Without an invalidator the member is left out altogether.
  if (cacheInvalidator_) {
    const protoregistry::Registry& methods = protoregistry::OstrelProtoPreregistered();
    chain.push_back({"cache invalidation",
                     {cache::UnaryInvalidator(cacheInvalidator_, methods, logger_),
                      cache::StreamInvalidator(cacheInvalidator_, methods, logger_)}});
  }
  chain.push_back(
      {"crash recovery", {panichandler::UnaryPanicHandler(logger_), panichandler::StreamPanicHandler(logger_)}});
  // The interceptors the caller adds, taken as they are.
  const size_t added = std::max(options.unaryInterceptors.size(), options.streamInterceptors.size());
  // Pairs the two lists by position only, and the longer one sets the count. With two unary
  // interceptors and one for streams, entry 0 holds both and entry 1 has a null stream half, which
  // New skips.
  for (size_t i = 0; i < added; ++i) {
    chain.push_back({"option", {i < options.unaryInterceptors.size() ? options.unaryInterceptors[i] : nullptr,
                                i < options.streamInterceptors.size() ? options.streamInterceptors[i] : nullptr}});
  }
  // These come after the caller's options and so run inside them, nearest to the handler.
  if (external) {
    if (housekeepingMiddleware_) {
      chain.push_back({"housekeeping",
                       {housekeepingMiddleware_->UnaryServerInterceptor(),
                        housekeepingMiddleware_->StreamServerInterceptor()}});
    }
    if (mvccMiddleware_) {
      chain.push_back({"MVCC cache", {mvccMiddleware_->UnaryInterceptor(), mvccMiddleware_->StreamInterceptor()}});
    }
    const size_t tx = std::max(txMiddleware_.UnaryInterceptors.size(), txMiddleware_.StreamInterceptors.size());
    // Paired by position like the options, with null filling up the shorter list.
    for (size_t i = 0; i < tx; ++i) {
      chain.push_back({"transaction",
                       {i < txMiddleware_.UnaryInterceptors.size() ? txMiddleware_.UnaryInterceptors[i] : nullptr,
                        i < txMiddleware_.StreamInterceptors.size() ? txMiddleware_.StreamInterceptors[i] : nullptr}});
    }
  } else if (mvccMiddleware_) {
    // Uses the same object as the external servers but its internal interceptors, so hook calls
    // can find the caches set up by external calls.
    chain.push_back({"MVCC hook cache",
                     {mvccMiddleware_->InternalUnaryInterceptor(), mvccMiddleware_->InternalStreamInterceptor()}});
  }
  // Runs once the list is complete, so the hook meets the members in chain order. What it returns
  // replaces the member, and a half it returns as null is left out of the server. Entries named
  // "option" or "transaction" are passed over.
  if (chain_hook_) {
    for (auto& [name, member] : chain) {
      if (name != "option" && name != "transaction") member = chain_hook_(name, std::move(member));
    }
  }
  return chain;
}

// Creates a server without recording it: one made by calling New directly is not reached by the
// factory's stops, and its owner has to stop it.
Result<std::shared_ptr<Server>> OstrelServerFactory::New(bool external, bool secure, const std::vector<Option>& opts) {
  serverConfig options;
  for (const Option& opt : opts) opt(options);

  std::shared_ptr<listenmux::TransportCredentials> creds = listenmux::InsecureCredentials();
  // The key pair is read only for a secure server, so a bad TLS configuration does not prevent the
  // others from being made.
  if (secure) {
    auto tls = NewTLSServerCredentials(cfg_.tls);
    if (!tls) return std::unexpected(Errorf("error reading certificate and key paths: %w", tls.error()));
    creds = std::move(*tls);
  }
  auto mux = std::make_shared<listenmux::Mux>(std::move(creds));
  rpc::DialOptions dial_back;
  // client::UnaryInterceptor() returns a function that fills in the options, so it has to run
  // before dial_back is moved into the handshaker.
  client::UnaryInterceptor()(dial_back);
  mux->Register(std::make_shared<backchannel::ServerHandshaker>(logger_, registry_, std::move(dial_back),
                                                                cfg_.UseLibP2P()));

  rpc::ServerOptions server_opts;
  // A span per call, opened before any member of the chain runs.
  const tracing::ServerStatsHandler tracing = tracing::NewGRPCServerStatsHandler();
  server_opts.stats_handlers.push_back(std::make_shared<loghandler::PerRPCLogHandler>(
      std::make_shared<grpcstats::PayloadBytes>(), std::vector<loghandler::FieldsProducer>{grpcstats::FieldsProducer}));
  // Tracing goes into both lists ahead of the chain, which makes it the outermost interceptor.
  server_opts.unary_interceptors.push_back(tracing.unary);
  server_opts.stream_interceptors.push_back(tracing.stream);
  // Null halves are dropped here, so the two lists may differ in length, but the members that
  // remain keep their order in each.
  for (auto& [name, member] : Chain(external, options)) {
    if (member.unary) server_opts.unary_interceptors.push_back(std::move(member.unary));
    if (member.stream) server_opts.stream_interceptors.push_back(std::move(member.stream));
  }
  // Clients ping every 20 seconds of silence, also without calls.
  server_opts.min_client_ping_interval = 10 * kSecond;
  server_opts.permit_pings_without_calls = true;
  server_opts.keepalive_time = 5 * kMinute;
  // The last argument marks the server as the internal one, so external and internal exclude each
  // other.
  return std::make_shared<Server>(std::move(server_opts), std::move(mux), logger_, !external);
}

// The server is kept only on success; after a failure the list is unchanged and the error goes to
// the caller. The list and the caller share ownership.
Result<std::shared_ptr<Server>> OstrelServerFactory::CreateExternal(bool secure, const std::vector<Option>& opts) {
  auto server = New(true, secure, opts);
  if (server) externalServers_.push_back(*server);
  return server;
}

Result<std::shared_ptr<Server>> OstrelServerFactory::CreateInternal(const std::vector<Option>& opts) {
  // The internal server is never secure, so this does not read the key pair.
  auto server = New(false, false, opts);
  if (server) internalServers_.push_back(*server);
  return server;
}

// The first StopAll returns only when every external server has drained. Stopping the internal
// ones sooner, or together with them, could refuse the hook calls that a running external call
// still depends on.
void OstrelServerFactory::GracefulStop() {
  StopAll(externalServers_, true);
  StopAll(internalServers_, true);
}

// Stops the servers one after another on the calling thread. It only reads the lists, as
// GracefulStop does, so it can run while a graceful stop is still waiting and cancel the calls
// that one waits for.
void OstrelServerFactory::Stop() {
  for (const auto& s : externalServers_) s->Stop();
  for (const auto& s : internalServers_) s->Stop();
}

std::shared_ptr<OstrelServerFactory> NewOstrelServerFactory(
    config::Cfg cfg, log::Logger logger, std::shared_ptr<backchannel::Registry> registry,
    std::shared_ptr<cache::Invalidator> cacheInvalidator,
    std::vector<std::shared_ptr<limithandler::LimiterMiddleware>> limitHandlers, TransactionMiddleware txMiddleware,
    std::shared_ptr<middleware::housekeeping::Middleware> housekeepingMiddleware,
    std::shared_ptr<middleware::mvcc::CacheInterceptor> mvccMiddleware) {
  return std::make_shared<OstrelServerFactory>(std::move(cfg), std::move(logger), std::move(registry),
                                               std::move(cacheInvalidator), std::move(limitHandlers),
                                               std::move(txMiddleware), std::move(housekeepingMiddleware),
                                               std::move(mvccMiddleware));
}

}  // namespace ostrel::server
