// Test helpers for the RPC runtime: a server on a Unix socket in a fresh
// temporary directory, and clients dialled to it.
#ifndef OSTREL_INTERNAL_TESTHELPER_RPC_H_
#define OSTREL_INTERNAL_TESTHELPER_RPC_H_

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "internal/grpc/rpc/client.h"
#include "internal/grpc/rpc/server.h"

namespace ostrel::testhelper {

// Serves `server` on a Unix socket until destroyed. Register services before
// constructing it: it starts the server.
class UnixServer {
 public:
  explicit UnixServer(rpc::Server& server);
  ~UnixServer();
  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;

  // "unix:/tmp/.../sock"
  const std::string& address() const { return address_; }
  std::shared_ptr<rpc::ClientConn> Dial(rpc::DialOptions opts = {}) const;

 private:
  rpc::Server& server_;
  std::filesystem::path dir_;
  std::string address_;
  int listen_fd_ = -1;
  std::jthread accept_;
};

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_RPC_H_
