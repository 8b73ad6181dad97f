// A stand-in for the platform's internal API in tests: an HTTP (or HTTPS)
// server on a port of its own, or a bare HTTP/1.1 responder on a Unix
// socket, answering each request-target (path and query) as the test sets
// it and recording what arrives; and a check of the token a request
// carries.
//
// Thread safety: set answers before the requests that should see them;
// received() may be called at any time.
#ifndef OSTREL_INTERNAL_WENDEX_WENDEXTEST_FAKE_H_
#define OSTREL_INTERNAL_WENDEX_WENDEXTEST_FAKE_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}  // namespace httplib

namespace ostrel::wendextest {

struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body = "{}";
  std::string location;  // a Location header, for redirects
};

// The answer to a request-target that the test has not set.
Answer NotFound();

struct Received {
  std::string method;
  std::string path;    // decoded, without the query
  std::string target;  // the request-target as sent, query included
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class FakeAPI {
 public:
  // Plain HTTP on 127.0.0.1.
  FakeAPI();
  // HTTPS with the certificate and key files; with client_ca, clients must
  // present a certificate that it signed.
  FakeAPI(const std::string& cert_file, const std::string& key_file, const std::string& client_ca = "");
  ~FakeAPI();

  // "http://127.0.0.1:<port>" or "https://localhost:<port>".
  std::string URL() const;
  // How the path (with its query) is answered; 404 for a path without one.
  void Set(const std::string& path, Answer answer);
  std::vector<Received> received();

 private:
  void Start();

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;  // guarded by mu_
  std::vector<Received> received_;         // guarded by mu_
};

// The same on a Unix socket, one request per connection; requests to a
// target without an answer of its own get the fallback.
class UnixSocketAPI {
 public:
  UnixSocketAPI(std::string path, Answer fallback = NotFound());
  ~UnixSocketAPI();
  // How the request-target (path with its query) is answered.
  void Set(const std::string& target, Answer answer);
  std::vector<Received> received();

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  Answer fallback_;                        // guarded by mu_
  std::map<std::string, Answer> answers_;  // guarded by mu_
  std::vector<Received> received_;         // guarded by mu_
};

// The claims of the request's "Tarnlink-Api-Request" token when it is an
// HS256 JWT signed with secret (without surrounding white space).
struct TokenClaims {
  std::string iss;
  long long iat = 0;
  long long exp = 0;
  std::vector<std::string> claims;  // every claim's name, in order
};
// Fails with why the token is missing, malformed or not signed with secret.
std::optional<TokenClaims> VerifyToken(const Received& req, std::string_view secret, std::string* why = nullptr);

}  // namespace ostrel::wendextest

#endif  // OSTREL_INTERNAL_WENDEX_WENDEXTEST_FAKE_H_
