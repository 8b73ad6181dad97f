/*
 * Launches the s3rver program through EmulatorProcess and turns the port it reports into an S3
 * URL. Starting checks for the program, builds the child's environment, starts it and waits for
 * its listening line; only then are the endpoint, URL and this process's credentials set. A
 * failure at an earlier step returns an error and destroys the half-made object.
 */
#include "internal/testhelper/s3rver.h"

#include <stdlib.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "internal/base/format.h"
#include "internal/testhelper/emulator.h"

extern char** environ;

namespace ostrel::testhelper {
namespace {

// Where scripts/setup.sh installs it.
std::string s3rverPath() { return EmulatorProgram("OSTREL_S3RVER", "s3rver-3.7.1/node_modules/.bin/s3rver"); }

// With PATH "/a::/b" it tries "/a", skips the empty entry and then tries "/b". An unset PATH finds
// nothing.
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
  EmulatorProcess process;
};

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
S3rver::~S3rver() = default;

std::string S3rver::Log() const { return impl_->process.Log(); }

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
  EmulatorProcess& process = server->impl_->process;
  std::vector<std::string> env;
  // The caller's own NODE_OPTIONS is left out, not merged, so the child gets just the one entry
  // added below.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("NODE_OPTIONS=")) env.emplace_back(*e);
  }
  // The emulator makes the continuation tokens of paged listings with a
  // cipher that Node 17 and later keep in OpenSSL's legacy provider.
  env.emplace_back("NODE_OPTIONS=--openssl-legacy-provider");
  // Port 0 lets the kernel choose a free port, so test processes running side by side do not
  // collide.
  if (Error err = process.Start({program, "-d", process.dir().Mkdir("data"), "-a", "127.0.0.1", "-p", "0",
                                 "--configure-bucket", bucket},
                                std::move(env))) {
    return std::unexpected(err);
  }
  // The chosen port is known only from the emulator's output, so the URL cannot be built before
  // this.
  Result<std::string> port = process.WaitForPort("listening on 127.0.0.1:", "s3rver");
  if (!port) return std::unexpected(port.error());
  server->endpoint_ = "http://127.0.0.1:" + *port;
  server->url_ = "s3://" + bucket + "?endpoint=" + server->endpoint_ + "&use_path_style=true&region=us-east-1";
  ::setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
  return server;
}

}  // namespace ostrel::testhelper
