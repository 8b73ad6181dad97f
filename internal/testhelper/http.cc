#include "internal/testhelper/http.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace ostrel::testhelper {

RecordingHTTPServer::RecordingHTTPServer() : server_(std::make_unique<httplib::Server>()) {
  auto record = [this](const httplib::Request& req, httplib::Response& resp) {
    // The answer is fixed before the request shows: a test that changes the
    // status after seeing a request changes the answers to later ones only.
    resp.status = status;
    resp.set_content("{}", "application/json");
    Received r{req.method, req.path, {}, req.body};
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      r.headers[lower] = value;
    }
    {
      std::lock_guard lock(mu_);
      received_.push_back(std::move(r));
    }
    cv_.notify_all();
  };
  server_->Post(R"(/.*)", record);
  server_->Get(R"(/.*)", record);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Stopping a server that has not started listening yet would not stop it.
  while (!server_->is_running()) std::this_thread::yield();
}

RecordingHTTPServer::~RecordingHTTPServer() {
  server_->stop();
  thread_.join();
}

std::string RecordingHTTPServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<RecordingHTTPServer::Received> RecordingHTTPServer::received() {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<RecordingHTTPServer::Received> RecordingHTTPServer::Wait(size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(30), [&] { return received_.size() >= n; });
  return received_;
}

}  // namespace ostrel::testhelper
