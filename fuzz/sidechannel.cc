// Sidechannel framing: what a caller sends on its sidechannel is pkt-lines
// ending with a flush packet. The handler's reads give exactly the payloads
// of whole, well-formed packets and end as a reference decoder says: at the flush
// packet, or with an error at the first bad header or a cut packet. With
// the first byte odd, the bytes go through the caller's own framing
// instead and must come out unchanged.
#include <sys/socket.h>

#include "fuzz/fuzz.h"
#include "internal/grpc/sidechannel/sidechannel.h"
#include "internal/yamux/session.h"

namespace sidechannel = ostrel::sidechannel;
namespace yamux = ostrel::yamux;

namespace {

struct Decoded {
  std::string payload;
  bool flushed = false;  // ended by the flush packet
};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Decoded Reference(std::string_view s) {
  Decoded d;
  for (;;) {
    if (s.size() < 4) return d;
    size_t length = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(s[i]);
      if (h < 0) return d;
      length = length * 16 + static_cast<size_t>(h);
    }
    if (length == 0) {
      d.flushed = true;
      return d;
    }
    if (length < 4 || length > sidechannel::kMaxPayload + 4) return d;
    const std::string_view body = s.substr(4, length - 4);
    if (body.size() < length - 4) return d;  // a cut packet gives nothing
    d.payload.append(body);
    s.remove_prefix(length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const bool framed = in.Byte() & 1;
  const std::string bytes(in.Rest());
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  auto client = yamux::Session::Client(fds[0], yamux::Config());
  auto server = yamux::Session::Server(fds[1], yamux::Config());
  FUZZ_CHECK(client && server, "session");
  auto out = (*client)->OpenStream();
  FUZZ_CHECK(out.has_value(), out.error().Message());
  // The caller writes on a thread of its own: the window may hold it back
  // until the handler reads.
  std::thread caller([&] {
    if (framed) {
      sidechannel::ClientConn conn(*out);
      (void)conn.Write(bytes);
      (void)conn.CloseWrite();
    } else {
      (void)out->Write(bytes);
      (void)out->CloseWrite();
    }
  });
  auto accepted = (*server)->AcceptStream();
  FUZZ_CHECK(accepted.has_value(), accepted.error().Message());
  sidechannel::ServerConn conn(std::move(*accepted));
  std::string got;
  ostrel::Error end;
  char buf[8192];
  for (;;) {
    auto n = conn.Read(buf);
    if (!n) {
      end = n.error();
      break;
    }
    got.append(buf, *n);
  }
  caller.join();
  if (framed) {
    FUZZ_CHECK(end == ostrel::ErrEOF && got == bytes, end.Message());
  } else {
    const Decoded want = Reference(bytes);
    FUZZ_CHECK(got == want.payload, end.Message());
    FUZZ_CHECK((end == ostrel::ErrEOF) == want.flushed, end.Message());
  }
  return 0;
}
