// The server side of the backchannel handshake, reached through protocol
// selection as a dialling client reaches it: the magic, then a yamux
// session whose first stream carries the client's RPC connection. What the
// peer sends must never break the server, which serves the first stream's
// bytes (here read and dropped) until the session ends.
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "fuzz/fuzz.h"
#include "fuzz/peer.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/listenmux/listenmux.h"

namespace backchannel = ostrel::backchannel;
namespace listenmux = ostrel::listenmux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const bool alternative = in.Bool();
  auto registry = std::make_shared<backchannel::Registry>();
  listenmux::Mux mux(listenmux::InsecureCredentials());
  mux.Register(std::make_shared<backchannel::ServerHandshaker>(ostrel::log::Logger(), registry,
                                                               ostrel::rpc::DialOptions(), alternative));
  ostrel::fuzz::Peer peer(std::string(backchannel::kMagic) + std::string(in.Rest()));
  auto conn = mux.ServerHandshake(peer.Take(), ostrel::Clock::now() + std::chrono::seconds(10));
  if (conn) {
    char buf[4096];
    while (::recv(conn->fd.get(), buf, sizeof buf, 0) > 0) {
    }
    conn->fd.Reset();
    peer.Finish();
    // Once the session is over, its dial-back connection is forgotten.
    bool forgotten = false;
    for (int i = 0; i < 5000 && !forgotten; ++i) {
      forgotten = !registry->Backchannel(1).has_value();
      if (!forgotten) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FUZZ_CHECK(forgotten, "the dial-back connection of an ended session stays registered");
  }
  return 0;
}
