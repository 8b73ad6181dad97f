#include "internal/wendex/wendextest/fake.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ostrel::wendextest {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    default: return "Status";
  }
}

}  // namespace

FakeAPI::FakeAPI() : server_(std::make_unique<httplib::Server>()) { Start(); }

FakeAPI::FakeAPI(const std::string& cert_file, const std::string& key_file, const std::string& client_ca)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str(),
                                                   client_ca.empty() ? nullptr : client_ca.c_str())),
      tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("the TLS server cannot use its certificate");
  Start();
}

void FakeAPI::Start() {
  auto handle = [this](const httplib::Request& req, httplib::Response& resp) {
    Received r{req.method, req.path, {}, req.body};
    for (const auto& [name, value] : req.headers) r.headers[Lower(name)] = value;
    std::string target = req.target.empty() ? req.path : req.target;
    Answer answer{404, "application/json", R"({"message":"not found"})", ""};
    {
      std::lock_guard lock(mu_);
      received_.push_back(std::move(r));
      if (auto it = answers_.find(target); it != answers_.end()) answer = it->second;
    }
    resp.status = answer.status;
    if (!answer.location.empty()) resp.set_header("Location", answer.location);
    resp.set_content(answer.body, answer.content_type.c_str());
  };
  server_->Get(R"(/.*)", handle);
  server_->Post(R"(/.*)", handle);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Stopping a server that has not started listening yet would not stop it.
  while (!server_->is_running()) std::this_thread::yield();
}

FakeAPI::~FakeAPI() {
  server_->stop();
  thread_.join();
}

std::string FakeAPI::URL() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeAPI::Set(const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(answer);
}

std::vector<Received> FakeAPI::received() {
  std::lock_guard lock(mu_);
  return received_;
}

UnixSocketAPI::UnixSocketAPI(std::string path, Answer answer) : path_(std::move(path)), answer_(std::move(answer)) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
    throw std::runtime_error("listening on " + path_ + " failed");
  }
  thread_ = std::thread([this] {
    for (int conn; (conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      // Reads the head and a body of Content-Length bytes, then answers and
      // closes: enough for one request per connection.
      std::string data;
      char buf[4096];
      size_t head_end = std::string::npos;
      size_t want = 0;
      for (;;) {
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
          const std::string lower = Lower(data.substr(0, head_end));
          if (size_t cl = lower.find("content-length:"); cl != std::string::npos) {
            want = std::stoul(lower.substr(cl + 15));
          }
        }
        if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      Received r;
      if (head_end != std::string::npos) {
        std::string head = data.substr(0, head_end);
        size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        r.method = request_line.substr(0, request_line.find(' '));
        r.path = request_line.substr(r.method.size() + 1, request_line.rfind(' ') - r.method.size() - 1);
        for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
          const size_t next = head.find("\r\n", pos + 2);
          const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
          if (size_t colon = line.find(':'); colon != std::string::npos) {
            r.headers[Lower(line.substr(0, colon))] = line.substr(line.find_first_not_of(' ', colon + 1));
          }
          pos = next;
        }
        r.body = data.substr(head_end + 4);
      }
      {
        std::lock_guard lock(mu_);
        received_.push_back(std::move(r));
      }
      const std::string resp = "HTTP/1.1 " + std::to_string(answer_.status) + " " + StatusText(answer_.status) +
                               "\r\nContent-Type: " + answer_.content_type + "\r\nContent-Length: " +
                               std::to_string(answer_.body.size()) + "\r\nConnection: close\r\n\r\n" + answer_.body;
      (void)!::write(conn, resp.data(), resp.size());
      ::close(conn);
    }
  });
}

UnixSocketAPI::~UnixSocketAPI() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

std::vector<Received> UnixSocketAPI::received() {
  std::lock_guard lock(mu_);
  return received_;
}

}  // namespace ostrel::wendextest
