/*
 * Sends authenticated JSON requests to the internal API over a Unix socket, HTTP or HTTPS.
 * NewHTTPClientWithOpts picks the transport from the address prefix and wraps it for tracing and
 * correlation; a WendexNetClient then adds credentials and headers to each call. Get, Post,
 * DoRequest and GetStream all end in doRequest, which signs a fresh token, sends, logs the outcome
 * and turns bad statuses into errors through StatusError. Streamed answers go to the caller's
 * callback piece by piece instead of being gathered in the response.
 */
#include "internal/wendex/client/transport.h"

#include <jwt.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "corvik/correlation/correlation.h"
#include "corvik/trace/propagation.h"
#include "internal/base/base64.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/tracing/tracing.h"

namespace ostrel::client {

// doRequest sends a value stored under this key as X-Forwarded-For; without one the header is left
// out.
const ContextKey<std::string> OriginalRemoteIPContextKey{"client.OriginalRemoteIP"};

namespace {

constexpr std::string_view kUnixPrefix = "http+unix://";
constexpr std::string_view kHTTPPrefix = "http://";
constexpr std::string_view kHTTPSPrefix = "https://";
constexpr std::string_view kAPIPrefix = "/api/v1/internal";
constexpr uint64_t kDefaultReadTimeoutSeconds = 300;
constexpr int kMaxRedirects = 10;

// Every certificate of a PEM text; none when it holds none.
void AppendPEMCertificates(const std::string& pem, std::vector<std::shared_ptr<X509>>& out) {
  // The BIO reads straight from pem's memory without copying it, so pem must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out.emplace_back(cert, X509_free);
  }
  // OpenSSL's error queue belongs to the thread, and a leftover entry could be taken for a failure
  // of a later TLS call.
  ERR_clear_error();  // the end of the text reads as an error
}

// The authorities of caFile and of the files in caPath; what cannot be
// read adds nothing.
std::vector<std::shared_ptr<X509>> ExtraAuthorities(const httpClientCfg& cfg) {
  std::vector<std::shared_ptr<X509>> certs;
  if (!cfg.caFile.empty()) {
    if (auto pem = os::ReadFile(cfg.caFile)) AppendPEMCertificates(*pem, certs);
  }
  if (!cfg.caPath.empty()) {
    if (auto names = os::ReadDirNames(cfg.caPath)) {
      for (const std::string& name : *names) {
        const std::string path = filepath::Join(cfg.caPath, name);
        struct stat st;
        // stat follows symbolic links, so links to certificate files are read while directories
        // are skipped.
        if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (auto pem = os::ReadFile(path)) AppendPEMCertificates(*pem, certs);
      }
    }
  }
  return certs;
}

// Adds the authorities and the client certificate to each TLS connection.
std::function<bool(void*)> TLSConfigurer(std::vector<std::shared_ptr<X509>> authorities,
                                         std::optional<config::TLSCertificate> cert) {
  // The closure owns the certificates, which were read once when the client was built; later
  // changes to the files are not seen. OpenSSL takes its own references, so the same objects serve
  // any number of contexts.
  return [authorities = std::move(authorities), cert = std::move(cert)](void* raw) {
    auto* ctx = static_cast<SSL_CTX*>(raw);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& ca : authorities) {
      // An authority the pool holds already is no failure.
      (void)X509_STORE_add_cert(store, ca.get());
    }
    ERR_clear_error();
    if (!cert || cert->chain.empty()) return true;
    // The leaf goes in first because chain certificates attach to the context's current
    // certificate. The key comes last, so OpenSSL can check that it matches the leaf; a mismatch
    // returns false.
    if (SSL_CTX_use_certificate(ctx, cert->chain.front().get()) != 1) return false;
    for (size_t i = 1; i < cert->chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, cert->chain[i].get()) != 1) return false;
    }
    return SSL_CTX_use_PrivateKey(ctx, cert->private_key.get()) == 1;
  };
}

// A client span per request, with the trace context in the headers.
class tracingTransport final : public httpclient::RoundTripper {
 public:
  explicit tracingTransport(std::shared_ptr<httpclient::RoundTripper> next) : next_(std::move(next)) {}

  Result<httpclient::Response> RoundTrip(const httpclient::Request& req) const override {
    trace::SpanStartOptions client_span;
    client_span.kind = trace::SpanKind::kClient;
    auto [span, ctx] = tracing::StartSpanIfHasParent(req.ctx, "HTTP " + req.method,
                                                     {{"http.method", Value(req.method)}}, client_span);
    // The request is const and belongs to the caller, so the trace headers go into a copy. The
    // copy also carries the span's context, which the next transport then sees.
    httpclient::Request traced = req;
    traced.ctx = ctx;
    HeaderCarrier carrier(traced.header);
    trace::GetTextMapPropagator()->Inject(ctx, carrier);
    auto resp = next_->RoundTrip(traced);
    if (!resp) {
      span->RecordError(resp.error());
    } else {
      span->SetAttributes({{"http.status_code", Value(resp->status_code)}});
    }
    span->End();
    return resp;
  }

 private:
  // Writes through a reference into the request's header, so it must not outlive that request.
  class HeaderCarrier final : public trace::TextMapCarrier {
   public:
    explicit HeaderCarrier(httpclient::Header& header) : header_(header) {}
    std::string Get(std::string_view key) const override { return header_.Get(key); }
    void Set(std::string_view key, std::string value) override { header_.Set(key, std::move(value)); }
    std::vector<std::string> Keys() const override {
      std::vector<std::string> keys;
      for (const auto& [name, values] : header_.fields()) keys.push_back(name);
      return keys;
    }

   private:
    httpclient::Header& header_;
  };

  std::shared_ptr<httpclient::RoundTripper> next_;
};

// The URL as the log shows it: a password in it replaced.
std::string Redacted(std::string_view raw) {
  const size_t scheme = raw.find("://");
  if (scheme == std::string_view::npos) return std::string(raw);
  const size_t start = scheme + 3;
  const size_t end = std::min(raw.size(), raw.find_first_of("/?#", start));
  const size_t at = raw.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  const size_t colon = raw.substr(start, at).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  return std::string(raw.substr(0, start + colon + 1)) + "xxxxx" + std::string(raw.substr(start + at));
}

std::string TrimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The HS256 token of one request: issued by "tarnlink" now, valid 60
// seconds.
Result<std::string> SignedToken(std::string_view secret) {
  // White space around the secret, such as a file's final newline, would otherwise change the key
  // and with it the signature.
  const std::string key = TrimSpace(secret);
  jwt_t* raw = nullptr;
  if (int rc = jwt_new(&raw); rc != 0) return std::unexpected(Errorf("jwt: %s", std::strerror(rc)));
  std::unique_ptr<jwt_t, decltype(&jwt_free)> token(raw, jwt_free);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (int rc = jwt_add_grant(token.get(), "iss", "tarnlink"); rc != 0) {
    return std::unexpected(Errorf("jwt: iss: %s", std::strerror(rc)));
  }
  if (int rc = jwt_add_grant_int(token.get(), "iat", now); rc != 0) {
    return std::unexpected(Errorf("jwt: iat: %s", std::strerror(rc)));
  }
  if (int rc = jwt_add_grant_int(token.get(), "exp", now + 60); rc != 0) {
    return std::unexpected(Errorf("jwt: exp: %s", std::strerror(rc)));
  }
  if (int rc = jwt_set_alg(token.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(key.data()),
                           static_cast<int>(key.size()));
      rc != 0) {
    return std::unexpected(Errorf("jwt: signing key: %s", std::strerror(rc)));
  }
  char* encoded = jwt_encode_str(token.get());
  if (encoded == nullptr) return std::unexpected(Errorf("jwt: signing failed: %s", std::strerror(errno)));
  std::string out(encoded);
  // The string from jwt_encode_str is the caller's to free, hence the copy first.
  std::free(encoded);
  return out;
}

}  // namespace

// Status 429 is decided before the body is looked at, so callers can recognise it whatever the
// body holds. Otherwise a string "message" in a JSON object becomes the error text. A body that is
// not JSON, is another JSON type, or has a non-string message gives the status instead, as in
// "Internal API error (500)".
Error StatusError(const httpclient::Response& resp) {
  if (resp.status_code == 429) return WendexRateLimitedError();
  const auto body = nlohmann::json::parse(resp.body, nullptr, /*allow_exceptions=*/false);
  const auto fallback = [&] { return APIError(Sprintf("Internal API error (%v)", resp.status_code)); };
  if (body.is_discarded()) return fallback();
  ErrorResponse decoded;
  if (body.is_object()) {
    if (auto it = body.find("message"); it != body.end() && !it->is_null()) {
      if (!it->is_string()) return fallback();
      decoded.Message = it->get<std::string>();
    }
  } else if (!body.is_null()) {
    return fallback();
  }
  return APIError(decoded.Message);
}


HTTPClientOption WithClientCert(config::TLSCertificate cert) {
  return [cert = std::move(cert)](httpClientCfg& cfg) { cfg.cert = cert; };
}

// The relative root matters only for Unix sockets, and the authorities and options only for HTTPS;
// the other branches ignore them. An address with none of the three prefixes is refused.
Result<std::shared_ptr<HTTPClient>> NewHTTPClientWithOpts(std::string_view address, std::string_view relativeURLRoot,
                                                          std::string_view caFile, std::string_view caPath,
                                                          uint64_t readTimeoutSeconds,
                                                          std::vector<HTTPClientOption> opts) {
  httpclient::TransportOptions transport;
  transport.timeout =
      static_cast<int64_t>(readTimeoutSeconds == 0 ? kDefaultReadTimeoutSeconds : readTimeoutSeconds) * kSecond;
  transport.max_redirects = kMaxRedirects;
  transport.close_connection = true;
  auto client = std::make_shared<HTTPClient>();

  if (address.starts_with(kUnixPrefix)) {
    transport.unix_socket = std::string(address.substr(kUnixPrefix.size()));
    std::string_view root = relativeURLRoot;
    while (!root.empty() && root.front() == '/') root.remove_prefix(1);
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    client->Host = root.empty() ? "http://unix" : "http://unix/" + std::string(root);
  } else if (address.starts_with(kHTTPPrefix)) {
    client->Host = std::string(address);
  } else if (address.starts_with(kHTTPSPrefix)) {
    if (!caFile.empty()) {
      struct stat st;
      // Checked here because ExtraAuthorities passes over a file it cannot read, and a missing one
      // would go unnoticed until a handshake failed.
      if (::stat(std::string(caFile).c_str(), &st) != 0) {
        if (errno == ENOENT) return std::unexpected(Errorf("cannot find cafile %q: %w", caFile, ErrCafileNotFound));
        return std::unexpected(SyscallError("stat " + std::string(caFile), errno));
      }
    }
    httpClientCfg cfg{std::string(caFile), std::string(caPath), std::nullopt};
    for (const auto& opt : opts) opt(cfg);
    // The arguments may be evaluated in either order; ExtraAuthorities does not read cfg.cert, so
    // moving it out first does no harm.
    transport.configure_tls = TLSConfigurer(ExtraAuthorities(cfg), std::move(cfg.cert));
    transport.min_tls12 = true;
    client->Host = std::string(address);
  } else {
    return std::unexpected(NewError("unknown Wendex URL prefix"));
  }

  // Correlation is the outer layer and tracing the inner one, so the span closes around the real
  // transport's round trip.
  client->transport = correlation::NewInstrumentedRoundTripper(
      std::make_shared<tracingTransport>(httpclient::NewTransport(std::move(transport))));
  return client;
}

WendexNetClient::WendexNetClient(log::Logger logger, std::string user, std::string password, std::string secret,
                                 std::shared_ptr<HTTPClient> httpClient)
    : logger_(std::move(logger)),
      httpClient_(std::move(httpClient)),
      user_(std::move(user)),
      password_(std::move(password)),
      secret_(std::move(secret)) {}

Result<std::unique_ptr<WendexNetClient>> NewWendexNetClient(log::Logger logger, std::string user, std::string password,
                                                           std::string secret, std::shared_ptr<HTTPClient> httpClient) {
  // doRequest uses the client without a null check, so null is stopped here.
  if (!httpClient) return std::unexpected(NewError("unsupported protocol"));
  return std::make_unique<WendexNetClient>(std::move(logger), std::move(user), std::move(password), std::move(secret),
                                           std::move(httpClient));
}

namespace {

// The leading slash is added first so the prefix test sees a uniform path: "check" becomes
// "/api/v1/internal/check", and a path that already has the prefix is kept.
std::string NormalisedPath(std::string_view path) {
  std::string out(path);
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  if (!out.starts_with(kAPIPrefix)) out.insert(0, kAPIPrefix);
  return out;
}

}  // namespace

Result<httpclient::Response> WendexNetClient::Get(const Context& ctx, std::string_view path) const {
  return DoRequest(ctx, "GET", NormalisedPath(path), std::nullopt);
}

Result<httpclient::Response> WendexNetClient::Post(const Context& ctx, std::string_view path, const Value& data) const {
  return DoRequest(ctx, "POST", NormalisedPath(path), data);
}

// Unlike Get and Post, this uses the path exactly as given.
Result<httpclient::Response> WendexNetClient::DoRequest(const Context& ctx, std::string_view method,
                                                        std::string_view path,
                                                        const std::optional<Value>& data) const {
  return doRequest(ctx, method, path, data, nullptr);
}

Result<httpclient::Response> WendexNetClient::GetStream(const Context& ctx, std::string_view path,
                                                        const httpclient::BodyFunc& body) const {
  return doRequest(ctx, "GET", NormalisedPath(path), std::nullopt, body);
}

Result<httpclient::Response> WendexNetClient::doRequest(const Context& ctx, std::string_view method,
                                                        std::string_view path, const std::optional<Value>& data,
                                                        const httpclient::BodyFunc& body) const {
  // The body of an error answer is kept (up to a bound) for its message.
  constexpr size_t kMaxErrorBody = 64 << 10;
  std::string errorBody;
  Error bodyErr;
  httpclient::Request req;
  if (body) {
    // Only pieces of a 200 answer reach the callback. Its error is also kept in bodyErr, so it can
    // be told from a network failure afterwards. The lambda refers to locals of this call, so it
    // must not run after RoundTrip returns.
    req.stream_body = [&](const httpclient::Response& head, std::string_view piece) -> Error {
      if (head.status_code == 200) {
        bodyErr = body(head, piece);
        return bodyErr;
      }
      if ((head.status_code < 200 || head.status_code > 399) && errorBody.size() < kMaxErrorBody) {
        // Takes just what still fits: with 65000 bytes held, a piece of 1000 adds 536.
        errorBody.append(piece.substr(0, kMaxErrorBody - errorBody.size()));
      }
      return Error();
    };
  }
  req.ctx = ctx;
  req.method = std::string(method);
  req.url = httpClient_->Host + std::string(path);
  if (data) req.body = json::Marshal(*data);

  if (!user_.empty() && !password_.empty()) {
    req.header.Set("Authorization", "Basic " + base64::Encode(user_ + ":" + password_));
  }
  // Signed per request because a token expires after 60 seconds; a signing failure returns before
  // anything is sent.
  auto token = SignedToken(secret_);
  if (!token) return std::unexpected(token.error());
  req.header.Set("Tarnlink-Api-Request", std::move(*token));
  if (const std::string* ip = ctx.Value(OriginalRemoteIPContextKey)) req.header.Set("X-Forwarded-For", *ip);
  // One ID serves both the header and the log fields, so the two sides can be matched.
  const std::string correlationID = correlation::ExtractFromContextOrGenerate(ctx);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("User-Agent", userAgent_);
  req.header.Set(correlation::kHTTPCorrelationHeader, correlationID);

  const TimePoint start = Clock::now();
  auto resp = httpClient_->transport->RoundTrip(req);
  log::Logger logger = logger_.WithFields({
      {"method", Value(req.method)},
      {"url", Value(Redacted(req.url))},
      {"duration_ms",
       Value(static_cast<int64_t>(
           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()))},
      {"correlation_id", Value(correlationID)},
  });

  // Must precede the general failure case: the callback's own error goes back unchanged instead of
  // being reported as an unreachable API.
  if (!resp && bodyErr) return std::unexpected(bodyErr);
  // Puts the kept error text where StatusError looks for it; after a 200 it is empty.
  if (resp && body) resp->body = std::move(errorBody);
  if (!resp) {
    logger.WithError(resp.error()).Error("Internal API unreachable");
    return std::unexpected(APIError("Internal API unreachable"));
  }
  logger = logger.WithField("status", resp->status_code);
  // Statuses from 200 to 399 count as success, so a 3xx answer can reach the caller.
  if (resp->status_code < 200 || resp->status_code > 399) {
    Error err = StatusError(*resp);
    logger.WithError(err).Error("Internal API error");
    return std::unexpected(err);
  }
  if (const std::string length = resp->header.Get("Content-Length"); !length.empty()) {
    char* end = nullptr;
    const long long n = std::strtoll(length.c_str(), &end, 10);
    // Logged only if the whole header is a non-negative number; "12a" is left out without failing
    // the call.
    if (end != length.c_str() && *end == '\0' && n >= 0) logger = logger.WithField("content_length_bytes", n);
  }
  logger.Info("Finished HTTP request");
  return resp;
}

}  // namespace ostrel::client
