/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, which runs a
 * Git daemon process with the socket as its input and output. The context shared by these commands
 * and the listener are what the destructor uses to bring everything to an end.
 */
#include "internal/testhelper/git_daemon.h"

#include <cstdlib>

#include "internal/base/exec.h"
#include "internal/base/io.h"
#include "internal/testhelper/git.h"

namespace ostrel::testhelper {

Result<std::unique_ptr<GitDaemon>> GitDaemon::Start(std::string base) {
  Result<std::unique_ptr<net::Listener>> listener = net::Listen("tcp", "127.0.0.1:0");
  if (!listener) return std::unexpected(listener.error());
  std::unique_ptr<GitDaemon> daemon(new GitDaemon(std::move(base), std::move(*listener)));
  daemon->accepter_ = std::thread([d = daemon.get()] { d->acceptLoop(); });
  return daemon;
}

GitDaemon::GitDaemon(std::string base, std::unique_ptr<net::Listener> listener)
    : base_(std::move(base)), listener_(std::move(listener)) {
  std::tie(ctx_, cancel_) = WithCancel(Context());
}

GitDaemon::~GitDaemon() {
  // The order matters: cancelling ends running daemons, closing the listener ends acceptLoop, and
  // once that thread is joined connections_ can no longer grow. serve never takes mu_, so joining
  // under the lock cannot deadlock.
  cancel_();
  listener_->Close();
  accepter_.join();
  std::lock_guard lock(mu_);
  for (std::thread& t : connections_) t.join();
}

std::string GitDaemon::URL(std::string_view relative) const {
  return "git://" + listener_->Addr() + "/" + std::string(relative);
}

void GitDaemon::acceptLoop() {
  for (;;) {
    Result<net::Fd> conn = listener_->Accept();
    if (!conn) return;  // closed
    // The thread's lambda shares ownership, which keeps the descriptor's object alive while serve
    // uses the bare number.
    auto fd = std::make_shared<net::Fd>(std::move(*conn));
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] { serve(fd->get()); });
  }
}

void GitDaemon::serve(int fd) const {
  exec::Cmd cmd(ctx_, {GitPath(), "daemon", "--inetd", "--export-all", "--enable=receive-pack",
                       "--informative-errors", "--log-destination=stderr", "--base-path=" + base_});
  const char* path = std::getenv("PATH");
  cmd.Env = {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"), "GIT_CONFIG_GLOBAL=/dev/null",
             "GIT_CONFIG_NOSYSTEM=1"};
  FdReader in(fd);
  FdWriter out(fd);
  // Log lines go to the test's own standard error, apart from the protocol stream on the socket.
  FdWriter err(2);
  cmd.Stdin = &in;
  cmd.Stdout = &out;
  cmd.Stderr = &err;
  if (cmd.Start()) return;
  (void)cmd.Wait();
}

}  // namespace ostrel::testhelper
