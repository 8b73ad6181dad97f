// The transport of the platform's internal API: an HTTP client for the
// configured address (a Unix socket "http+unix://<path>", "http://" or
// "https://", the latter with further trusted authorities and an optional
// client certificate) and `WendexNetClient`, which sends each request to
// a path under "/api/v1/internal" with a short-lived JWT signed with the
// shared secret, optional basic authentication and the forwarding,
// correlation and user-agent headers, logs it, and turns error statuses
// into errors: `WendexRateLimitedError` for 429, `APIError` with the
// platform's message for the others, `APIError` "Internal API unreachable"
// when no answer came.
//
// The shared secret only keys the token's HMAC: it is never sent nor logged.
// Every request opens a connection of its own and closes it after the
// answer.
//
// Thread safety: a WendexNetClient serves any number of threads at once
// once SetUserAgent (if called) has returned.
#ifndef OSTREL_INTERNAL_WENDEX_CLIENT_TRANSPORT_H_
#define OSTREL_INTERNAL_WENDEX_CLIENT_TRANSPORT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/value.h"
#include "internal/httpclient/httpclient.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/wendex/client/errors.h"

namespace ostrel::client {

inline const Error ErrCafileNotFound = NewError("cafile not found");

// The platform refused a request, or could not be reached; the text is
// Msg unchanged.
class APIError final : public ErrorNode {
 public:
  explicit APIError(std::string msg) : Msg(std::move(msg)) {}
  std::string Message() const override { return Msg; }
  std::string TypeName() const override { return "client.APIError"; }
  std::string Msg;
};

// The JSON body of an error answer: {"message": "..."}.
struct ErrorResponse {
  std::string Message;
};

// The remote IP address of the user on whose behalf a request is made;
// sent as X-Forwarded-For.
extern const ContextKey<std::string> OriginalRemoteIPContextKey;

// The TLS settings an HTTPS client is built with.
struct httpClientCfg {
  std::string caFile;  // a PEM file of further trusted authorities
  std::string caPath;  // a directory of such files
  std::optional<config::TLSCertificate> cert;  // presented to the platform
};
using HTTPClientOption = std::function<void(httpClientCfg&)>;

HTTPClientOption WithClientCert(config::TLSCertificate cert);

// The error an answer with a status outside 200..399 stands for:
// WendexRateLimitedError for 429, else an APIError with the "message" of
// its JSON body, or "Internal API error (<status>)" when the body is no
// such JSON.
Error StatusError(const httpclient::Response& resp);

// An HTTP client for the platform's address: its transport, which bounds
// each request by the overall time-out, and the prefix of request URLs.
struct HTTPClient {
  std::shared_ptr<httpclient::RoundTripper> transport;
  std::string Host;
};

// The client for address ("http+unix://", "http://" or "https://", already
// percent-decoded). relativeURLRoot only matters for a socket; caFile,
// caPath and the options only for HTTPS; readTimeoutSeconds bounds each
// request, 300 seconds when 0. Fails with "unknown Wendex URL prefix", or
// "cannot find cafile %q: %w" around ErrCafileNotFound.
Result<std::shared_ptr<HTTPClient>> NewHTTPClientWithOpts(std::string_view address, std::string_view relativeURLRoot,
                                                          std::string_view caFile, std::string_view caPath,
                                                          uint64_t readTimeoutSeconds,
                                                          std::vector<HTTPClientOption> opts = {});

class WendexNetClient {
 public:
  WendexNetClient(log::Logger logger, std::string user, std::string password, std::string secret,
                  std::shared_ptr<HTTPClient> httpClient);

  void SetUserAgent(std::string userAgent) { userAgent_ = std::move(userAgent); }

  // The request to the path (with "/" and "/api/v1/internal" put in front
  // when it lacks them) without or with a JSON body; the answer for a
  // status from 200 to 399.
  Result<httpclient::Response> Get(const Context& ctx, std::string_view path) const;
  Result<httpclient::Response> Post(const Context& ctx, std::string_view path, const Value& data) const;
  Result<httpclient::Response> DoRequest(const Context& ctx, std::string_view method, std::string_view path,
                                         const std::optional<Value>& data) const;
  // Get, with the body of a 200 answer handed to body piece by piece as it
  // arrives instead of kept; the answer comes back without it. Bodies of
  // other answers are not handed over. A failure of body ends the request
  // with that error.
  Result<httpclient::Response> GetStream(const Context& ctx, std::string_view path,
                                         const httpclient::BodyFunc& body) const;

 private:
  Result<httpclient::Response> doRequest(const Context& ctx, std::string_view method, std::string_view path,
                                         const std::optional<Value>& data, const httpclient::BodyFunc& body) const;

  log::Logger logger_;
  std::shared_ptr<HTTPClient> httpClient_;
  std::string user_;
  std::string password_;
  std::string secret_;
  std::string userAgent_ = "Tarnlink";
};

// Fails with "unsupported protocol" without an HTTP client.
Result<std::unique_ptr<WendexNetClient>> NewWendexNetClient(log::Logger logger, std::string user, std::string password,
                                                           std::string secret, std::shared_ptr<HTTPClient> httpClient);

}  // namespace ostrel::client

#endif  // OSTREL_INTERNAL_WENDEX_CLIENT_TRANSPORT_H_
