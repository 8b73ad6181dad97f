// A real `ostrel` serving a storage "default" in a temporary directory,
// for the tests of the diff service that call it over its Unix socket.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_DIFF_TESTSERVER_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_DIFF_TESTSERVER_TEST_H_

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grpc/health/v1/health.ostrel.h"
#include "internal/base/exec.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/grpc/rpc/client.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

extern char** environ;

namespace ostrel::service::diff::testserver {

// The packed Git in repo; the test fails on an error.
inline std::string git(const std::string& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {testhelper::GitPath(), "-C", repo});
  Result<std::string> out = testhelper::Run(args);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

// A real server process on a storage "default" in a temporary directory.
class OstrelProcess {
 public:
  OstrelProcess() {
    storage_ = dir_.Mkdir("storage");
    socket_ = dir_.Join("ostrel.socket");
    const std::string config = dir_.Write("config.toml", Sprintf(R"(socket_path = "%s"
bin_dir = "%s"
runtime_dir = "%s"

[[storage]]
name = "default"
path = "%s"

[wendex]
url = "http+unix://%s"
secret = "test"

[logging]
format = "json"
level = "warn"
)",
                                                                 socket_, OSTREL_BIN_DIR, dir_.Mkdir("run"), storage_,
                                                                 dir_.Join("wendex.socket")));
    cmd_ = std::make_unique<exec::Cmd>(Context::Background(), std::vector<std::string>{OSTREL_BINARY, "serve", config});
    for (char** e = environ; *e != nullptr; ++e) cmd_->Env.emplace_back(*e);
    cmd_->Stdout = &out_;
    cmd_->Stderr = &err_;
    if (Error err = cmd_->Start()) {
      ADD_FAILURE() << err.Message();
      return;
    }
    // Serving once the health service answers on the socket.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto conn = rpc::ClientConn::Dial("unix:" + socket_)) {
        if (grpc::health::v1::HealthClient(*conn).Check(Context::Background(), {}).has_value()) {
          conn_ = *conn;
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "ostrel did not serve: " << err_.str();
  }

  ~OstrelProcess() {
    if (cmd_ == nullptr) return;
    conn_.reset();
    (void)cmd_->Signal(SIGTERM);
    (void)cmd_->Wait();
  }

  const std::string& storage() const { return storage_; }
  std::shared_ptr<rpc::ClientConn> conn() const { return conn_; }
  // Whether the server logs a line holding every one of needles, waiting
  // for it up to a minute.
  bool logged(const std::vector<std::string>& needles) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      const std::string log = out_.str() + "\n" + err_.str();
      for (size_t start = 0, end; start < log.size(); start = end + 1) {
        end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string_view line(log.data() + start, end - start);
        bool all = true;
        for (const std::string& needle : needles) all = all && line.find(needle) != std::string_view::npos;
        if (all) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

 private:
  testhelper::TempDir dir_;
  std::string storage_, socket_;
  // The server's output, read by the tests while the server writes it.
  class LockedWriter final : public Writer {
   public:
    Error Write(std::string_view data) override {
      std::lock_guard lock(mu_);
      buf_.append(data);
      return Error();
    }
    std::string str() const {
      std::lock_guard lock(mu_);
      return buf_;
    }

   private:
    mutable std::mutex mu_;
    std::string buf_;
  };
  LockedWriter out_, err_;
  std::unique_ptr<exec::Cmd> cmd_;
  std::shared_ptr<rpc::ClientConn> conn_;
};

}  // namespace ostrel::service::diff::testserver

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_DIFF_TESTSERVER_TEST_H_
