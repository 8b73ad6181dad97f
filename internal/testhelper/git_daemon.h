// A Git server for tests: `git daemon` of the packed Git serving the
// repositories below a directory over git:// on the loopback, so that code
// that fetches from and pushes to another machine meets a real server.
//
// The test's own listener takes connections on an ephemeral port of
// 127.0.0.1 and hands each to `git daemon --inetd`, which exports every
// repository below the directory and accepts pushes.
//
// Thread safety: URL may be called from any thread. Destruction stops the
// listener, ends the daemons still serving and waits for them.
#ifndef OSTREL_INTERNAL_TESTHELPER_GIT_DAEMON_H_
#define OSTREL_INTERNAL_TESTHELPER_GIT_DAEMON_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net.h"

namespace ostrel::testhelper {

class GitDaemon {
 public:
  // Serves the repositories below base (an absolute directory).
  static Result<std::unique_ptr<GitDaemon>> Start(std::string base);
  ~GitDaemon();
  GitDaemon(const GitDaemon&) = delete;
  GitDaemon& operator=(const GitDaemon&) = delete;

  // "git://127.0.0.1:<port>/<relative>": the repository at base/relative.
  std::string URL(std::string_view relative) const;

 private:
  GitDaemon(std::string base, std::unique_ptr<net::Listener> listener);
  void acceptLoop();
  void serve(int fd) const;

  const std::string base_;
  const std::unique_ptr<net::Listener> listener_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_GIT_DAEMON_H_
