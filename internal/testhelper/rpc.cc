/*
 * Puts an RPC server behind a Unix socket: a thread accepts connections and hands each to the
 * server, and clients dial the same address. Teardown runs in the reverse direction, from the
 * listening socket to the server to the directory.
 */
#include "internal/testhelper/rpc.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ostrel::testhelper {

UnixServer::UnixServer(rpc::Server& server) : server_(server) {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/ostrel-rpc-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const std::string path = (dir_ / "sock").string();
  address_ = "unix:" + path;
  if (Error err = server_.Start()) throw std::runtime_error(err.Message());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("listening on " + path + " failed");
  }
  accept_ = std::jthread([this] {
    for (int fd; (fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) server_.ServeConn(fd);
  });
}

UnixServer::~UnixServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // Shutting down the socket makes accept4 fail, which ends the loop; joining before Stop means no
  // connection is handed to a stopped server.
  accept_.join();
  server_.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::shared_ptr<rpc::ClientConn> UnixServer::Dial(rpc::DialOptions opts) const {
  auto conn = rpc::ClientConn::Dial(address_, std::move(opts));
  if (!conn) throw std::runtime_error(conn.error().Message());
  return *conn;
}

}  // namespace ostrel::testhelper
