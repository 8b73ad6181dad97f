// Outgoing HTTP: requests as callers build them, and the transports that
// carry them. A transport (`RoundTripper`) makes one exchange; transports
// that add something to every request (correlation headers, say) wrap
// another. `NewTransport` is the one that talks to the network, over
// libcurl.
//
// Thread safety: a RoundTripper may be used by any number of threads at
// once; requests and responses are values.
#ifndef OSTREL_INTERNAL_HTTPCLIENT_HTTPCLIENT_H_
#define OSTREL_INTERNAL_HTTPCLIENT_HTTPCLIENT_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace ostrel::httpclient {

// Header fields by name; names compare without regard to case.
class Header {
 public:
  // Replaces the field's values with value.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  struct Less {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  using Fields = std::map<std::string, std::vector<std::string>, Less>;
  const Fields& fields() const { return fields_; }

 private:
  Fields fields_;
};

struct Response;

// Takes the response body piece by piece as it arrives, with the response's
// status and header; a failure aborts the exchange, which then fails with
// it.
using BodyFunc = std::function<Error(const Response& head, std::string_view data)>;

struct Request {
  // Bounds the exchange: its deadline, and cancelling it aborts the exchange.
  Context ctx;
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;
  // When set, the response body goes here while it arrives, without bound,
  // instead of into Response::body.
  BodyFunc stream_body;
  // When set, sees each response's status and header as soon as its header
  // block has arrived, before any of its body (a redirect followed is a
  // response too; interim 1xx answers are not).
  std::function<void(const Response& head)> on_header;
};

struct Response {
  int status_code = 0;
  // The code and the reason of the status line, say "302 Found".
  std::string status;
  Header header;
  std::string body;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // One exchange: the response whatever its status, or why there is none.
  virtual Result<Response> RoundTrip(const Request& req) const = 0;
};

struct TransportOptions {
  // Bounds each exchange besides the request's context (redirects
  // included); zero: no bound.
  Duration timeout;
  // A longer response body fails the exchange.
  size_t max_response_bytes = 64 << 20;
  // Redirects followed in a row, 0 for none. Only a redirect (301, 302,
  // 303, 307 or 308 with a Location) to the request's own scheme, host and
  // port is followed, so the request's headers, credentials among them,
  // never reach another origin; any other answer, another origin's redirect
  // included, is the response. A 301, 302 or 303 repeats a request other
  // than GET or HEAD as a GET without body; a 307 or 308 repeats it as it
  // was. One more redirect than allowed fails the exchange.
  int max_redirects = 0;
  // When set, every connection goes to this Unix socket, whatever host and
  // port the URL names.
  std::string unix_socket;
  // Called for every TLS connection with its OpenSSL context (SSL_CTX)
  // before the handshake, to trust further authorities or present a client
  // certificate; false fails the exchange.
  std::function<bool(void* ssl_ctx)> configure_tls;
  // The lowest TLS version accepted: TLS 1.2 when set.
  bool min_tls12 = false;
  // Whether the connection is closed after the exchange instead of kept for
  // the next one (which also asks the server to close it).
  bool close_connection = false;
  // Bounds making the connection; zero: libcurl's default.
  Duration connect_timeout;
  // Speaks HTTP/1.1 only, never offering HTTP/2.
  bool http1_only = false;
  // When set (an IP address literal), every connection goes to this address
  // at the URL's port, whatever host the URL names and without a proxy; the
  // Host header and the TLS name and certificate check keep the URL's host.
  std::string pinned_address;
};

// Talks to the network: http and https only, TLS peers verified. Errors
// read "<method> "<url>": <reason>", the URL without user information.
std::shared_ptr<RoundTripper> NewTransport(TransportOptions options = {});

}  // namespace ostrel::httpclient

#endif  // OSTREL_INTERNAL_HTTPCLIENT_HTTPCLIENT_H_
