#include "internal/httpclient/httpclient.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "internal/base/format.h"

namespace ostrel::httpclient {

bool Header::Less::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) < std::tolower(y);
  });
}

void Header::Set(std::string_view name, std::string value) {
  Del(name);
  fields_[std::string(name)].push_back(std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  auto it = fields_.find(name);
  if (it == fields_.end()) it = fields_.emplace(std::string(name), std::vector<std::string>()).first;
  it->second.push_back(std::move(value));
}

void Header::Del(std::string_view name) {
  if (auto it = fields_.find(name); it != fields_.end()) fields_.erase(it);
}

std::string Header::Get(std::string_view name) const {
  auto it = fields_.find(name);
  return it == fields_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? std::vector<std::string>() : it->second;
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL as errors show it: without user information, which may hold a
// password or a key.
std::string Shown(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

struct Exchange {
  const Request* req;
  size_t max_body;
  Response resp;
  bool too_long = false;
  CURL* curl = nullptr;
  // The failure of the request's stream_body.
  Error stream_err;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (ex->req->stream_body) {
    long code = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &code);
    ex->resp.status_code = static_cast<int>(code);
    if (Error err = ex->req->stream_body(ex->resp, std::string_view(data, len))) {
      ex->stream_err = err;
      return 0;  // aborts the transfer
    }
    return len;
  }
  if (ex->resp.body.size() + len > ex->max_body) {
    ex->too_long = true;
    return 0;  // aborts the transfer
  }
  ex->resp.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) {  // the end of a header block
    long code = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && ex->req->on_header) {
      ex->resp.status_code = static_cast<int>(code);
      ex->req->on_header(ex->resp);
    }
    return len;
  }
  if (line.starts_with("HTTP/")) {
    ex->resp.header = Header();  // a new response (after 100 Continue, say)
    const size_t space = line.find(' ');
    ex->resp.status = space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  ex->resp.header.Add(line.substr(0, colon), std::string(value));
  return len;
}

CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* user) {
  const auto* configure = static_cast<const std::function<bool(void*)>*>(user);
  return (*configure)(ssl_ctx) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// Aborts the transfer once the request's context is done.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->req->ctx.Done() ? 1 : 0;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The scheme, host and port of an absolute URL, the port filled in from the
// scheme when it names none, the host in lower case; empty when the URL
// cannot be parsed.
std::string Origin(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  std::string origin;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK || value == nullptr) return "";
    std::string text(value);
    curl_free(value);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
    origin += text + "\n";
  }
  return origin;
}

bool SameOrigin(const std::string& from, const std::string& to) {
  const std::string origin = Origin(from);
  return !origin.empty() && origin == Origin(to);
}

class curlTransport final : public RoundTripper {
 public:
  explicit curlTransport(TransportOptions options) : options_(options) { GlobalInit(); }

  Result<Response> RoundTrip(const Request& req) const override {
    auto fail = [&](std::string_view reason) {
      return std::unexpected(Errorf("%s %q: %s", req.method, Shown(req.url), reason));
    };
    // The context's own errors stay recognisable through the wrapping.
    auto failWith = [&](const Error& err) {
      return std::unexpected(Errorf("%s %q: %w", req.method, Shown(req.url), err));
    };
    if (Error err = req.ctx.Err()) return failWith(err);

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail("cannot make a transfer");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    for (const auto& [name, values] : req.header.fields()) {
      for (const std::string& v : values) {
        headers.reset(curl_slist_append(headers.release(), (name + ": " + v).c_str()));
      }
    }
    // Without this, curl would send "Expect: 100-continue" and wait.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    Exchange ex{&req, options_.max_response_bytes, {}};
    CURL* c = curl.get();
    ex.curl = c;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connectTo(nullptr, curl_slist_free_all);
    if (!options_.pinned_address.empty()) {
      // Any host and port of the URL goes to the pinned address at the
      // URL's port.
      const bool v6 = options_.pinned_address.find(':') != std::string::npos;
      const std::string to = v6 ? "[" + options_.pinned_address + "]" : options_.pinned_address;
      connectTo.reset(curl_slist_append(nullptr, ("::" + to + ":").c_str()));
      curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    }
    if (options_.http1_only) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (options_.connect_timeout > Duration()) {
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.Milliseconds()));
    }
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (options_.close_connection) {
      headers.reset(curl_slist_append(headers.release(), "Connection: close"));
      curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (!options_.unix_socket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket.c_str());
    if (options_.min_tls12) curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (options_.configure_tls) {
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &options_.configure_tls);
    }
    if (req.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (req.method == "POST") {
      // A plain POST, which redirects may turn into a GET as HTTP clients do.
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else if (req.method != "GET" || !req.body.empty()) {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);

    // The overall bound, which covers every redirect of the exchange.
    Duration limit = options_.timeout;
    bool limit_is_deadline = false;
    if (auto deadline = req.ctx.Deadline()) {
      const Duration left(*deadline - Clock::now());
      if (limit <= Duration() || left < limit) {
        limit = left;
        limit_is_deadline = true;
      }
      if (limit <= Duration()) return failWith(ErrDeadlineExceeded);
    }
    const TimePoint start = Clock::now();

    for (int redirects = 0;; ++redirects) {
      if (limit > Duration()) {
        const Duration left = limit - Duration(Clock::now() - start);
        if (left <= Duration()) return limit_is_deadline ? failWith(ErrDeadlineExceeded) : fail("Timeout was reached");
        // Rounded up: the transfer must not end before the deadline has
        // passed, or its failure would read as the deadline's too soon.
        const int64_t ms = (left.Nanoseconds() + 999999) / 1000000;
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, ms)));
      }
      ex.resp = Response();
      const CURLcode rc = curl_easy_perform(c);
      if (rc != CURLE_OK) {
        if (ex.stream_err) return std::unexpected(Errorf("%s %q: %w", req.method, Shown(req.url), ex.stream_err));
        if (ex.too_long) return fail(Sprintf("response body exceeds %d bytes", options_.max_response_bytes));
        if (rc == CURLE_ABORTED_BY_CALLBACK && req.ctx.Err()) return failWith(req.ctx.Err());
        // curl's own clock may call time a moment before the context's
        // deadline has passed: the deadline it was given is the context's.
        if (rc == CURLE_OPERATION_TIMEDOUT && limit_is_deadline) return failWith(ErrDeadlineExceeded);
        return fail(curl_easy_strerror(rc));
      }
      long code = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
      ex.resp.status_code = static_cast<int>(code);
      if (options_.max_redirects <= 0 || !IsRedirect(code)) break;
      char* location = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr || !SameOrigin(req.url, location)) break;
      if (redirects == options_.max_redirects) {
        return fail(Sprintf("stopped after %d redirects", options_.max_redirects));
      }
      const std::string next(location);
      curl_easy_setopt(c, CURLOPT_URL, next.c_str());
      if (code != 307 && code != 308 && req.method != "GET" && req.method != "HEAD") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      }
    }
    return std::move(ex.resp);
  }

 private:
  const TransportOptions options_;
};

}  // namespace

std::shared_ptr<RoundTripper> NewTransport(TransportOptions options) {
  return std::make_shared<curlTransport>(options);
}

}  // namespace ostrel::httpclient
