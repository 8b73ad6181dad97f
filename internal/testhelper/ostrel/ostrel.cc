#include "internal/testhelper/ostrel/ostrel.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "grpc/health/v1/health.ostrel.h"
#include "internal/base/format.h"
#include "internal/base/net.h"
#include <httplib.h>

extern char** environ;

namespace ostrel::testhelper {

Error OstrelProcess::LockedWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  return Error();
}

std::string OstrelProcess::LockedWriter::str() const {
  std::lock_guard lock(mu_);
  return buf_;
}

OstrelProcess::OstrelProcess(OstrelOptions opts) {
  storage_ = dir_.Mkdir("storage");
  runtime_ = dir_.Mkdir("run");
  socket_ = dir_.Join("ostrel.socket");
  const std::string wendex = opts.wendex_url.empty() ? "http+unix://" + dir_.Join("wendex.socket") : opts.wendex_url;
  {
    auto listener = net::Listen("tcp", "127.0.0.1:0");
    if (!listener) {
      ADD_FAILURE() << listener.error().Message();
      return;
    }
    metrics_ = (*listener)->Addr();
  }
  const std::string config = dir_.Write("config.toml", Sprintf(R"(socket_path = "%s"
prometheus_listen_addr = "%s"
bin_dir = "%s"
runtime_dir = "%s"

[[storage]]
name = "default"
path = "%s"

[wendex]
url = "%s"
secret = "test"

[logging]
format = "json"
level = "%s"
%s
)",
                                                               socket_, metrics_, opts.bin_dir, runtime_, storage_,
                                                               wendex, opts.log_level, opts.extra_config));
  cmd_ = std::make_unique<exec::Cmd>(Context::Background(), std::vector<std::string>{opts.binary, "serve", config});
  for (char** e = environ; *e != nullptr; ++e) cmd_->Env.emplace_back(*e);
  cmd_->Stdout = &out_;
  cmd_->Stderr = &err_;
  if (Error err = cmd_->Start()) {
    ADD_FAILURE() << "starting ostrel: " << err.Message();
    cmd_.reset();
    return;
  }
  // Serving once the health service answers on the socket.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto conn = rpc::ClientConn::Dial(address())) {
      if (grpc::health::v1::HealthClient(*conn).Check(Context::Background(), {}).has_value()) {
        conn_ = *conn;
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "ostrel did not serve: " << log();
}

OstrelProcess::~OstrelProcess() {
  if (cmd_ == nullptr) return;
  conn_.reset();
  (void)cmd_->Signal(SIGTERM);
  (void)cmd_->Wait();
}

std::string OstrelProcess::metrics() const {
  const size_t colon = metrics_.rfind(':');
  httplib::Client client(metrics_.substr(0, colon), std::stoi(metrics_.substr(colon + 1)));
  auto res = client.Get("/metrics");
  if (!res) {
    ADD_FAILURE() << "metrics page: " << httplib::to_string(res.error());
    return "";
  }
  return res->body;
}

double OstrelProcess::metric(const std::string& series) const {
  const std::string page = metrics();
  for (size_t start = 0, end; start < page.size(); start = end + 1) {
    end = page.find('\n', start);
    if (end == std::string::npos) end = page.size();
    const std::string_view line(page.data() + start, end - start);
    if (line.size() > series.size() && line.substr(0, series.size()) == series && line[series.size()] == ' ') {
      return std::stod(std::string(line.substr(series.size() + 1)));
    }
  }
  return 0;
}

std::string OstrelProcess::log() const { return out_.str() + err_.str(); }

std::vector<std::string> OstrelProcess::logLines(const std::vector<std::string>& needles) const {
  std::vector<std::string> found;
  const std::string text = log();
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    bool all = true;
    for (const std::string& needle : needles) all = all && line.find(needle) != std::string_view::npos;
    if (all) found.emplace_back(line);
  }
  return found;
}

bool OstrelProcess::logged(const std::vector<std::string>& needles) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    if (!logLines(needles).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace ostrel::testhelper
