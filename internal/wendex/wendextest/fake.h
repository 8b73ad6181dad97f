// A stand-in for the platform's internal API in tests: an HTTP (or HTTPS)
// server on a port of its own, or a bare HTTP/1.1 responder on a Unix
// socket, answering each path as the test sets it and recording what
// arrives.
//
// Thread safety: set answers before the requests that should see them;
// received() may be called at any time.
#ifndef OSTREL_INTERNAL_WENDEX_WENDEXTEST_FAKE_H_
#define OSTREL_INTERNAL_WENDEX_WENDEXTEST_FAKE_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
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

struct Received {
  std::string method;
  std::string path;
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

// One answer to every request on a Unix socket.
class UnixSocketAPI {
 public:
  UnixSocketAPI(std::string path, Answer answer);
  ~UnixSocketAPI();
  std::vector<Received> received();

 private:
  std::string path_;
  Answer answer_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Received> received_;  // guarded by mu_
};

}  // namespace ostrel::wendextest

#endif  // OSTREL_INTERNAL_WENDEX_WENDEXTEST_FAKE_H_
