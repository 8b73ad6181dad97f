// Helpers shared by the tracing tests.
#ifndef OSTREL_CORVIK_TRACE_TRACE_TESTUTIL_H_
#define OSTREL_CORVIK_TRACE_TRACE_TESTUTIL_H_

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvik/trace/sdk.h"

namespace ostrel::trace::tracetest {

// A span processor that keeps every ended span, in the order they ended.
// OnEnd may be called concurrently; read spans once the spans have ended.
class CollectingProcessor final : public SpanProcessor {
 public:
  void OnEnd(const SpanData& span) override {
    std::lock_guard lock(mu);
    spans.push_back(span);
  }
  Error Shutdown(const Context&) override { return Error(); }
  std::mutex mu;
  std::vector<SpanData> spans;
};

// An OTLP collector on a port of its own: keeps every request it receives
// and answers with `status`.
class Collector {
 public:
  struct Received {
    std::string path;
    std::string content_type;
    std::string authorization;
    std::string body;
  };

  Collector() {
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& resp) {
      std::lock_guard lock(mu_);
      received_.push_back({req.path, req.get_header_value("Content-Type"), req.get_header_value("Authorization"),
                           req.body});
      resp.status = status;
      resp.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping a server that has not started listening yet would not stop it.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Collector() {
    server_.stop();
    thread_.join();
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

  std::atomic<int> status = 200;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Received> received_;
};

}  // namespace ostrel::trace::tracetest

#endif  // OSTREL_CORVIK_TRACE_TRACE_TESTUTIL_H_
