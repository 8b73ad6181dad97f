// A real `ostrel` process for tests that call a running server: it serves
// one storage ("default" unless named otherwise) in a temporary directory
// on a Unix socket (and, when asked, on a loopback TCP port), with the
// platform's internal API at a URL the test chooses (a wendextest fake,
// say), and its hook executables unpacked from the build's bin directory,
// so that Git run by the server calls back into it as in production.
//
//   testhelper::OstrelProcess server({.binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR,
//                                     .wendex_url = platform.URL()});
//   auto conn = server.conn();  // a plain client on its socket
//
// A test of what happens to the server's peers can kill the process
// (SIGKILL), stop and continue it (SIGSTOP, SIGCONT), and start it again
// on the same socket, port and storage.
//
// Thread safety: the accessors may be called from any thread while the
// process runs; construction and destruction belong to the test's thread.
#ifndef OSTREL_INTERNAL_TESTHELPER_OSTREL_OSTREL_H_
#define OSTREL_INTERNAL_TESTHELPER_OSTREL_OSTREL_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/io.h"
#include "internal/grpc/rpc/client.h"
#include "internal/testhelper/fs.h"

namespace ostrel::testhelper {

struct OstrelOptions {
  // The executable and the directory of its auxiliary binaries (the
  // build's bin directory, which holds ostrel-hooks).
  std::string binary;
  std::string bin_dir;
  // The platform's internal API; a Unix socket nobody serves when empty.
  std::string wendex_url;
  // Further configuration, appended to the file as written.
  std::string extra_config;
  // The log level; records go to the process's standard output as JSON.
  std::string log_level = "info";
  // The name of the storage the server serves.
  std::string storage_name = "default";
  // The shared secret clients must authenticate with; none when empty.
  std::string token;
  // Whether the server also listens on a TCP port of the loopback address.
  bool tcp = false;
  // Environment entries ("NAME=value") that replace or join the test's own.
  std::vector<std::string> env;
};

class OstrelProcess {
 public:
  // Starts the server and waits until its health service answers; the
  // test fails when it does not within a minute.
  explicit OstrelProcess(OstrelOptions opts);
  // Terminates the server (killing it when it is stopped) and waits for it.
  ~OstrelProcess();
  OstrelProcess(const OstrelProcess&) = delete;
  OstrelProcess& operator=(const OstrelProcess&) = delete;

  // The storage's directory and name.
  const std::string& storage() const { return storage_; }
  const std::string& storageName() const { return opts_.storage_name; }
  // The token clients authenticate with; empty for none.
  const std::string& token() const { return opts_.token; }
  // The configured runtime directory (the server works in a directory of
  // its own below it).
  const std::string& runtimeDir() const { return runtime_; }
  // The configuration file the server runs on (for the subcommands that
  // find the server through it).
  const std::string& configPath() const { return config_; }
  // "unix:<socket>", to dial.
  std::string address() const { return "unix:" + socket_; }
  // "tcp://127.0.0.1:<port>" when the server listens on TCP, else empty.
  std::string tcpAddress() const { return tcp_.empty() ? "" : "tcp://" + tcp_; }
  // The server's process ID.
  int pid() const { return cmd_ == nullptr ? -1 : cmd_->Pid(); }
  // A client connection on the socket (authenticating with the token, if
  // any), made at start.
  std::shared_ptr<rpc::ClientConn> conn() const { return conn_; }

  // Kills the server with SIGKILL and waits for it.
  void Kill();
  // Stops (SIGSTOP) and continues (SIGCONT) the server.
  void Stop();
  void Continue();
  // Terminates the server if it runs (killing it when it is stopped), then
  // starts it again on the same configuration and waits until it serves.
  void Restart();
  // Whether the process runs (stopped or not).
  bool running() const { return cmd_ != nullptr; }
  // The text of the server's metrics page.
  std::string metrics() const;
  // The value of one series of the metrics page ("name{labels}" exactly as
  // the page writes it); 0 when absent.
  double metric(const std::string& series) const;
  // What the server wrote to standard output and standard error so far.
  std::string log() const;
  // Whether the server has logged a line holding every one of needles,
  // waiting up to a minute for it.
  bool logged(const std::vector<std::string>& needles) const;
  // The lines of the log holding every one of needles, without waiting.
  std::vector<std::string> logLines(const std::vector<std::string>& needles) const;

 private:
  // The server's output, read by the tests while the server writes it.
  class LockedWriter final : public Writer {
   public:
    Error Write(std::string_view data) override;
    std::string str() const;
    void Clear();

   private:
    mutable std::mutex mu_;
    std::string buf_;
  };

  // Picks the listeners' addresses and writes config_; false (the test
  // failed) when no address is free.
  bool Configure();
  // Starts the process on config_ and waits until it serves, or until it
  // reports a listener's port taken (kPortTaken: the test has not failed).
  enum class StartResult { kServing, kPortTaken, kFailed };
  StartResult Start();
  // Ends the process with sig (SIGCONT first when it is stopped) and waits.
  void End(int sig);

  OstrelOptions opts_;
  TempDir dir_;
  std::string storage_, socket_, metrics_, runtime_, tcp_, config_;
  bool stopped_ = false;
  LockedWriter out_, err_;
  std::unique_ptr<exec::Cmd> cmd_;
  std::shared_ptr<rpc::ClientConn> conn_;
};

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_OSTREL_OSTREL_H_
