#include "internal/testhelper/s3rver.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "internal/base/exec.h"
#include "internal/base/format.h"
#include "internal/testhelper/emulator.h"
#include "internal/testhelper/fs.h"

extern char** environ;

namespace ostrel::testhelper {
namespace {

// Where scripts/setup.sh installs it.
std::string s3rverPath() { return EmulatorProgram("OSTREL_S3RVER", "s3rver-3.7.1/node_modules/.bin/s3rver"); }

bool onPath(const std::string& program) {
  const char* path = ::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

struct S3rver::Impl {
  TempDir dir;
  LockedBuffer out, err;
  std::unique_ptr<exec::Cmd> cmd;
};

S3rver::~S3rver() {
  if (impl_->cmd == nullptr) return;
  (void)impl_->cmd->Signal(SIGTERM);
  (void)impl_->cmd->Wait();
}

std::string S3rver::Log() const { return impl_->out.str() + impl_->err.str(); }

std::string S3rverUnavailable() {
  if (!onPath("node")) return "node is not installed on this machine: the S3 emulator s3rver cannot run";
  return "";
}

Result<std::unique_ptr<S3rver>> StartS3rver(const std::string& bucket) {
  const std::string program = s3rverPath();
  if (::access(program.c_str(), X_OK) != 0) {
    return std::unexpected(Errorf("s3rver is not installed at %s: run scripts/setup.sh", program));
  }
  auto server = std::unique_ptr<S3rver>(new S3rver());
  server->impl_ = std::make_unique<S3rver::Impl>();
  S3rver::Impl& impl = *server->impl_;
  impl.cmd = std::make_unique<exec::Cmd>(
      Context::Background(), std::vector<std::string>{program, "-d", impl.dir.Mkdir("data"), "-a", "127.0.0.1", "-p",
                                                       "0", "--configure-bucket", bucket});
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("NODE_OPTIONS=")) impl.cmd->Env.emplace_back(*e);
  }
  // The emulator makes the continuation tokens of paged listings with a
  // cipher that Node 17 and later keep in OpenSSL's legacy provider.
  impl.cmd->Env.emplace_back("NODE_OPTIONS=--openssl-legacy-provider");
  impl.cmd->Stdout = &impl.out;
  impl.cmd->Stderr = &impl.err;
  if (Error err = impl.cmd->Start()) return std::unexpected(err);
  const std::string marker = "listening on 127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const std::string out = impl.out.str();
    if (const size_t at = out.find(marker); at != std::string::npos) {
      const size_t end = out.find_first_not_of("0123456789", at + marker.size());
      if (end != std::string::npos) {
        server->endpoint_ = "http://127.0.0.1:" + out.substr(at + marker.size(), end - at - marker.size());
        break;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(Errorf("s3rver did not start: %s", server->Log()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server->url_ = "s3://" + bucket + "?endpoint=" + server->endpoint_ + "&use_path_style=true&region=us-east-1";
  ::setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
  return server;
}

}  // namespace ostrel::testhelper
