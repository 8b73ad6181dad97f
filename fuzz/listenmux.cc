// Protocol selection on a listener: the first 11 bytes of a connection pick
// a registered protocol, which then reads on from the byte after them;
// anything else reaches the RPC server with every byte still in front.
#include <sys/socket.h>

#include "fuzz/fuzz.h"
#include "fuzz/peer.h"
#include "internal/grpc/listenmux/listenmux.h"

namespace listenmux = ostrel::listenmux;

namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Keeps the connections it gets and records what follows the magic.
class Recorder final : public listenmux::Handshaker {
 public:
  explicit Recorder(std::string magic) : magic_(std::move(magic)) {}
  std::string Magic() const override { return magic_; }
  ostrel::Result<listenmux::ServerConn> Handshake(listenmux::ServerConn conn) override {
    ran = true;
    rest = ReadAll(conn.fd.get());
    return std::unexpected(listenmux::ErrConnDispatched);
  }
  bool ran = false;
  std::string rest;

 private:
  std::string magic_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto back = std::make_shared<Recorder>("backchannel");
  auto side = std::make_shared<Recorder>("sidechannel");
  listenmux::Mux mux(listenmux::InsecureCredentials());
  mux.Register(back);
  mux.Register(side);
  ostrel::fuzz::Peer peer(bytes);
  auto conn = mux.ServerHandshake(peer.Take(), ostrel::Clock::now() + std::chrono::seconds(10));
  const bool magic = bytes.starts_with("backchannel") || bytes.starts_with("sidechannel");
  if (conn) {
    FUZZ_CHECK(!magic && !back->ran && !side->ran, bytes);
    FUZZ_CHECK(ReadAll(conn->fd.get()) == bytes, bytes);
    return 0;
  }
  FUZZ_CHECK(conn.error() == listenmux::ErrConnDispatched, conn.error().Message());
  FUZZ_CHECK(magic, bytes);
  const Recorder& ran = bytes.starts_with("backchannel") ? *back : *side;
  FUZZ_CHECK(ran.ran && ran.rest == bytes.substr(listenmux::kMagicLength), bytes);
  return 0;
}
